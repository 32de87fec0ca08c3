#pragma once

// NumPy structured arrays of the library's records. Each array is allocated once and filled in
// one pass in C++ (with the interpreter lock released while the rows are written); no Python
// object is made per record.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <span>
#include <vector>

#include "mirel/gemm.hpp"
#include "mirel/lowering.hpp"
#include "mirel/rowwise/row_shards.hpp"
#include "mirel/schedule.hpp"
#include "mirel/verify.hpp"

namespace mirel::python {

namespace py = pybind11;

// Registers the record dtypes; called once when the module loads.
void register_dtypes();

py::array allocations_array(const Schedule& schedule);
py::array transfers_array(const Schedule& schedule);
py::array phases_array(const Schedule& schedule);
py::array row_shards_array(std::span<const rowwise::RowShardPlacement> shards);
py::array blocks_array(std::span<const BlockPlacement> blocks);
// A read-only array of `count` records at `data`, `stride` bytes apart, that keeps `owner` (which
// holds the records) alive.
py::array read_only_view(const py::dtype& dtype, std::size_t count, std::size_t stride,
                         const void* data, std::shared_ptr<const void> owner);
// A view of the report's records.
py::array tile_memory_array(std::shared_ptr<const MemoryReport> report);
py::array exchange_costs_array(std::span<const LoweredExchangePhase> phases);
py::array exchange_groups_array(std::span<const LoweredExchangePhase> phases);
py::array program_steps_array(std::span<const LoweredTileProgram> programs);

// Row shards from a structured array of the row-shard dtype; TypeError naming `name` otherwise.
std::vector<rowwise::RowShardPlacement> row_shards_from(const py::handle& array, const char* name);

}  // namespace mirel::python
