#include "mirelc/model_run.hpp"

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "mirel/exchange/topology.hpp"
#include "mirel/segments.hpp"
#include "mirelc/back_end.hpp"
#include "mirelc/layer_planning.hpp"
#include "mirelc/layer_report.hpp"
#include "mirelc/model_image.hpp"
#include "mirelc/progress.hpp"

namespace mirelc {

namespace {

// What the run adds up over the layers.
struct ModelTotals {
  std::size_t phases = 0;
  std::size_t exchange_phases = 0;
  std::size_t transfers = 0;
  std::size_t commands = 0;
  std::uint64_t cycles = 0;
  std::uint64_t peak_sram_bytes = 0;
  double wait_ms = 0;
  double write_ms = 0;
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

// A layer's back end as the tool runs it: progress for the stages on the calling thread, each
// stage's time added up, and verification beside lowering when threaded.
class LayerBackEnd {
 public:
  LayerBackEnd(const Context& context, const mirel::exchange::Topology& topology,
               std::uint16_t tile_count, bool threaded)
      : context_(&context),
        topology_(&topology),
        back_end_(topology, tile_count),
        threaded_(threaded) {}

  // The first failing stage's error in stage order, as SegmentedBackEnd::run returns it; `last`
  // is that stage.
  mirel::Result<mirel::LoweredSegment> run(const mirel::PlannedModelLayer& planned,
                                           std::uint32_t layers, mirel::BackEndStage& last) {
    const std::string heading =
        "layer " + std::to_string(planned.layer + 1) + " of " + std::to_string(layers) + ": ";
    const mirel::ScheduleSegment& segment = planned.segment;
    last = mirel::BackEndStage::Validate;
    auto index = back_end_.index(segment, shown(heading, last));
    if (!index) return std::unexpected(std::move(index.error()));
    mirel::Result<void> memory;
    std::optional<mirel::Result<mirel::LoweredSegment>> lowered;
    if (threaded_) {
      // The verifier reads the segment and the index, as lowering does; neither writes them.
      const std::jthread verifying(
          [&] { memory = back_end_.verify(segment, *index, timed_only()); });
      lowered = mirel::lower_segment(segment, *topology_, *index, shown(heading, last));
    } else {
      memory = back_end_.verify(segment, *index, shown(heading, last));
      if (memory) lowered = mirel::lower_segment(segment, *topology_, *index, shown(heading, last));
    }
    if (!memory) {
      last = mirel::BackEndStage::Verify;
      return std::unexpected(std::move(memory.error()));
    }
    return std::move(*lowered);
  }

  const StageTimes& times() const { return times_; }

 private:
  // Shows each stage's progress and adds its time; `last` follows the stage that started last.
  mirel::BackEndObserver shown(const std::string& heading, mirel::BackEndStage& last) {
    return [this, heading, &last, progress = std::make_shared<std::optional<Progress>>(),
            start = std::make_shared<Clock::time_point>()](const mirel::BackEndEvent& event) {
      if (!event.finished) {
        last = event.stage;
        progress->emplace(*context_, heading + mirel::to_string(event.stage));
        *start = Clock::now();
        return;
      }
      progress->reset();
      add(event.stage, *start);
    };
  }

  // Adds each stage's time only: for a stage beside the one whose progress is shown.
  mirel::BackEndObserver timed_only() {
    return [this, start = std::make_shared<Clock::time_point>()](const mirel::BackEndEvent& event) {
      if (!event.finished) {
        *start = Clock::now();
        return;
      }
      add(event.stage, *start);
    };
  }

  // Each stage runs on one thread, so each slot has one writer.
  void add(mirel::BackEndStage stage, Clock::time_point start) {
    times_.milliseconds[static_cast<std::size_t>(stage)] +=
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

  const Context* context_;
  const mirel::exchange::Topology* topology_;
  mirel::SegmentedBackEnd back_end_;
  bool threaded_;
  StageTimes times_;
};

}  // namespace

int run_model_layers(const Context& context, const mirel::EncoderModelConfig& config,
                     const ModelRunOptions& options) {
  const auto started = Clock::now();
  auto planner = mirel::EncoderModelPlanner::create(config);
  if (!planner) return reject(context, planner.error());
  const unsigned threads =
      options.threads != 0 ? options.threads : std::max(1U, std::thread::hardware_concurrency());
  std::optional<ModelImage> image;
  if (!options.out.empty()) image.emplace(options.out);
  const auto topology = mirel::exchange::Topology::vantor();
  LayerBackEnd back_end(context, topology, config.layer.tile_count, threads > 1);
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
    auto lowered = back_end.run(*planned, config.layers, last);
    if (!lowered) {
      const auto error = mirel::model_layer_error(layer, config.layers, lowered.error());
      return last == mirel::BackEndStage::Verify ? reject_as(context, error, VERIFICATION_FAILED)
                                                 : reject(context, error);
    }
    planned->segment = {};
    // The next layer is planned while this one is printed and written, not while it is checked
    // and lowered: one layer's segment and lowered values are held at a time.
    if (layer + 1 < config.layers) planning.plan_ahead();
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
  if (image)
    staged(context, "writing files", [&] {
      image->finish(options.configuration, written);
      return 0;
    });
  print_totals(LayerTotals{totals.phases, totals.exchange_phases, totals.transfers, totals.commands,
                           totals.peak_sram_bytes, totals.cycles});
  print_times(planning.planning_ms(), back_end.times(),
              image ? std::optional<double>(totals.write_ms) : std::nullopt,
              threads > 1
                  ? std::optional<double>(
                        std::chrono::duration<double, std::milli>(Clock::now() - started).count())
                  : std::nullopt);
  print_files(options.out, image ? std::optional<std::string>(written.str()) : std::nullopt);
  return 0;
}

}  // namespace mirelc
