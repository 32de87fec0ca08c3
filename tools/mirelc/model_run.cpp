#include "mirelc/model_run.hpp"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "image_codec/zstd_codec.hpp"
#include "json/reader.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/image.hpp"
#include "mirelc/back_end.hpp"
#include "mirelc/image_output.hpp"
#include "mirelc/layer_report.hpp"
#include "mirelc/progress.hpp"
#include "mirelc/safe_write.hpp"

namespace mirelc {

using mirel::json::UsageError;

namespace {

// Plans the layers on a thread of its own one layer ahead of the caller, or on the caller's
// thread: the same calls in the same order either way.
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

  // The next layer, planned.
  mirel::Result<mirel::PlannedModelLayer> next() {
    if (!thread_.joinable()) return plan();
    std::unique_lock lock(mutex_);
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

  // Plans a layer only once the caller has taken the last one: at most two layers are in memory,
  // the one being checked and the one being planned.
  void produce(const std::stop_token& stop) {
    while (!planner_.finished()) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, stop, [&] { return !slot_.has_value(); });
        if (stop.stop_requested()) return;
      }
      auto planned = plan();
      const bool failed = !planned.has_value();
      std::lock_guard lock(mutex_);
      slot_ = std::move(planned);
      ready_.notify_all();
      if (failed) return;
    }
  }

  mirel::EncoderModelPlanner planner_;
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::optional<mirel::Result<mirel::PlannedModelLayer>> slot_;
  double planning_ms_ = 0;
  std::jthread thread_;
};

// What the run adds up over the layers.
struct ModelTotals {
  std::size_t phases = 0;
  std::size_t exchange_phases = 0;
  std::size_t transfers = 0;
  std::size_t commands = 0;
  std::uint64_t cycles = 0;
  std::uint64_t peak_sram_bytes = 0;
  StageTimes stages;
  double wait_ms = 0;
  double write_ms = 0;
};

// The program image, written segment by segment as the layers are lowered.
struct ModelImage {
  OutputSet set;
  TempFile* file = nullptr;
  std::optional<mirel::ImageWriter> writer;
  mirel::ImageManifest manifest;

  explicit ModelImage(const std::string& directory)
      : set(directory, {"program.mimg", "summary.json", "schedule.json", "exchanges.json",
                        "programs.json", "timeline.json", "memory.svg"}) {
    file = &set.add("program.mimg");
    writer.emplace([this](std::span<const std::byte> piece) { file->write(piece); },
                   mirel::image_codec::zstd_codec());
  }

  void add(std::uint32_t layer, const mirel::LoweredSegment& lowered) {
    const std::string name = "layer " + std::to_string(layer + 1);
    const std::uint64_t count = lowered.phases.end - lowered.phases.begin;
    auto added =
        writer->add_segment(name, lowered.phases.begin, count, lowered.exchanges, lowered.programs);
    if (!added) throw UsageError("cannot encode program.mimg: " + mirel::to_string(added.error()));
    manifest.segments.push_back(
        segment_summary(name, lowered.phases.begin, count, lowered.exchanges, lowered.programs));
  }

  void finish(std::span<const mirel::ImageConfigEntry> configuration, std::ostream& report) {
    auto finished = writer->finish(configuration);
    if (!finished) {
      throw UsageError("cannot encode program.mimg: " + mirel::to_string(finished.error()));
    }
    file->close();
    manifest.configuration.assign(configuration.begin(), configuration.end());
    if (!manifest.segments.empty()) {
      manifest.tile_count = manifest.segments.front().tile_count;
      manifest.phase_count =
          manifest.segments.back().first_phase + manifest.segments.back().phase_count;
    }
    set.add("summary.json").write(summary_json(manifest, file->size()));
    set.commit(report);
  }
};

// The advice for a model whose weights do not fit: FP8 weights take half the bytes.
void advise_on_failure(const ModelRunOptions& options, const mirel::CompileError& error) {
  if (error.is_memory() && options.data_type == "f16") {
    std::cerr << "mirelc: FP8 weights (--data-type f16-f8-weights) halve the weight storage\n";
  }
}

