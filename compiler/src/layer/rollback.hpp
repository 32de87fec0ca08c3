#pragma once

// Undoing a failed append of encoder layer steps.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "mirel/schedule.hpp"

namespace mirel::layer_detail {

// Restores a schedule to the state it had when the guard was made, unless released first. Only
// for changes that append phases and allocations, replace the small tables, and change nothing of
// earlier allocations but when they end: the guard keeps those ends, not a copy of the
// allocations, so that appending to a long schedule costs no copy of its list.
class ScheduleRollback {
 public:
  explicit ScheduleRollback(Schedule& schedule);
  ScheduleRollback(const ScheduleRollback&) = delete;
  ScheduleRollback& operator=(const ScheduleRollback&) = delete;
  ~ScheduleRollback();

  void release() { schedule_ = nullptr; }

 private:
  Schedule* schedule_;
  std::vector<Layout> layouts_;
  std::size_t phase_count_;
  // Per allocation of the schedule, its `live_until`.
  std::vector<std::size_t> live_until_;
  std::uint16_t tile_count_;
  std::map<std::uint16_t, std::uint32_t> peak_sram_;
};

}  // namespace mirel::layer_detail
