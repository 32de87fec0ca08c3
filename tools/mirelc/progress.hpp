#pragma once

// Progress of a command's long stages on standard error.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "mirelc/commands.hpp"

namespace mirelc {

using Clock = std::chrono::steady_clock;

// Shows what a long stage is doing on standard error: nothing for the first second, then the
// stage and its elapsed time, only when standard error is a terminal and --quiet is not given.
class Progress {
 public:
  Progress(const Context& context, std::string stage) : stage_(std::move(stage)) {
    if (context.quiet || ::isatty(STDERR_FILENO) == 0) return;
    thread_ = std::jthread([this](std::stop_token stop) {
      const auto start = Clock::now();
      std::unique_lock lock(mutex_);
      while (!wake_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; })) {
        if (stop.stop_requested()) break;
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        std::fprintf(stderr, "\rmirelc: %s... %llds", stage_.c_str(),
                     static_cast<long long>(seconds));
        std::fflush(stderr);
        shown_ = true;
      }
      if (shown_) std::fprintf(stderr, "\rmirelc: %s... done\n", stage_.c_str());
    });
  }
  ~Progress() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  std::string stage_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool shown_ = false;
  std::jthread thread_;
};

// Runs `work` as a stage: progress while it runs; its duration in milliseconds is added to
// `milliseconds`.
template <typename Work>
auto timed(const Context& context, std::string stage, double& milliseconds, Work&& work) {
  const Progress progress(context, std::move(stage));
  const auto start = Clock::now();
  auto result = work();
  milliseconds += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return result;
}

// Runs `work` as a stage whose duration is not reported.
template <typename Work>
auto staged(const Context& context, std::string stage, Work&& work) {
  const Progress progress(context, std::move(stage));
  return work();
}

}  // namespace mirelc
