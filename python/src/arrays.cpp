/*
 * Converts the library's schedule, placement and lowering records into NumPy structured arrays,
 * and converts row-shard arrays back into records. Each row struct gets a NumPy dtype from
 * register_dtypes, which must run before any array of these types is built. Most builders count
 * their rows first and then call make_rows, which allocates the array once, zeroes it and writes
 * every row through a raw pointer. NONE stands in the uint64 fields a record's kind lacks.
 * read_only_view instead wraps records that already exist, and a capsule keeps their owner alive
 * for as long as the array lives.
 */
#include "arrays.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace mirel::python {

namespace {

// Marks a field that the record's kind does not have.
constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();

// One row per Allocation, in schedule order; kind is the index of the allocation's kind variant,
// so the numbering follows the order of that variant's alternatives.
struct AllocationRow {
  std::uint64_t tensor;
  std::uint16_t tile;
  // 0 Home, 1 HomeAlias, 2 ExchangeStaging.
  std::uint8_t kind;
  std::uint32_t address;
  std::uint32_t size;
  std::uint64_t live_from;
  std::uint64_t live_until;
  // The aliased tensor of a HomeAlias, else NONE.
  std::uint64_t alias_source;
  // The exchange phase of an ExchangeStaging, else NONE.
  std::uint64_t staging_phase;
};

// One row per transfer of every exchange phase; phase is the phase's position in schedule.phases,
// counting compute phases too.
struct TransferRow {
  std::uint64_t phase;
  std::uint16_t source_tile;
  std::uint16_t destination_tile;
  std::uint32_t bytes;
  std::uint64_t tensor;
  // 0 when absent (the destination's staging allocation receives the payload).
  std::uint32_t staging_address;
  // Separates a missing staging address from a real address 0, since staging_address is 0 in both
  // cases.
  bool has_staging_address;
};

// transfers is 0 for a compute phase and commands is 0 for an exchange phase.
struct PhaseRow {
  // 0 exchange, 1 compute.
  std::uint8_t kind;
  // The compute phase's operation, else NONE.
  std::uint64_t op;
  std::uint64_t transfers;
  std::uint64_t commands;
};

struct RowShardRow {
  std::uint16_t tile;
  std::uint16_t row_start;
  std::uint16_t rows;
  std::uint16_t columns;
  std::uint64_t tensor;
  std::uint32_t address;
};

struct BlockRow {
  std::uint64_t tensor;
  std::uint16_t tile;
  std::uint32_t address;
  std::uint16_t block_row;
  std::uint16_t block_column;
  std::uint16_t row_start;
  std::uint16_t rows;
  std::uint16_t column_start;
  std::uint16_t columns;
};

// groups is the number of send groups summed over all of the phase's epochs.
struct ExchangeCostRow {
  std::uint64_t phase;
  std::uint32_t launches;
  std::uint64_t estimated_cycles;
  std::uint64_t payload_words;
  std::uint64_t groups;
};

// One row per send group, with nothing to say which epoch of the phase it came from;
// first_destination is also 0 when there are no destinations, so check destinations to tell that
// apart from tile 0.
struct ExchangeGroupRow {
  std::uint64_t phase;
  std::uint16_t source_tile;
  std::uint16_t destinations;
  // The first (lowest) destination tile.
  std::uint16_t first_destination;
  std::uint32_t bytes;
  std::uint64_t tensor;
};

// One row per step of one tile's lowered program; program_step_row fills it.
struct ProgramStepRow {
  std::uint16_t tile;
  // 0 Exchange, 1 Compute, 2 IdleCompute.
  std::uint8_t kind;
  std::uint8_t input_count;
  std::uint64_t phase;
  // The operation of a compute or idle step, else NONE.
  std::uint64_t op;
  // The epoch of an exchange step, else NONE.
  std::uint64_t epoch;
  // The output tensor of a compute step, else NONE.
  std::uint64_t output;
  // The output address of a compute step, else 0.
  std::uint32_t output_address;
  // The exchange program's length in words of an exchange step, else 0.
  std::uint32_t row_words;
};

// An array of `count` rows, filled by `fill(rows)` in one pass.
template <typename Row, typename Fill>
py::array make_rows(std::size_t count, Fill&& fill) {
  // A count of 0 gives an empty one-dimensional array.
  py::array_t<Row> array(static_cast<py::ssize_t>(count));
  // Padding between fields stays zero, so equal records have equal bytes (tobytes, hashing).
  std::memset(array.mutable_data(), 0, count * sizeof(Row));
  // fill must write exactly count rows; each caller counts with the same traversal it later fills
  // with, so the two loops must change together.
  fill(array.mutable_data());
  return array;
}

}  // namespace

