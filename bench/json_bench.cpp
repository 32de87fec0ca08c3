// Writing and reading back the JSON form of the 8192-row flash attention plan on the full card
// (hidden size 1024, 16 heads, data window 0xA0000 to 0xE8000), against the time of planning it.
// One run each; bytes per second are those of the document.

#include <benchmark/benchmark.h>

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

void BM_PlanAttention8192(benchmark::State& state) {
  for (auto _ : state) {
    auto planned = mirel::attention::plan_flash_attention(CONFIG);
    if (!planned) state.SkipWithError("planning failed");
    benchmark::DoNotOptimize(planned);
  }
}
BENCHMARK(BM_PlanAttention8192)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WriteAttention8192(benchmark::State& state) {
  const auto& planned = plan();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = mirel::json::to_json(planned);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_WriteAttention8192)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReadAttention8192(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    const auto parsed = mirel::json::parse_document(text);
    auto schedule = mirel::json::read_schedule_document(mirel::json::Node(parsed));
    if (schedule != plan().schedule) state.SkipWithError("read back a different schedule");
    benchmark::DoNotOptimize(schedule);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ReadAttention8192)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
