#include "mirelc/model_image.hpp"

#include <chrono>
#include <utility>

#include "image_codec/zstd_codec.hpp"
#include "json/reader.hpp"
#include "mirelc/image_output.hpp"
#include "mirelc/progress.hpp"

namespace mirelc {

using mirel::json::UsageError;

ModelImage::ModelImage(const std::string& directory, bool threaded)
    : set_(directory, {"program.mimg", "summary.json", "schedule.json", "exchanges.json",
                       "programs.json", "timeline.json", "memory.svg"}) {
  file_ = &set_.add("program.mimg");
  writer_.emplace([this](std::span<const std::byte> piece) { file_->write(piece); },
                  mirel::image_codec::zstd_codec());
  if (threaded) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ModelImage::~ModelImage() {
  if (thread_.joinable()) {
    thread_.request_stop();
    changed_.notify_all();
    thread_.join();
  }
}

void ModelImage::write(const Pending& pending) {
  const auto start = Clock::now();
  const std::string name = "layer " + std::to_string(pending.layer + 1);
  const mirel::LoweredSegment& lowered = pending.lowered;
  const std::uint64_t count = lowered.phases.end - lowered.phases.begin;
  auto added =
      writer_->add_segment(name, lowered.phases.begin, count, lowered.exchanges, lowered.programs);
  if (!added) throw UsageError("cannot encode program.mimg: " + mirel::to_string(added.error()));
  manifest_.segments.push_back(
      segment_summary(name, lowered.phases.begin, count, lowered.exchanges, lowered.programs));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const std::lock_guard lock(mutex_);
  write_ms_ += ms;
}

void ModelImage::run(const std::stop_token& stop) {
  while (true) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return pending_.has_value(); });
    if (stop.stop_requested()) return;
    Pending pending = std::move(*pending_);
    pending_.reset();
    busy_ = true;
    lock.unlock();
    std::exception_ptr failure;
    try {
      write(pending);
    } catch (...) {
      failure = std::current_exception();
    }
    // The segment is freed before the back end is told it may hand over the next.
    pending = Pending{};
    lock.lock();
    busy_ = false;
    if (failure && !failure_) failure_ = failure;
    changed_.notify_all();
  }
}

void ModelImage::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !pending_ && !busy_; });
  if (failure_) std::rethrow_exception(failure_);
}

void ModelImage::add(std::uint32_t layer, mirel::LoweredSegment&& lowered) {
  if (!thread_.joinable()) {
    write(Pending{layer, std::move(lowered)});
    return;
  }
  wait_idle();
  const std::lock_guard lock(mutex_);
  pending_ = Pending{layer, std::move(lowered)};
  changed_.notify_all();
}

void ModelImage::finish(std::span<const mirel::ImageConfigEntry> configuration,
                        std::ostream& report) {
  if (thread_.joinable()) wait_idle();
  const auto start = Clock::now();
  auto finished = writer_->finish(configuration);
  if (!finished) {
    throw UsageError("cannot encode program.mimg: " + mirel::to_string(finished.error()));
  }
  file_->close();
  manifest_.configuration.assign(configuration.begin(), configuration.end());
  if (!manifest_.segments.empty()) {
    manifest_.tile_count = manifest_.segments.front().tile_count;
    manifest_.phase_count =
        manifest_.segments.back().first_phase + manifest_.segments.back().phase_count;
  }
  set_.add("summary.json").write(summary_json(manifest_, file_->size()));
  set_.commit(report);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const std::lock_guard lock(mutex_);
  write_ms_ += ms;
}

double ModelImage::write_ms() const {
  const std::lock_guard lock(mutex_);
  return write_ms_;
}

}  // namespace mirelc
