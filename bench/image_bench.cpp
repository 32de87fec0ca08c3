// The program image of one encoder layer on the full card: encoding into a sink that keeps only a
// checksum of the bytes (as a file writer would stream them), decoding the image back into the
// lowered values, and, for comparison, exchange lowering of the same schedule. Reports image bytes
// per second for encoding, the image size, and the lowered phases per second for both decoding and
// exchange lowering. The sequence is the benchmark's argument (4096 by default in the sizes run).
//
// BM_ImageAgainstLowering runs all three in each iteration and reports them against each other,
// timed in the thread's CPU time, so that the ratios hold on a busy machine: `encode_GBps` (image
// bytes per second of encoding) and `decode_per_lower` (decoding time over exchange lowering time).
// `encode_page_faults` counts the pages encoding touched for the first time: on a virtual machine
// each costs microseconds, so the memory an encoding writes weighs on its speed as much as its
// instructions.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "mirel/exchange/topology.hpp"
#include "mirel/image.hpp"
#include "mirel/layer.hpp"
#include "mirel/lowering.hpp"

namespace {

struct Fixture {
  mirel::Schedule schedule;
  std::vector<mirel::LoweredExchangePhase> exchanges;
  std::vector<mirel::LoweredTileProgram> programs;
  std::vector<std::byte> image;
};

// One fixture per sequence length, built once: planning and lowering a layer takes seconds.
const Fixture& fixture(std::uint16_t sequence) {
  static std::vector<std::pair<std::uint16_t, std::unique_ptr<Fixture>>> built;
  for (const auto& [length, value] : built) {
    if (length == sequence) return *value;
  }
  auto out = std::make_unique<Fixture>();
  mirel::EncoderLayerConfig config;
  config.sequence = sequence;
  auto plan = mirel::plan_encoder_layer(config);
  if (!plan) std::abort();
  out->schedule = std::move(plan->schedule);
  auto exchanges = mirel::lower_exchanges(out->schedule, mirel::exchange::Topology::vantor());
  if (!exchanges) std::abort();
  out->exchanges = std::move(*exchanges);
  auto programs = mirel::lower_tile_programs_from_exchanges(out->schedule, out->exchanges);
  if (!programs) std::abort();
  out->programs = std::move(*programs);
  const auto encoded = mirel::encode_image(
      [&](std::span<const std::byte> piece) {
        out->image.insert(out->image.end(), piece.begin(), piece.end());
      },
      std::nullopt, {}, out->schedule.phases.size(), out->exchanges, out->programs);
  if (!encoded) std::abort();
  // The decoded image must be what lowering produced, or the timings compare different work.
  const auto decoded = mirel::decode_image(out->image);
  if (!decoded || decoded->segments.size() != 1 ||
      decoded->segments[0].exchanges != out->exchanges ||
      decoded->segments[0].programs != out->programs) {
    std::abort();
  }
  built.emplace_back(sequence, std::move(out));
  return *built.back().second;
}

// Encodes the fixture's segment into a sink that only counts; the image's size.
std::uint64_t encode(benchmark::State& state, const Fixture& f) {
  std::uint64_t bytes = 0;
  const auto encoded = mirel::encode_image(
      [&](std::span<const std::byte> piece) {
        benchmark::DoNotOptimize(piece.data());
        bytes += piece.size();
      },
      std::nullopt, {}, f.schedule.phases.size(), f.exchanges, f.programs);
  if (!encoded) state.SkipWithError(mirel::to_string(encoded.error()).c_str());
  return bytes;
}

void decode(benchmark::State& state, const Fixture& f) {
  auto image = mirel::decode_image(f.image);
  if (!image) state.SkipWithError(mirel::to_string(image.error()).c_str());
  benchmark::DoNotOptimize(image);
}

void lower(benchmark::State& state, const Fixture& f) {
  auto lowered = mirel::lower_exchanges(f.schedule, mirel::exchange::Topology::vantor());
  if (!lowered) state.SkipWithError(mirel::to_string(lowered.error()).c_str());
  benchmark::DoNotOptimize(lowered);
}

void BM_EncodeImage(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::uint16_t>(state.range(0)));
  std::uint64_t bytes = 0;
  for (auto _ : state) bytes = encode(state, f);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["image_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_DecodeImage(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::uint16_t>(state.range(0)));
  for (auto _ : state) decode(state, f);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.image.size()));
}

void BM_LowerExchanges(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::uint16_t>(state.range(0)));
  for (auto _ : state) lower(state, f);
}

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

long thread_page_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Times `work` in the thread's CPU time and adds it to `total`.
template <typename Work>
void timed(double& total, Work&& work) {
  const double start = thread_seconds();
  work();
  total += thread_seconds() - start;
}

void BM_ImageAgainstLowering(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::uint16_t>(state.range(0)));
  double encoding = 0, decoding = 0, lowering = 0;
  std::uint64_t bytes = 0;
  long faults = 0;
  for (auto _ : state) {
    timed(lowering, [&] { lower(state, f); });
    timed(decoding, [&] { decode(state, f); });
    const long before = thread_page_faults();
    timed(encoding, [&] { bytes = encode(state, f); });
    faults += thread_page_faults() - before;
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["image_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["encode_ms"] = 1e3 * encoding / runs;
  state.counters["decode_ms"] = 1e3 * decoding / runs;
  state.counters["lower_exchanges_ms"] = 1e3 * lowering / runs;
  state.counters["encode_GBps"] = static_cast<double>(bytes) * runs / encoding / 1e9;
  state.counters["decode_per_lower"] = decoding / lowering;
  state.counters["encode_page_faults"] = static_cast<double>(faults) / runs;
}

BENCHMARK(BM_EncodeImage)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DecodeImage)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LowerExchanges)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ImageAgainstLowering)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