void add_to_totals(ModelTotals& totals, const mirel::AppendedEncoderLayer& plan,
                   const mirel::LoweredSegment& lowered) {
  totals.phases = lowered.phases.end;
  totals.exchange_phases += lowered.exchanges.size();
  for (const auto& step : plan.steps) {
    totals.transfers += step.transfers;
    totals.commands += step.commands;
  }
  totals.cycles += cycles_in(lowered.exchanges, lowered.phases);
  totals.peak_sram_bytes = std::max(totals.peak_sram_bytes, plan.peak_sram_bytes);
}

// Runs a layer's back end with progress, adding each stage's time.
mirel::Result<mirel::LoweredSegment> run_layer_back_end(const Context& context,
                                                        mirel::SegmentedBackEnd& back_end,
                                                        const mirel::PlannedModelLayer& planned,
                                                        std::uint32_t layers, StageTimes& times,
                                                        mirel::BackEndStage& last) {
  std::optional<Progress> progress;
  Clock::time_point start;
  const std::string heading =
      "layer " + std::to_string(planned.layer + 1) + " of " + std::to_string(layers) + ": ";
  return back_end.run(planned.segment, [&](const mirel::BackEndEvent& event) {
    if (!event.finished) {
      last = event.stage;
      progress.emplace(context, heading + mirel::to_string(event.stage));
      start = Clock::now();
      return;
    }
    progress.reset();
    times.milliseconds[static_cast<std::size_t>(event.stage)] +=
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  });
}

}  // namespace

int run_model_layers(const Context& context, const mirel::EncoderModelConfig& config,
                     const ModelRunOptions& options) {
  auto planner = mirel::EncoderModelPlanner::create(config);
  if (!planner) return reject(context, planner.error());
  std::optional<ModelImage> image;
  if (!options.out.empty()) image.emplace(options.out);
  const auto topology = mirel::exchange::Topology::vantor();
  mirel::SegmentedBackEnd back_end(topology, config.layer.tile_count);
  const unsigned threads =
      options.threads != 0 ? options.threads : std::max(1U, std::thread::hardware_concurrency());
  LayerPlanning planning(std::move(*planner), threads > 1);

  ModelTotals totals;
  for (std::uint32_t layer = 0; layer < config.layers; ++layer) {
    auto planned = timed(context,
                         "layer " + std::to_string(layer + 1) + " of " +
                             std::to_string(config.layers) + ": planning",
                         totals.wait_ms, [&] { return planning.next(); });
    if (!planned) {
      std::cout << std::flush;
      const int status = reject(context, planned.error());
      advise_on_failure(options, planned.error());
      return status;
    }
    mirel::BackEndStage last = mirel::BackEndStage::Validate;
    auto lowered =
        run_layer_back_end(context, back_end, *planned, config.layers, totals.stages, last);
    if (!lowered) {
      const auto error = mirel::model_layer_error(layer, config.layers, lowered.error());
      return last == mirel::BackEndStage::Verify ? reject_as(context, error, VERIFICATION_FAILED)
                                                 : reject(context, error);
    }
    planned->segment = {};
    print_layer(layer, planned->plan, lowered->phases, lowered->exchanges);
    if (options.steps) {
      print_step_heading();
      for (const auto& step : planned->plan.steps) print_step(step, lowered->exchanges);
    }
    add_to_totals(totals, planned->plan, *lowered);
    if (image) {
      timed(context, "writing layer " + std::to_string(layer + 1), totals.write_ms, [&] {
        image->add(layer, *lowered);
        return 0;
      });
    }
  }
  std::ostringstream written;
  if (image) {
    timed(context, "writing files", totals.write_ms, [&] {
      image->finish(options.configuration, written);
      return 0;
    });
  }
  print_totals(LayerTotals{totals.phases, totals.exchange_phases, totals.transfers, totals.commands,
                           totals.peak_sram_bytes, totals.cycles});
  print_times(planning.planning_ms(), totals.stages,
              image ? std::optional<double>(totals.write_ms) : std::nullopt);
  print_files(options.out, image ? std::optional<std::string>(written.str()) : std::nullopt);
  return 0;
}

}  // namespace mirelc