// Each macro records the struct's field names and offsets as a NumPy dtype; py::array_t<Row> and
// py::dtype::of need this registration first.
void register_dtypes() {
  PYBIND11_NUMPY_DTYPE(AllocationRow, tensor, tile, kind, address, size, live_from, live_until,
                       alias_source, staging_phase);
  PYBIND11_NUMPY_DTYPE(TransferRow, phase, source_tile, destination_tile, bytes, tensor,
                       staging_address, has_staging_address);
  PYBIND11_NUMPY_DTYPE(PhaseRow, kind, op, transfers, commands);
  PYBIND11_NUMPY_DTYPE(RowShardRow, tile, row_start, rows, columns, tensor, address);
  PYBIND11_NUMPY_DTYPE(BlockRow, tensor, tile, address, block_row, block_column, row_start, rows,
                       column_start, columns);
  // The verifier's records are plain: arrays of them are views of the library's own list.
  PYBIND11_NUMPY_DTYPE(TileMemoryUse, tile, bytes_read, bytes_written, peak_live_bytes);
  PYBIND11_NUMPY_DTYPE(ExchangeCostRow, phase, launches, estimated_cycles, payload_words, groups);
  PYBIND11_NUMPY_DTYPE(ExchangeGroupRow, phase, source_tile, destinations, first_destination, bytes,
                       tensor);
  PYBIND11_NUMPY_DTYPE(ProgramStepRow, tile, kind, input_count, phase, op, epoch, output,
                       output_address, row_words);
}

py::array allocations_array(const Schedule& schedule) {
  return make_rows<AllocationRow>(schedule.allocations.size(), [&](AllocationRow* rows) {
    for (const Allocation& allocation : schedule.allocations) {
      // Each of these is null unless the allocation has that kind, which leaves alias_source and
      // staging_phase as NONE for other kinds.
      const auto* alias = allocation.kind.home_alias_of();
      const auto* staging = allocation.kind.staging();
      *rows++ = AllocationRow{.tensor = allocation.tensor.value,
                              .tile = allocation.tile,
                              .kind = static_cast<std::uint8_t>(allocation.kind.value.index()),
                              .address = allocation.address,
                              .size = allocation.size,
                              .live_from = allocation.live_from,
                              .live_until = allocation.live_until,
                              .alias_source = alias != nullptr ? alias->source.value : NONE,
                              .staging_phase = staging != nullptr ? staging->phase : NONE};
    }
  });
}

py::array transfers_array(const Schedule& schedule) {
  // First pass: counts transfers in exchange phases only, so the array gets exactly one row per
  // transfer.
  std::size_t count = 0;
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) count += exchange->transfers.size();
  }
  return make_rows<TransferRow>(count, [&](TransferRow* rows) {
    // Uses an index loop because each row records its phase's position; phases [exchange with 3
    // transfers, compute, exchange with 2] give 5 rows with phase 0, 0, 0, 2, 2.
    for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
      const auto* exchange = schedule.phases[index].exchange();
      if (exchange == nullptr) continue;
      for (const Transfer& transfer : exchange->transfers) {
        *rows++ = TransferRow{.phase = index,
                              .source_tile = transfer.source_tile,
                              .destination_tile = transfer.destination_tile,
                              .bytes = transfer.bytes,
                              .tensor = transfer.tensor.value,
                              .staging_address = transfer.staging_address.value_or(0),
                              .has_staging_address = transfer.staging_address.has_value()};
      }
    }
  });
}

// One row per phase; the else branch treats every phase that is not an exchange as a compute
// phase.
py::array phases_array(const Schedule& schedule) {
  return make_rows<PhaseRow>(schedule.phases.size(), [&](PhaseRow* rows) {
    for (const Phase& phase : schedule.phases) {
      if (const auto* exchange = phase.exchange()) {
        *rows++ = PhaseRow{0, NONE, exchange->transfers.size(), 0};
      } else {
        const auto* compute = phase.compute();
        *rows++ = PhaseRow{1, compute->op.value, 0, compute->commands.size()};
      }
    }
  });
}

py::array row_shards_array(std::span<const rowwise::RowShardPlacement> shards) {
  return make_rows<RowShardRow>(shards.size(), [&](RowShardRow* rows) {
    for (const auto& shard : shards) {
      *rows++ = RowShardRow{shard.tile,    shard.row_start,    shard.rows,
                            shard.columns, shard.tensor.value, shard.address};
    }
  });
}

py::array blocks_array(std::span<const BlockPlacement> blocks) {
  return make_rows<BlockRow>(blocks.size(), [&](BlockRow* rows) {
    for (const auto& block : blocks) {
      *rows++ = BlockRow{block.tensor.value, block.tile,         block.address,
                         block.block_row,    block.block_column, block.row_start,
                         block.rows,         block.column_start, block.columns};
    }
  });
}

// The 1-D array points straight at data with no copy; owner goes into a heap shared_ptr that the
// capsule deletes when NumPy frees the array's base, so the records stay valid while the array or
// any view of it exists.
py::array read_only_view(const py::dtype& dtype, std::size_t count, std::size_t stride,
                         const void* data, std::shared_ptr<const void> owner) {
  auto* kept = new std::shared_ptr<const void>(std::move(owner));
  const py::capsule base(
      kept, [](void* pointer) { delete static_cast<std::shared_ptr<const void>*>(pointer); });
  // stride is in bytes, which lets the view step over records larger than the dtype.
  py::array array(dtype, {static_cast<py::ssize_t>(count)}, {static_cast<py::ssize_t>(stride)},
                  data, base);
  // Cleared so Python code cannot write into records that C++ shares.
  array.attr("setflags")(py::arg("write") = false);
  return array;
}

