#include "rollback.hpp"

#include <algorithm>
#include <utility>

namespace mirel::layer_detail {

ScheduleRollback::ScheduleRollback(Schedule& schedule)
    : schedule_(&schedule),
      layouts_(schedule.layouts),
      phase_count_(schedule.phases.size()),
      tile_count_(schedule.tile_count),
      peak_sram_(schedule.peak_sram) {
  live_until_.reserve(schedule.allocations.size());
  for (const Allocation& allocation : schedule.allocations) {
    live_until_.push_back(allocation.live_until);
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
  if (allocations.size() > live_until_.size()) {
    allocations.erase(allocations.begin() + static_cast<std::ptrdiff_t>(live_until_.size()),
                      allocations.end());
  }
  for (std::size_t position = 0; position < allocations.size(); ++position) {
    allocations[position].live_until = live_until_[position];
  }
  schedule_->tile_count = tile_count_;
  schedule_->peak_sram = std::move(peak_sram_);
}

}  // namespace mirel::layer_detail
