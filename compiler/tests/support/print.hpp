#pragma once

// Readable forms of the library's values in test failures: gtest finds these through
// argument-dependent lookup instead of printing the values' bytes. Every test that compares
// these types includes this header, so that all of them print the same way.

#include <ostream>

#include "mirel/error.hpp"
#include "mirel/gemm.hpp"
#include "mirel/gemm_f8_scales.hpp"
#include "mirel/ids.hpp"
#include "mirel/layer.hpp"
#include "mirel/rowwise/row_shards.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel {

void PrintTo(const CompileError& error, std::ostream* out);
void PrintTo(TensorId id, std::ostream* out);
void PrintTo(OpId id, std::ostream* out);
void PrintTo(const Layout& layout, std::ostream* out);
void PrintTo(const SpecializationKey& key, std::ostream* out);
void PrintTo(const KernelCommand& command, std::ostream* out);
void PrintTo(const Transfer& transfer, std::ostream* out);
void PrintTo(const Phase::Exchange& exchange, std::ostream* out);
void PrintTo(const Phase::Compute& compute, std::ostream* out);
void PrintTo(const Phase& phase, std::ostream* out);
void PrintTo(const AllocationKind& kind, std::ostream* out);
void PrintTo(const Allocation& allocation, std::ostream* out);
// A summary line, then the phases and allocations (the first few of long lists), one a line.
void PrintTo(const Schedule& schedule, std::ostream* out);
void PrintTo(const BlockPlacement& placement, std::ostream* out);
void PrintTo(const PhaseRange& range, std::ostream* out);
void PrintTo(const MemoryArena& arena, std::ostream* out);
void PrintTo(const EncoderLayerStep& step, std::ostream* out);

namespace rowwise {
void PrintTo(const RowShardPlacement& shard, std::ostream* out);
}  // namespace rowwise

}  // namespace mirel
