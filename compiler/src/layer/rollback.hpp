#pragma once

// Undoing a failed append of encoder layer steps.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "mirel/schedule.hpp"

namespace mirel::layer_detail {

// Restores a schedule to the state it had when the guard was made, unless released first. Only
// for changes that append phases and allocations, replace the small tables, and change nothing of
// earlier allocations but when those live after the schedule's last phase end: the guard keeps
// those ends, not a copy of the allocations, so that appending to a long schedule costs no copy
// of its list.
class ScheduleRollback {
 public:
  // `live`: the positions of the allocations live after the schedule's last phase (those whose
  // `live_until` exceeds the phase count).
  ScheduleRollback(Schedule& schedule, std::span<const std::size_t> live);
  ScheduleRollback(const ScheduleRollback&) = delete;
  ScheduleRollback& operator=(const ScheduleRollback&) = delete;
  ~ScheduleRollback();

  void release() { schedule_ = nullptr; }

 private:
  Schedule* schedule_;
  std::vector<Layout> layouts_;
  std::size_t phase_count_;
  std::size_t allocation_count_;
  // The live allocations' positions and their `live_until`.
  std::vector<std::pair<std::size_t, std::size_t>> live_until_;
  std::uint16_t tile_count_;
  std::map<std::uint16_t, std::uint32_t> peak_sram_;
};

}  // namespace mirel::layer_detail
