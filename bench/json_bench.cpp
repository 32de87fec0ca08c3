// Writing and reading back the JSON form of the 8192-row flash attention plan on the full card
// (hidden size 1024, 16 heads, data window 0xA0000 to 0xE8000), against the time of planning it.
// One run each; bytes per second are those of the document, and `x_plan` is the processor time
// of writing or reading over that of planning, measured in the same run.

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "json/plans.hpp"
#include "mirel/attention/attention.hpp"

namespace {

const mirel::attention::FlashAttentionConfig CONFIG{.batch_size = 1,
                                                    .sequence_length = 8192,
                                                    .hidden_size = 1024,
                                                    .attention_heads = 16,
                                                    .tile_count = 1472,
                                                    .data_base = 0xA0000,
                                                    .data_limit = 0xE8000};

const mirel::attention::FlashAttentionPlan& plan() {
  static const auto planned = mirel::attention::plan_flash_attention(CONFIG);
  return *planned;
}

const std::string& document() {
  static const std::string text = mirel::json::to_json(plan());
  return text;
}

double processor_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The processor time of the last planning run.
double planning_seconds = 0;

void report_ratio(benchmark::State& state, double seconds) {
  if (planning_seconds > 0) state.counters["x_plan"] = seconds / planning_seconds;
}

void BM_PlanAttention8192(benchmark::State& state) {
  for (auto _ : state) {
    const double start = processor_seconds();
    auto planned = mirel::attention::plan_flash_attention(CONFIG);
    planning_seconds = processor_seconds() - start;
    if (!planned) state.SkipWithError("planning failed");
    benchmark::DoNotOptimize(planned);
  }
}
BENCHMARK(BM_PlanAttention8192)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WriteAttention8192(benchmark::State& state) {
  const auto& planned = plan();
  std::size_t bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    const double start = processor_seconds();
    std::string text = mirel::json::to_json(planned);
    seconds = processor_seconds() - start;
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  report_ratio(state, seconds);
}
BENCHMARK(BM_WriteAttention8192)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReadAttention8192(benchmark::State& state) {
  const std::string& text = document();
  double seconds = 0;
  for (auto _ : state) {
    const double start = processor_seconds();
    auto schedule = [&] {
      mirel::json::Reader in(text);
      auto read = mirel::json::read_schedule_document(in);
      in.finish();
      return read;
    }();
    seconds = processor_seconds() - start;
    state.PauseTiming();
    if (schedule != plan().schedule) state.SkipWithError("read back a different schedule");
    state.ResumeTiming();
    benchmark::DoNotOptimize(schedule);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  report_ratio(state, seconds);
}
BENCHMARK(BM_ReadAttention8192)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
