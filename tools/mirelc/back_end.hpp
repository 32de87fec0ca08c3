#pragma once

// The library's back end (validation, memory verification, exchange and tile-program lowering)
// as the compiling commands run it: each stage shows progress and records its time.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "mirel/back_end.hpp"
#include "mirelc/commands.hpp"
#include "mirelc/progress.hpp"

namespace mirelc {

// Milliseconds per back-end stage, in stage order.
struct StageTimes {
  std::array<double, 4> milliseconds{};

  double of(mirel::BackEndStage stage) const {
    return milliseconds[static_cast<std::size_t>(stage)];
  }
};

struct BackEndRun {
  mirel::Result<mirel::LoweredSchedule> lowered;
  // The stage that ran last: the failing one when `lowered` holds an error.
  mirel::BackEndStage last_stage = mirel::BackEndStage::Validate;
};

inline BackEndRun run_back_end_shown(const Context& context, const mirel::Schedule& schedule,
                                     const mirel::exchange::Topology& topology, StageTimes& times) {
  std::optional<Progress> progress;
  Clock::time_point start;
  mirel::BackEndStage last = mirel::BackEndStage::Validate;
  auto lowered = mirel::run_back_end(schedule, topology, [&](const mirel::BackEndEvent& event) {
    if (!event.finished) {
      last = event.stage;
      progress.emplace(context, mirel::to_string(event.stage));
      start = Clock::now();
      return;
    }
    progress.reset();
    times.milliseconds[static_cast<std::size_t>(event.stage)] +=
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  });
  return BackEndRun{std::move(lowered), last};
}

// Reports the failing stage's error, a verifier finding as such; returns exit status 1.
inline int reject_back_end(const Context& context, const BackEndRun& run) {
  if (run.last_stage == mirel::BackEndStage::Verify) {
    return reject_as(context, run.lowered.error(), VERIFICATION_FAILED);
  }
  return reject(context, run.lowered.error());
}

}  // namespace mirelc