py::array tile_memory_array(std::shared_ptr<const MemoryReport> report) {
  // tiles refers to the report's contents, not to the shared_ptr, so moving report into the owner
  // argument leaves tiles.data() valid.
  const auto& tiles = report->tiles;
  return read_only_view(py::dtype::of<TileMemoryUse>(), tiles.size(), sizeof(TileMemoryUse),
                        tiles.data(), std::move(report));
}

py::array exchange_costs_array(std::span<const LoweredExchangePhase> phases) {
  return make_rows<ExchangeCostRow>(phases.size(), [&](ExchangeCostRow* rows) {
    for (const LoweredExchangePhase& phase : phases) {
      std::size_t groups = 0;
      // Adds up groups across the phase's epochs to fill the groups column.
      for (const auto& epoch : phase.epochs) groups += epoch.groups.size();
      *rows++ = ExchangeCostRow{phase.phase, phase.cost.launches, phase.cost.estimated_cycles,
                                phase.cost.payload_words, groups};
    }
  });
}

py::array exchange_groups_array(std::span<const LoweredExchangePhase> phases) {
  // Count pass over the same phase, epoch and group nesting that the fill loop walks.
  std::size_t count = 0;
  for (const auto& phase : phases) {
    for (const auto& epoch : phase.epochs) count += epoch.groups.size();
  }
  return make_rows<ExchangeGroupRow>(count, [&](ExchangeGroupRow* rows) {
    for (const auto& phase : phases) {
      for (const auto& epoch : phase.epochs) {
        for (const LoweredExchangeGroup& group : epoch.groups) {
          const auto& destinations = group.destination_tiles;
          *rows++ = ExchangeGroupRow{phase.phase,
                                     group.source_tile,
                                     static_cast<std::uint16_t>(destinations.size()),
                                     destinations.empty() ? std::uint16_t{0} : destinations.front(),
                                     group.bytes,
                                     group.tensor.value};
        }
      }
    }
  });
}

namespace {

// Starts as an exchange row (kind 0) with op and output NONE, and each branch overwrites only its
// kind's fields; an exchange with no row gets row_words 0.
ProgramStepRow program_step_row(std::uint16_t tile, const LoweredTileStep& step) {
  ProgramStepRow row{tile, 0, 0, 0, NONE, NONE, NONE, 0, 0};
  if (const auto* exchange = step.exchange()) {
    row.phase = exchange->phase;
    row.epoch = exchange->epoch;
    row.row_words = exchange->row ? static_cast<std::uint32_t>(exchange->row->size()) : 0;
  } else if (const auto* compute = step.compute()) {
    // The compute step's command is dereferenced without a null check.
    const LoweredComputeCommand& command = *compute->command;
    row.kind = 1;
    row.input_count = static_cast<std::uint8_t>(command.inputs.size());
    row.phase = command.phase;
    row.op = command.op.value;
    row.output = command.output.value;
    row.output_address = command.output_address;
  } else {
    const auto* idle = step.idle_compute();
    row.kind = 2;
    row.phase = idle->phase;
    row.op = idle->op.value;
  }
  return row;
}

}  // namespace

// Flattens the programs tile by tile, keeping each program's step order; every row takes its tile
// from the program.
py::array program_steps_array(std::span<const LoweredTileProgram> programs) {
  std::size_t count = 0;
  for (const auto& program : programs) count += program.steps.size();
  return make_rows<ProgramStepRow>(count, [&](ProgramStepRow* rows) {
    for (const LoweredTileProgram& program : programs) {
      for (const LoweredTileStep& step : program.steps) {
        *rows++ = program_step_row(program.tile, step);
      }
    }
  });
}

std::vector<rowwise::RowShardPlacement> row_shards_from(const py::handle& value, const char* name) {
  const auto expected = py::dtype::of<RowShardRow>();
  // Checks the exact dtype and one dimension before ensure, so any other array is rejected with
  // TypeError and never converted.
  if (!py::isinstance<py::array>(value) || !value.cast<py::array>().dtype().equal(expected) ||
      value.cast<py::array>().ndim() != 1) {
    throw py::type_error(std::string(name) +
                         " must be a one-dimensional array of row shards (the dtype of a "
                         "layer's `input` or `output`)");
  }
  const auto array = py::array_t<RowShardRow>::ensure(value);
  std::vector<rowwise::RowShardPlacement> shards;
  shards.reserve(static_cast<std::size_t>(array.size()));
  // unchecked<1> skips bounds checks, which the ndim check above makes valid.
  const auto rows = array.unchecked<1>();
  for (py::ssize_t index = 0; index < array.shape(0); ++index) {
    const RowShardRow& row = rows(index);
    // The raw tensor number is wrapped back into a TensorId.
    shards.push_back(rowwise::RowShardPlacement{row.tile, row.row_start, row.rows, row.columns,
                                                TensorId{row.tensor}, row.address});
  }
  return shards;
}

}  // namespace mirel::python
