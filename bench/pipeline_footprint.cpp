// Time and peak resident memory of planning, copying and lowering full-card plans. Each case runs
// in its own child process so that its peak resident memory is its own. Prints one table.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "mirel/attention/attention.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/gemm.hpp"
#include "mirel/lowering.hpp"

namespace {

using namespace mirel;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t CARD_TILES = 1472;
constexpr int REPETITIONS = 3;

// Taking ru_maxrss as kilobytes, dividing by 1024 gives mebibytes, printed as MB; it is the peak
// of the process so far and never falls, so each reading covers everything run before it.
double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Best wall time in milliseconds of `REPETITIONS` runs of `body`.
template <typename Body>
double best_ms(Body&& body) {
  // Starts far above any real time, so the first run always replaces it.
  double best = 1e300;
  for (int i = 0; i < REPETITIONS; ++i) {
    const auto start = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// Ends the whole process with status 1 on an error; inside a child, run_in_child then sees the
// non-zero status and prints that case as failed.
template <typename T>
void require(const Result<T>& result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", what, debug_string(result.error()).c_str());
    std::exit(1);
  }
}

struct Counts {
  std::size_t transfers = 0;
  std::size_t commands = 0;
};

// Transfers are summed over exchange phases and commands over compute phases.
Counts count(const Schedule& schedule) {
  Counts counts;
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) counts.transfers += exchange->transfers.size();
    if (const auto* compute = phase.compute()) counts.commands += compute->commands.size();
  }
  return counts;
}

attention::FlashAttentionConfig attention_config(std::uint16_t sequence) {
  return attention::FlashAttentionConfig{.batch_size = 1,
                                         .query_sequence_length = 0,
                                         .sequence_length = sequence,
                                         .hidden_size = 1024,
                                         .attention_heads = 16,
                                         .query_block_rows = 0,
                                         .key_block_rows = 0,
                                         .tile_count = CARD_TILES,
                                         .data_base = 0xA0000,
                                         .data_limit = 0xE8000};
}

BlockedGemmConfig gemm_config(std::uint16_t size) {
  const auto type = GemmDataType::f16();
  const std::optional<std::uint16_t> row_block =
      choose_gemm_row_block_for_shape(size, size, 64, size, 128, CARD_TILES, type);
  // A shape with no chosen row block passes 0 to the planner rather than failing here.
  return BlockedGemmConfig{size,       size,    size,    128,  64,   row_block.value_or(0),
                           CARD_TILES, 0xA0000, 0xE8000, type, false};
}

// Plans once (peak memory after planning), lowers once (peak after lowering), then times each
// stage as the best of a few runs.
template <typename Plan>
void run_case(const char* name, Plan&& plan) {
  const auto start = Clock::now();
  // The first plan is kept for all later stages, and its time also enters plan_ms, so the plan
  // figure is the best of four runs.
  auto first = plan();
  const double first_plan_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const double rss_plan = peak_rss_mb();
  const Schedule& schedule = first;
  const auto topology = exchange::Topology::vantor();
  {
    auto programs = lower_tile_programs(schedule, topology);
    require(programs, "lower_tile_programs");
  }
  const double rss_lowered = peak_rss_mb();

  const double plan_ms = std::min(first_plan_ms, best_ms([&] { auto again = plan(); }));
  const double copy_ms = best_ms([&] {
    Schedule copy = schedule;
    // Comparing sizes keeps the copy in use so that copying is not optimised away.
    if (copy.phases.size() != schedule.phases.size()) std::abort();
  });
  const double exchanges_ms = best_ms([&] {
    auto lowered = lower_exchanges(schedule, topology);
    require(lowered, "lower_exchanges");
  });
  const double programs_ms = best_ms([&] {
    auto programs = lower_tile_programs(schedule, topology);
    require(programs, "lower_tile_programs");
  });
  const Counts counts = count(schedule);
  // The ratio column is tile-program lowering time over exchange lowering time.
  std::printf(
      "| %-16s | %9zu | %9zu | %9zu | %8.1f | %8.1f | %8.1f | %8.1f | %6.2f | %9.0f | %9.0f |\n",
      name, counts.transfers, counts.commands, schedule.allocations.size(), plan_ms, copy_ms,
      exchanges_ms, programs_ms, programs_ms / exchanges_ms, rss_plan, rss_lowered);
  // Needed because the child leaves through _Exit, which does not flush stdio buffers; without it
  // the row could be lost.
  std::fflush(stdout);
}

void run_in_child(const char* name, void (*body)(const char*)) {
  const pid_t child = fork();
  // Only the child runs the case, so its peak resident memory starts from the parent's small
  // footprint, not from earlier cases; _Exit skips exit handlers and static destructors in the
  // child.
  if (child == 0) {
    body(name);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A case that crashes or exits non-zero still gets a row, so the table shows every case.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("| %s: failed\n", name);
}

}  // namespace

int main() {
  std::printf(
      "| case             | transfers |  commands | allocs    |  plan ms |  copy ms | exch. ms | "
      "progr ms | ratio  | RSS plan MB | RSS lowered MB |\n");
  std::fflush(stdout);
  // Each capture-free lambda converts to the function pointer run_in_child expects, and the cases
  // run one after another since each child is awaited.
  run_in_child("attention 2048", [](const char* name) {
    run_case(name, [] {
      auto plan = attention::plan_flash_attention(attention_config(2048));
      require(plan, "plan_flash_attention");
      return std::move(plan->schedule);
    });
  });
  run_in_child("attention 8192", [](const char* name) {
    run_case(name, [] {
      auto plan = attention::plan_flash_attention(attention_config(8192));
      require(plan, "plan_flash_attention");
      return std::move(plan->schedule);
    });
  });
  run_in_child("gemm 4096^3", [](const char* name) {
    run_case(name, [] {
      auto plan = plan_blocked_gemm(gemm_config(4096));
      require(plan, "plan_blocked_gemm");
      return std::move(plan->schedule);
    });
  });
  return 0;
}
