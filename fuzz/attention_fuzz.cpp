// The flash attention planner and its helpers, with bounded work: sequences, heads, blocks, tile
// counts and data windows near the rules. A plan whose window keeps clear of the score scratch
// and the staging window (the caller's side of the contract) must validate, pass memory
// verification and lower on the card; every plan must come out equal a second time; a failed
// cursor allocation must leave the cursor alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "mirel/attention/attention.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel::fuzz {
namespace {

using attention::FlashAttentionConfig;

// Tasks times key blocks bounds the commands of a plan; past this a plan is only slower.
constexpr std::size_t WORK_BUDGET = 8192;

std::uint32_t address(FuzzedDataProvider& input) {
  return interesting_or_any<std::uint32_t>(
      input, {0x0, 0x40000, 0x50000, 0x58000, 0x60000, 0x80000, 0x88000, 0xA0000, 0xA0008, 0xA3000,
              0xC0000, 0xE8000, 0xE8001, 0xFFFFF000, 0xFFFFFFFF});
}

FlashAttentionConfig config(FuzzedDataProvider& input) {
  FlashAttentionConfig out;
  out.batch_size = interesting_or_any<std::uint16_t>(input, {1, 1, 2, 3, 5, 0});
  out.attention_heads = interesting_or_any<std::uint16_t>(input, {1, 2, 4, 16, 0});
  const std::uint16_t head_dimension =
      interesting_or_any<std::uint16_t>(input, {2, 8, 16, 32, 48, 64, 72, 80, 3, 518, 520});
  out.hidden_size =
      input.ConsumeIntegralInRange<int>(0, 7) == 0
          ? input.ConsumeIntegral<std::uint16_t>()
          : static_cast<std::uint16_t>(std::uint32_t{out.attention_heads} * head_dimension);
  out.sequence_length = interesting_or_any<std::uint16_t>(input, {1, 6, 16, 45, 96, 128, 256, 729});
  out.query_sequence_length = interesting_or_any<std::uint16_t>(input, {0, 0, 5, 6, 12, 128});
  out.query_block_rows = interesting_or_any<std::uint16_t>(input, {0, 0, 1, 9, 16, 24, 46, 60000});
  out.key_block_rows = interesting_or_any<std::uint16_t>(input, {0, 0, 1, 13, 16, 92, 100, 512});
  out.tile_count = interesting_or_any<std::uint16_t>(input, {1, 3, 16, 20, 64, 128, 1472, 0});
  out.data_base = address(input);
  out.data_limit = input.ConsumeBool() ? address(input) : 0xE8000;
  return out;
}

// [base, limit) keeps clear of the score scratch and the staging window.
bool clear_window(const FlashAttentionConfig& config) {
  const auto clear_of = [&](std::uint32_t start, std::uint32_t end) {
    return config.data_limit <= start || config.data_base >= end;
  };
  return clear_of(MIREL21_INTERLEAVED_MEMORY_BASE, MIREL21_INTERLEAVED_MEMORY_LIMIT) &&
         clear_of(EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES);
}

void helpers(FuzzedDataProvider& input) {
  const std::uint16_t sequence = input.ConsumeIntegral<std::uint16_t>();
  const std::uint16_t rows = input.ConsumeIntegral<std::uint16_t>();
  const std::uint16_t dimension = input.ConsumeIntegral<std::uint16_t>();
  (void)attention::key_block_schedule_cost(sequence, rows, dimension);
  (void)attention::matrix_storage_bytes(input.ConsumeIntegral<std::uint32_t>(), dimension);
  (void)attention::key_value_block_bytes(input.ConsumeIntegral<std::uint32_t>(), dimension);
  (void)attention::attention_scratch_bytes(input.ConsumeIntegral<std::uint32_t>(), rows, dimension);
  const std::uint16_t parts = input.ConsumeIntegral<std::uint16_t>();
  const std::uint16_t index = input.ConsumeIntegral<std::uint16_t>();
  if (const auto part = attention::balanced_partition(sequence, parts, index)) {
    require(index < parts && std::uint32_t{part->start} + part->rows <= sequence,
            "a balanced part lies outside its total");
  }
  // Bounded: the selections scan every candidate row count.
  const std::uint16_t short_sequence = std::min<std::uint16_t>(sequence, 2048);
  if (const auto selected = attention::select_query_block_rows(
          short_sequence, input.ConsumeIntegralInRange<std::size_t>(0, 64),
          input.ConsumeIntegral<std::uint16_t>(),
          input.ConsumeIntegralInRange<std::uint16_t>(0, 8))) {
    require(*selected >= 1 && *selected <= short_sequence, "a query block has no rows to hold");
  }
  if (const auto selected = attention::select_key_block_rows(
          short_sequence, std::min<std::uint16_t>(rows, 2048), dimension)) {
    require(*selected >= 1 && *selected <= std::min<std::uint16_t>(rows, 2048),
            "a key block exceeds its maximum rows");
  }
  std::uint32_t cursor = input.ConsumeIntegral<std::uint32_t>();
  const std::uint32_t before = cursor;
  const std::uint32_t size = input.ConsumeIntegral<std::uint32_t>();
  const std::uint32_t alignment = pick<std::uint32_t>(input, {0, 1, 8, 3, 0x80000000});
  if (const auto placed = attention::allocate(cursor, size, alignment)) {
    require(
        *placed >= before && *placed % alignment == 0 && cursor == std::uint64_t{*placed} + size,
        "an allocation does not start at the aligned cursor and end it");
  } else {
    require(cursor == before, "a failed allocation moved the cursor");
  }
}

}  // namespace
}  // namespace mirel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirel;
  using namespace mirel::fuzz;
  FuzzedDataProvider input(data, size);
  if (input.ConsumeIntegralInRange<int>(0, 3) == 0) {
    helpers(input);
    return 0;
  }
  const FlashAttentionConfig attention_config = config(input);
  // Tasks never outnumber the tiles or the query rows of all heads, and there are at most as
  // many key blocks as key rows.
  const std::size_t query_rows =
      std::max(attention_config.query_sequence_length, attention_config.sequence_length);
  const std::size_t tasks = std::min<std::size_t>(
      attention_config.tile_count,
      std::size_t{attention_config.batch_size} * attention_config.attention_heads * query_rows);
  const std::size_t work = tasks * attention_config.sequence_length;
  if (work > WORK_BUDGET) return 0;
  const auto plan = attention::plan_flash_attention(attention_config);
  require(attention::plan_flash_attention(attention_config) == plan,
          "attention plans are not deterministic");
  if (plan && clear_window(attention_config)) {
    require_sound_schedule(plan->schedule, "flash attention");
  }
  return 0;
}
