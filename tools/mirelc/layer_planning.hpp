#pragma once

// The model's layers planned on a thread of their own, one layer ahead of the back end.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "mirel/model.hpp"
#include "mirelc/progress.hpp"

namespace mirelc {

// Plans the layers on a thread of its own, or on the caller's thread: the same calls in the same
// order either way. Threaded, the first layer is planned at once and each later one once the
// caller asks for it with `plan_ahead` (or takes it with `next`), so that the caller decides what
// planning overlaps: the model run lets it overlap writing a layer, not checking and lowering it,
// which keeps one layer's segment and lowered values in memory at a time.
class LayerPlanning {
 public:
  LayerPlanning(mirel::EncoderModelPlanner planner, bool threaded) : planner_(std::move(planner)) {
    if (threaded) thread_ = std::jthread([this](std::stop_token stop) { produce(stop); });
  }
  ~LayerPlanning() {
    if (thread_.joinable()) {
      thread_.request_stop();
      ready_.notify_all();
      thread_.join();
    }
  }
  LayerPlanning(const LayerPlanning&) = delete;
  LayerPlanning& operator=(const LayerPlanning&) = delete;

  // Starts planning the layer after the one taken last, when threaded.
  void plan_ahead() {
    const std::lock_guard lock(mutex_);
    requested_ = true;
    ready_.notify_all();
  }

  // The next layer, planned.
  mirel::Result<mirel::PlannedModelLayer> next() {
    if (!thread_.joinable()) return plan();
    std::unique_lock lock(mutex_);
    // Not asked for ahead: ask now.
    if (!slot_ && !planning_ && !requested_) {
      requested_ = true;
      ready_.notify_all();
    }
    ready_.wait(lock, [&] { return slot_.has_value(); });
    auto planned = std::move(*slot_);
    slot_.reset();
    ready_.notify_all();
    return planned;
  }

  double planning_ms() const {
    std::lock_guard lock(mutex_);
    return planning_ms_;
  }

 private:
  mirel::Result<mirel::PlannedModelLayer> plan() {
    const auto start = Clock::now();
    auto planned = planner_.plan_next_layer();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::lock_guard lock(mutex_);
    planning_ms_ += ms;
    return planned;
  }

  // Plans a layer only once the caller has taken the last one and asked for the next.
  void produce(const std::stop_token& stop) {
    while (!planner_.finished()) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, stop, [&] { return !slot_.has_value() && requested_; });
        if (stop.stop_requested()) return;
        requested_ = false;
        planning_ = true;
      }
      auto planned = plan();
      const bool failed = !planned.has_value();
      std::lock_guard lock(mutex_);
      planning_ = false;
      slot_ = std::move(planned);
      ready_.notify_all();
      if (failed) return;
    }
  }

  mirel::EncoderModelPlanner planner_;
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::optional<mirel::Result<mirel::PlannedModelLayer>> slot_;
  // The first layer is planned without being asked for.
  bool requested_ = true;
  bool planning_ = false;
  double planning_ms_ = 0;
  std::jthread thread_;
};

}  // namespace mirelc
