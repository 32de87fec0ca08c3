#pragma once

// A long schedule taken to the card one segment (a range of phases) at a time, so that a whole
// model needs memory for one segment rather than for all of them: the phases of a finished
// segment are taken out of the schedule being planned, checked and lowered on their own with the
// state the earlier segments left, and what no later phase reads is then dropped.

#include <cstddef>
#include <vector>

#include "mirel/back_end.hpp"
#include "mirel/error.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/lowering.hpp"
#include "mirel/schedule.hpp"
#include "mirel/verify.hpp"

namespace mirel {

// Phases `phases` of a schedule, on their own: `schedule` keeps the phase numbering (its phases
// before the range are empty phases of the same kinds), the tile count, and the allocations that
// the range can read: those live in or after it (a staging buffer is read up to and including
// its live_until phase) and the alias families of their storage on its tile (the storage behind
// a view and every view of it). It has no
// layouts and no peak_sram.
struct ScheduleSegment {
  Schedule schedule;
  PhaseRange phases;

  bool operator==(const ScheduleSegment&) const = default;
};

// Moves phases `range` out of `schedule` into a segment, leaving empty phases of the same kinds.
// Graph errors: a range outside the schedule's phases (lowering's message), or one that starts
// with a compute phase after phase 0 ("a segment must begin with an exchange phase, not compute
// phase {n}"): the first compute phase of a segment reads what the exchange phase before it
// delivered. On error the schedule is unchanged.
Result<ScheduleSegment> take_segment(Schedule& schedule, PhaseRange range);

// Drops from `schedule` what no phase from `boundary` on reads: the contents of the phases before
// it (their kinds stay, so phase numbers do not change) and the allocations whose live_until
// lies before it. What planning reads of the dropped allocations stays exact: for every tile, a few
// of them whose address ranges cover all the SRAM they ever took (resident placement avoids every
// byte used at any time), the one with the largest tensor number (fresh tensor numbers continue
// after it), and the alias families of the storage still live. The schedule gets a new identity, so
// caches made for it are not reused.
void retire_phases_before(Schedule& schedule, std::size_t boundary);

// The lowered values of one segment. Joined in segment order (exchanges one after the other,
// programs tile by tile), the segments of a schedule lower to what the whole schedule lowers to.
struct LoweredSegment {
  PhaseRange phases;
  std::vector<LoweredExchangePhase> exchanges;
  std::vector<LoweredTileProgram> programs;

  bool operator==(const LoweredSegment&) const = default;
};

// Lowers the phases of a segment that `validate_allocations` accepted, with its allocations'
// index: exchanges, then tile programs. A pure function of its arguments, independent of the
// segments before: a caller may run it beside `SegmentedBackEnd::verify` on the same segment.
Result<LoweredSegment> lower_segment(const ScheduleSegment& segment,
                                     const exchange::Topology& topology,
                                     const AllocationIndex& index,
                                     const BackEndObserver& observer = {});

// The back end of a schedule that arrives segment by segment: each segment is validated, its
// memory verified where the earlier segments left every tile's SRAM, and its exchanges and tile
// programs lowered, as `run_back_end` does for a whole schedule.
class SegmentedBackEnd {
 public:
  // The topology must outlive the back end.
  SegmentedBackEnd(const exchange::Topology& topology, std::uint16_t tile_count);
  SegmentedBackEnd(const exchange::Topology&& topology, std::uint16_t tile_count) = delete;

  // Segments must follow each other from phase 0. The first failing stage's error is returned as
  // it is; after an error the back end must not be used again.
  Result<LoweredSegment> run(const ScheduleSegment& segment, const BackEndObserver& observer = {});

  // `run` in its two parts, for a caller that lowers a segment on one thread while the back end
  // verifies it on another. `index` validates the segment's allocations (the Validate stage) and
  // indexes them; `verify` then checks its memory after the segments before it (the Verify
  // stage), while `lower_segment` may lower it with the same index. Reporting the first failing
  // stage's error in stage order gives `run`'s result.
  Result<AllocationIndex> index(const ScheduleSegment& segment,
                                const BackEndObserver& observer = {});
  Result<void> verify(const ScheduleSegment& segment, const AllocationIndex& index,
                      const BackEndObserver& observer = {});

  // What the tiles' SRAM saw in the segments so far.
  MemoryReport memory_report() const { return verifier_.report(); }

 private:
  const exchange::Topology* topology_;
  MemoryVerifier verifier_;
};

}  // namespace mirel
