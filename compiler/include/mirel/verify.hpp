#pragma once

// Memory verification of a finished schedule: a replay of every read and write of its commands
// and transfers on a shadow of each tile's SRAM that records which tensor's data every byte
// holds, proving that every read finds the data it expects.

#include <cstdint>
#include <memory>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/schedule.hpp"

namespace mirel {

// What one tile's SRAM saw during a verified schedule.
struct TileMemoryUse {
  std::uint16_t tile = 0;
  // Bytes read by the tile's commands and sent by its transfers.
  std::uint64_t bytes_read = 0;
  // Bytes written by the tile's commands and received from other tiles.
  std::uint64_t bytes_written = 0;
  // The most bytes holding live data in any one phase. The data one write places is live from
  // its phase through the last phase in which a read finds any of it (bytes overwritten later
  // keep what was read of them so far); data that no read finds is live only in the phase that
  // places it.
  std::uint64_t peak_live_bytes = 0;

  bool operator==(const TileMemoryUse&) const = default;
};

struct MemoryReport {
  // One entry per tile 0 .. tile_count - 1, in tile order.
  std::vector<TileMemoryUse> tiles;

  bool operator==(const MemoryReport&) const = default;
};

// Replays the schedule phase by phase and checks that every read finds the data of the tensor it
// reads.
//
// - The storage (Home and HomeAlias allocations with a non-empty span) of a tensor piece that
//   nothing in the schedule writes holds that tensor from its live_from: it is an input handed in
//   by the caller. Storage is written when a command computes its tensor (on any tile) or a
//   transfer lands inside it, or when either happens to storage it shares through aliases. A
//   command that reads its output tensor from the very storage it writes updates it in place:
//   that computes nothing, the data was there before.
// - A compute command reads each input where per-tile lowering resolves it (the address a
//   transfer of the exchange phase just before delivered it to, a live staging buffer, or the
//   home), then writes its output's home storage. It reads the bytes its exchange delivered to a
//   transfer-owned address or a staging buffer (a buffer may be rounded up past them), and home
//   storage whole. Commands of one tile run in list order.
// - An exchange transfer reads its bytes on the source tile where exchange lowering resolves
//   them and writes them at the destination's staging address. All writes of an exchange phase
//   land before its reads are checked, so data relayed within the phase is found, and data
//   overwritten within the phase is not.
// - A read of tensor R accepts bytes holding R, or a tensor that is a view (alias) of R on that
//   tile, or a tensor that R is a view of, or another view of storage R views (both name the
//   same bytes of their common source). Anything else, or bytes never written, is a
//   CompileError::Memory naming the tile, the phase, the reading command or transfer, the bytes
//   read and what the first offending bytes hold instead.
//
// Addresses that lowering cannot resolve fail with lowering's messages; the structure of each
// exchange phase's transfers is lowering's to check (validate_transfers). Every range operation
// works on an ordered interval map per tile.
Result<MemoryReport> verify_memory(const Schedule& schedule);

struct AllocationIndex;
// As `verify_memory`, with an index of the schedule's allocations built by the caller (so that
// verification and lowering share one).
Result<MemoryReport> verify_memory_with_index(const Schedule& schedule,
                                              const AllocationIndex& index);

// The same replay over a schedule that arrives in consecutive ranges of phases, so that a long
// schedule is checked without all of it at hand. The verifier keeps what every tile's SRAM holds
// from one range to the next: a read in one range of data written in an earlier one is checked
// against what those bytes hold. Each call sees a schedule whose phases before the range may be
// empty and whose allocations need only include those live in or after the range. A range cannot
// see the phases after it: input storage is that of tensors no command of the ranges so far
// computes and that no transfer of the range fills, so a read of data that only a later range
// produces passes, and storage that a later range's transfer fills counts as live input in its
// first phase (the traffic is the same; the peak may be higher than a replay from phase 0).
class MemoryVerifier {
 public:
  explicit MemoryVerifier(std::uint16_t tile_count);
  MemoryVerifier(MemoryVerifier&&) noexcept;
  MemoryVerifier& operator=(MemoryVerifier&&) noexcept;
  ~MemoryVerifier();

  // Replays phases [range.begin, range.end): the first range starts at phase 0 and each next one
  // where the last ended (a Graph error otherwise, or for a schedule of another tile count).
  // After an error the verifier must not be used again.
  Result<void> verify(const Schedule& schedule, const AllocationIndex& index, PhaseRange range);
  // What the tiles saw in the phases replayed so far.
  MemoryReport report() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace mirel
