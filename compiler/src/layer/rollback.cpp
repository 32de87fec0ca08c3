/*
 * Undoes a step's changes to a schedule without copying it. The constructor records the layouts,
 * the phase and allocation counts, the tile count, the peak SRAM and the `live_until` of each
 * listed allocation position. Unless `schedule_` is null, the destructor truncates the phases and
 * allocations back to those counts and restores everything else it recorded.
 */
#include "rollback.hpp"

#include <algorithm>
#include <utility>

namespace mirel::layer_detail {

ScheduleRollback::ScheduleRollback(Schedule& schedule, std::span<const std::size_t> live)
    : schedule_(&schedule),
      layouts_(schedule.layouts),
      phase_count_(schedule.phases.size()),
      allocation_count_(schedule.allocations.size()),
      tile_count_(schedule.tile_count),
      peak_sram_(schedule.peak_sram) {
  live_until_.reserve(live.size());
  for (const std::size_t position : live) {
    live_until_.emplace_back(position, schedule.allocations[position].live_until);
  }
}

ScheduleRollback::~ScheduleRollback() {
  if (schedule_ == nullptr) return;
  schedule_->layouts = std::move(layouts_);
  if (schedule_->phases.size() > phase_count_) {
    schedule_->phases.erase(schedule_->phases.begin() + static_cast<std::ptrdiff_t>(phase_count_),
                            schedule_->phases.end());
  }
  std::vector<Allocation>& allocations = schedule_->allocations;
  if (allocations.size() > allocation_count_) {
    allocations.erase(allocations.begin() + static_cast<std::ptrdiff_t>(allocation_count_),
                      allocations.end());
  }
  // Lifetimes that were ended during the step get their recorded ends back; the guard skips any
  // position the truncation removed.
  for (const auto& [position, live_until] : live_until_) {
    if (position < allocations.size()) allocations[position].live_until = live_until;
  }
  schedule_->tile_count = tile_count_;
  schedule_->peak_sram = std::move(peak_sram_);
}

}  // namespace mirel::layer_detail
