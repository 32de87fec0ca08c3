// Self-checks of the flash attention planner.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalogue.hpp"
#include "mirel/attention/attention.hpp"
#include "mirel/attention/composed.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/lowering.hpp"
#include "mirel/tile_memory.hpp"
#include "mirel/verify.hpp"

namespace mirel::check {
namespace {

using attention::FlashAttentionConfig;
using attention::FlashAttentionPlan;

// The largest single transfer in bytes, four per word as the product counts them.
constexpr std::uint32_t TRANSFER_LIMIT = exchange::MAX_TRANSFER_WORDS * 4;

// The full card with the data window 0xA0000 to 0xE8000, clear of the interleaved region and the
// exchange staging window.
FlashAttentionConfig card_config(std::uint16_t batch, std::uint16_t query_length,
                                 std::uint16_t key_length, std::uint16_t hidden,
                                 std::uint16_t query_block_rows, std::uint16_t key_block_rows) {
  // Fixes 16 heads and 1472 tiles. In these checks, zero block rows leave the choice to the
  // planner, and a query length of zero gives as many query rows as key rows.
  return FlashAttentionConfig{.batch_size = batch,
                              .query_sequence_length = query_length,
                              .sequence_length = key_length,
                              .hidden_size = hidden,
                              .attention_heads = 16,
                              .query_block_rows = query_block_rows,
                              .key_block_rows = key_block_rows,
                              .tile_count = 1472,
                              .data_base = 0xA0000,
                              .data_limit = 0xE8000};
}

// Rows of every (batch, head), summed over the tasks and over the key/value blocks.
struct HeadRows {
  // Keyed by (batch, head).
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::uint32_t> queries;
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::uint32_t> keys;
};

HeadRows head_rows(const FlashAttentionPlan& plan) {
  HeadRows out;
  for (const auto& task : plan.tasks) out.queries[{task.batch, task.head}] += task.query_rows;
  for (const auto& block : plan.key_values) out.keys[{block.batch, block.head}] += block.key_rows;
  return out;
}

// Fails if any (batch, head) is missing or extra, not only when a sum differs.
bool all_rows_equal(const std::map<std::pair<std::uint16_t, std::uint16_t>, std::uint32_t>& rows,
                    std::size_t heads, std::uint32_t expected) {
  if (rows.size() != heads) return false;
  for (const auto& [head, sum] : rows) {
    if (sum != expected) return false;
  }
  return true;
}

// Every transfer fits one exchange, every received block lands inside the staging window and
// every score block inside the interleaved region.
bool storage_stays_in_fixed_places(const FlashAttentionPlan& plan) {
  for (const auto& phase : plan.schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      for (const auto& transfer : exchange->transfers) {
        // A transfer from a tile to itself also fails.
        if (transfer.bytes > TRANSFER_LIMIT || transfer.source_tile == transfer.destination_tile) {
          return false;
        }
      }
    }
  }
  for (const auto& allocation : plan.schedule.allocations) {
    // Widened to 64 bits so address plus size cannot wrap before the comparison.
    const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
    if (allocation.kind.is_exchange_staging() &&
        (allocation.address < EXCHANGE_WINDOW_BASE ||
         end > EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES)) {
      return false;
    }
  }
  for (const auto& task : plan.tasks) {
    // Each task's scores must start exactly at the interleaved base, not merely inside the region.
    if (task.scores_address != MIREL21_INTERLEAVED_MEMORY_BASE) return false;
  }
  return true;
}

std::vector<const KernelCommand*> commands_named(const Schedule& schedule,
                                                 std::string_view prefix) {
  // The pointers refer into the schedule's phases and stay valid only while the schedule is
  // unchanged.
  std::vector<const KernelCommand*> out;
  for (const auto& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) {
      for (const auto& command : compute->commands) {
        if (command.specialization.operation.starts_with(prefix)) out.push_back(&command);
      }
    }
  }
  return out;
}

// The plan passes allocation validation and the memory replay, and lowers to one program per
// tile on the card: per exchange phase one exchange step, per compute phase the tile's commands
// or one idle step.
void validates_and_lowers(const FlashAttentionPlan& plan) {
  CHECK_OK(validate_allocations(plan.schedule));
  CHECK_OK(verify_memory(plan.schedule));
  const auto programs = CHECK_OK(lower_tile_programs(plan.schedule, exchange::Topology::vantor()));
  CHECK_EQ(programs.size(), std::size_t{plan.schedule.tile_count});
  // The expected step count per tile is the sum over phases of max(commands, 1). For example, 3
  // commands in a compute phase followed by an exchange phase gives 4 steps.
  std::vector<std::size_t> steps(plan.schedule.tile_count, 0);
  for (const auto& phase : plan.schedule.phases) {
    std::vector<std::size_t> commands(plan.schedule.tile_count, 0);
    if (const auto* compute = phase.compute()) {
      for (const auto& command : compute->commands) ++commands[command.tile];
    }
    for (std::size_t tile = 0; tile < steps.size(); ++tile)
      steps[tile] += std::max<std::size_t>(commands[tile], 1);
  }
  for (const auto& program : programs) CHECK_EQ(program.steps.size(), steps[program.tile]);
}

// With 16 query rows per block over 128 rows, each head has 8 blocks, so 16 heads give batch × 128
// tasks.
MIREL_CHECK(attention_plan_shards_queries_and_bounds_exchange_blocks) {
  for (const std::uint16_t hidden : std::initializer_list<std::uint16_t>{768, 1024, 1152}) {
    for (const std::uint16_t batch : std::initializer_list<std::uint16_t>{1, 2, 5}) {
      const auto plan =
          CHECK_OK(attention::plan_flash_attention(card_config(batch, 0, 128, hidden, 16, 0)));
      CHECK_EQ(plan.head_dimension, hidden / 16);
      CHECK_EQ(plan.tasks.size(), std::size_t{batch} * 128);
      for (const auto& block : plan.key_values) CHECK_TRUE(block.matrix_size <= TRANSFER_LIMIT);
      const HeadRows rows = head_rows(plan);
      CHECK_TRUE(all_rows_equal(rows.queries, std::size_t{batch} * 16, 128));
      CHECK_TRUE(all_rows_equal(rows.keys, std::size_t{batch} * 16, 128));
      CHECK_TRUE(storage_stays_in_fixed_places(plan));
      validates_and_lowers(plan);
    }
  }
}

MIREL_CHECK(automatic_query_blocking_never_oversubscribes_tiles) {
  // 128 heads (8 batches × 16 heads) on 1472 tiles allow at most 11 blocks. 256 rows in 11 blocks
  // give base 23 with remainder 3: three blocks of 24 rows and eight of 23.
  const auto plan = CHECK_OK(attention::plan_flash_attention(card_config(8, 0, 256, 1024, 0, 0)));
  CHECK_EQ(plan.query_block_rows, 24);
  CHECK_EQ(plan.tasks.size(), 1408u);
  std::set<std::uint16_t> tiles;
  std::set<std::uint16_t> block_rows;
  for (const auto& task : plan.tasks) {
    tiles.insert(task.tile);
    block_rows.insert(task.query_rows);
    CHECK_TRUE(task.tile < plan.schedule.tile_count);
  }
  // Each task has a tile to itself.
  CHECK_EQ(tiles.size(), plan.tasks.size());
  CHECK_EQ(block_rows, (std::set<std::uint16_t>{23, 24}));
  const HeadRows rows = head_rows(plan);
  CHECK_TRUE(all_rows_equal(rows.queries, 128, 256));
  // 11 query blocks per head, one tile each: 1408 of the 1472 tiles.
  CHECK_EQ(plan.tasks.back().query_row_start, 256 - 23);
  validates_and_lowers(plan);
}

MIREL_CHECK(long_sequence_splits_large_key_value_transfers) {
  // Hidden 1152 over 16 heads gives a head dimension of 72, padded to 80. 1024 key rows in blocks
  // of 92 give 12 blocks, whose 92 rows pad to 96 columns; each matrix is 96 × 80 × 2 = 15360
  // bytes.
  const auto plan = CHECK_OK(attention::plan_flash_attention(card_config(1, 0, 1024, 1152, 0, 92)));
  CHECK_EQ(plan.head_dimension, 72);
  CHECK_EQ(plan.padded_head_dimension, 80);
  CHECK_EQ(plan.key_block_columns, 96);
  CHECK_EQ(plan.key_values.size(), 16u * 12);
  for (const auto& block : plan.key_values) {
    CHECK_EQ(block.matrix_size, 15360u);
    // The pair is larger than one transfer; each matrix travels on its own.
    CHECK_TRUE(2 * block.matrix_size > TRANSFER_LIMIT);
  }
  // One key block per exchange phase: 12 key batches, then the final phase.
  CHECK_EQ(plan.schedule.phases.size(), 25u);
  // Even phases are the exchanges. Each moves the key and the value block of one key batch for
  // every head: 32 tensors.
  for (std::size_t phase = 0; phase + 1 < plan.schedule.phases.size(); phase += 2) {
    const auto* exchange = plan.schedule.phases[phase].exchange();
    CHECK_TRUE(exchange != nullptr);
    std::set<TensorId> blocks;
    for (const auto& transfer : exchange->transfers) {
      CHECK_EQ(transfer.bytes, 15360u);
      blocks.insert(transfer.tensor);
    }
    CHECK_EQ(blocks.size(), 2u * 16);
  }
  std::map<std::uint16_t, std::set<std::uint16_t>> head_block_tiles;
  for (const auto& block : plan.key_values) head_block_tiles[block.head].insert(block.tile);
  // Each head's 12 key blocks land on 12 distinct tiles.
  for (const auto& [head, tiles] : head_block_tiles) CHECK_EQ(tiles.size(), 12u);
  CHECK_TRUE(storage_stays_in_fixed_places(plan));
  validates_and_lowers(plan);
}

MIREL_CHECK(short_queries_attend_to_a_long_key_value_sequence) {
  // With 12 query rows in blocks of 12, there is one task per head. 729 key rows in blocks of 13
  // give 57 blocks, and 13 rows pad to 16 columns.
  const auto plan =
      CHECK_OK(attention::plan_flash_attention(card_config(1, 12, 729, 1152, 12, 13)));
  CHECK_EQ(plan.tasks.size(), 16u);
  for (const auto& task : plan.tasks) CHECK_EQ(task.query_rows, 12);
  CHECK_EQ(plan.key_values.size(), 16u * 57);
  CHECK_EQ(plan.key_block_columns, 16);
  // 57 blocks, 6 per exchange: 10 key batches.
  CHECK_EQ(plan.schedule.phases.size(), 21u);
  // Counts the first task's staging buffers in the first exchange; at most twelve are allowed, two
  // for each of six blocks.
  std::size_t staged_in_one_phase = 0;
  for (const auto& allocation : plan.schedule.allocations) {
    if (allocation.kind.is_exchange_staging() && allocation.kind.staging()->phase == 0 &&
        allocation.tile == plan.tasks[0].tile) {
      ++staged_in_one_phase;
    }
  }
  CHECK_TRUE(staged_in_one_phase <= 12);
  // 12 query rows × max(16 key columns, 80 padded head dimension) × 2 bytes = 1920, the same
  // sizing as attention_scratch_bytes.
  const std::uint32_t minimum_scores = std::max(12u * 16 * 2, 12u * 80 * 2);
  for (const auto& task : plan.tasks) {
    for (const auto& allocation : plan.schedule.allocations) {
      if (allocation.tensor == task.scores) CHECK_TRUE(allocation.size >= minimum_scores);
    }
  }
  const HeadRows rows = head_rows(plan);
  CHECK_TRUE(all_rows_equal(rows.queries, 16, 12));
  CHECK_TRUE(all_rows_equal(rows.keys, 16, 729));
  CHECK_TRUE(storage_stays_in_fixed_places(plan));
  validates_and_lowers(plan);
}

MIREL_CHECK(uneven_partitions_select_specializations_from_planned_shapes) {
  // 729 rows in blocks of 48 give 16 blocks. Base 45 with remainder 9 gives nine blocks of 46 rows
  // and seven of 45, for both queries and keys.
  const auto plan = CHECK_OK(attention::plan_flash_attention(card_config(1, 0, 729, 1152, 48, 48)));
  std::set<std::uint16_t> query_rows;
  std::set<std::uint16_t> key_rows;
  for (const auto& task : plan.tasks) query_rows.insert(task.query_rows);
  for (const auto& block : plan.key_values) key_rows.insert(block.key_rows);
  CHECK_EQ(query_rows, (std::set<std::uint16_t>{45, 46}));
  CHECK_EQ(key_rows, (std::set<std::uint16_t>{45, 46}));
  // The first 9 of 16 blocks get the extra row.
  for (const auto& task : plan.tasks)
    CHECK_EQ(task.query_rows == 46, task.query_row_start < 9 * 46);
  const auto softmaxes = commands_named(plan.schedule, "attention_softmax_");
  // 16 heads × 16 query blocks × 16 key blocks.
  CHECK_EQ(softmaxes.size(), 16u * 16 * 16);
  for (const auto* command : softmaxes) {
    const auto& operation = command->specialization.operation;
    // The large_query and large_key variants must appear exactly when the metadata row count is
    // 46.
    CHECK_EQ(operation.find("large_query") != std::string::npos,
             command->metadata.at("query_rows") == "46");
    CHECK_EQ(operation.find("large_key") != std::string::npos,
             command->metadata.at("key_rows") == "46");
  }
  validates_and_lowers(plan);
}

// Row shards of `columns` columns with the given row counts on tiles 0, 1, ... at `address`,
// tensors from `first_tensor`, and a parent of `tile_count` tiles holding each in resident
// storage over whole 16-column panels.
struct ShardedParent {
  std::vector<rowwise::RowShardPlacement> shards;
  Schedule schedule;
};

// Tile i holds shard i. Tensor ids continue after any given allocations, so a resident allocation
// passed in keeps TensorId 0. Each shard takes rows × ceil(columns / 16) × 32 bytes; for example,
// 6 rows of 88 columns take 6 × 6 × 32 = 1152.
ShardedParent sharded_parent(std::uint16_t tile_count, const std::vector<std::uint16_t>& rows,
                             std::uint16_t columns, std::uint32_t address,
                             std::vector<Allocation> allocations = {}) {
  ShardedParent out;
  out.schedule.tile_count = tile_count;
  // One compute phase with no commands stands in as the parent's work before attention is
  // appended.
  out.schedule.phases.push_back(Phase{Phase::Compute{OpId{0}, {}}});
  const std::size_t first_tensor = allocations.size();
  std::uint16_t row_start = 0;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const rowwise::RowShardPlacement shard{
        static_cast<std::uint16_t>(index), row_start, rows[index], columns,
        TensorId{first_tensor + index},    address};
    out.shards.push_back(shard);
    allocations.push_back(Allocation{shard.tensor, shard.tile, address,
                                     std::uint32_t{rows[index]} * ((columns + 15u) / 16) * 32, 0,
                                     LIVE_FOREVER, AllocationKind::home()});
    row_start = static_cast<std::uint16_t>(row_start + rows[index]);
  }
  out.schedule.allocations = std::move(allocations);
  return out;
}

FlashAttentionConfig composed_config(std::uint16_t batch, std::uint16_t sequence,
                                     std::uint16_t hidden, std::uint16_t heads,
                                     std::uint16_t query_block_rows, std::uint16_t key_block_rows,
                                     std::uint16_t tiles) {
  // Same data window as card_config, with heads and tiles chosen by the caller and a query length
  // of zero.
  return FlashAttentionConfig{.batch_size = batch,
                              .query_sequence_length = 0,
                              .sequence_length = sequence,
                              .hidden_size = hidden,
                              .attention_heads = heads,
                              .query_block_rows = query_block_rows,
                              .key_block_rows = key_block_rows,
                              .tile_count = tiles,
                              .data_base = 0xA0000,
                              .data_limit = 0xE8000};
}

// Allocation validation, exchange lowering and per-tile programs on the card.
void composed_schedule_lowers(const Schedule& schedule) {
  CHECK_OK(validate_allocations(schedule));
  const auto topology = exchange::Topology::vantor();
  // Runs exchange lowering on its own before building per-tile programs, then replays memory.
  CHECK_OK(lower_exchanges(schedule, topology));
  const auto programs = CHECK_OK(lower_tile_programs(schedule, topology));
  CHECK_EQ(programs.size(), std::size_t{schedule.tile_count});
  CHECK_OK(verify_memory(schedule));
}

// Sorted by first row, the shards cover [0, total) without gap or overlap.
bool rows_tiled(std::vector<rowwise::RowShardPlacement> shards, std::uint32_t total) {
  // The shards are taken by value, so sorting does not reorder the caller's vector.
  std::ranges::sort(shards, {}, &rowwise::RowShardPlacement::row_start);
  std::uint32_t next = 0;
  for (const auto& shard : shards) {
    if (shard.row_start != next) return false;
    next += shard.rows;
  }
  return next == total;
}

MIREL_CHECK(row_sharded_qkv_composes_into_static_attention_programs) {
  // Three shards of 6, 6 and 5 rows make 17 rows of 88 columns, passed as query, key and value
  // alike.
  auto [shards, schedule] = sharded_parent(32, {6, 6, 5}, 88, 0x90000);
  const auto plan = CHECK_OK(attention::append_flash_attention_from_a16_qkv(
      schedule, shards, shards, shards, composed_config(1, 17, 88, 4, 0, 0, 32)));
  CHECK_TRUE(plan.tasks.size() <= 32);
  CHECK_EQ(plan.tasks.size(), 12u);
  const HeadRows rows = head_rows(plan);
  CHECK_TRUE(all_rows_equal(rows.queries, 4, 17));
  // Some key block of more than one shard's rows is packed by one command per source shard.
  const auto key_packs = commands_named(schedule, "attention_pack_key_f16");
  bool assembled = false;
  for (const auto& block : plan.key_values) {
    const auto pieces = std::ranges::count_if(key_packs, [&](const KernelCommand* command) {
      return command->output == block.key_tensor;
    });
    // No shard holds more than 6 rows, so a key block of more than 6 rows must draw on at least
    // two shards.
    assembled = assembled || (block.key_rows > 6 && pieces > 1);
  }
  CHECK_TRUE(assembled);
  CHECK_TRUE(!commands_named(schedule, "attention_pack_query_f16").empty());
  const auto gathered = CHECK_OK(
      attention::append_flash_attention_to_a16_row_shards(schedule, plan, 0xC0000, 0xE8000));
  for (const auto& shard : gathered) CHECK_EQ(shard.columns, 88);
  CHECK_TRUE(rows_tiled(gathered, 17));
  composed_schedule_lowers(schedule);
}

MIREL_CHECK(composed_attention_preserves_flattened_batch_row_order) {
  // Six shards of 8 rows hold 48 rows: 2 batches of 24 flattened in batch order.
  auto [shards, schedule] = sharded_parent(64, {8, 8, 8, 8, 8, 8}, 64, 0x90000);
  const auto plan = CHECK_OK(attention::append_flash_attention_from_a16_qkv(
      schedule, shards, shards, shards, composed_config(2, 24, 64, 4, 8, 8, 64)));
  std::set<std::uint16_t> batches;
  for (const auto& task : plan.tasks) batches.insert(task.batch);
  CHECK_EQ(batches, (std::set<std::uint16_t>{0, 1}));
  // Every query block is read from the flattened rows batch x 24 + first row.
  for (const auto* command : commands_named(schedule, "attention_pack_query_f16")) {
    const auto task =
        std::ranges::find(plan.tasks, command->output, &attention::AttentionTaskPlacement::query);
    CHECK_TRUE(task != plan.tasks.end());
    CHECK_EQ(command->metadata.at("row_start"),
             std::to_string(task->batch * 24 + task->query_row_start));
  }
  const auto gathered = CHECK_OK(
      attention::append_flash_attention_to_a16_row_shards(schedule, plan, 0xC0000, 0xE8000));
  CHECK_EQ(gathered.size(), 6u);
  for (std::size_t index = 0; index < gathered.size(); ++index) {
    // Output shard i starts at row 8 × i, matching the input shard layout.
    CHECK_EQ(gathered[index].row_start, 8 * index);
  }
  CHECK_TRUE(rows_tiled(gathered, 48));
  composed_schedule_lowers(schedule);
}

MIREL_CHECK(attention_relocation_respects_live_allocations_in_every_arena) {
  // A live shard at the bottom of the ordinary arena and the interleaved region as a second one.
  {
    // One 8 × 64 shard sits at 0x6C000 on tile 0, which is the very bottom of the data window.
    auto [shards, schedule] = sharded_parent(16, {8}, 64, 0x6C000);
    FlashAttentionConfig config = composed_config(1, 8, 64, 1, 8, 8, 16);
    config.data_base = 0x6C000;
    config.data_limit = 0x88000;
    const std::vector<MemoryArena> arenas = {MemoryArena::low(0x6C000, 0x80000),
                                             MemoryArena::low(0x80000, 0x88000)};
    const auto plan = CHECK_OK(attention::append_flash_attention_from_a16_qkv_in_arenas(
        schedule, shards, shards, shards, config, arenas));
    for (const auto& task : plan.tasks) {
      CHECK_TRUE(task.scores_address >= MIREL21_INTERLEAVED_MEMORY_BASE);
      // The query on tile 0 must start past the shard's 8 × 64 × 2 = 1024 bytes.
      if (task.tile == 0) CHECK_TRUE(task.query_address >= 0x6C000u + 8 * 64 * 2);
    }
    composed_schedule_lowers(schedule);
  }
  // Parent storage in interleaved memory, outside the given arena: the scores avoid it.
  {
    // A 4096-byte home allocation on tile 0 occupies the start of the interleaved region, so the
    // shard built after it gets TensorId 1.
    const Allocation resident{
        TensorId{0},           0, MIREL21_INTERLEAVED_MEMORY_BASE, 4096, 0, LIVE_FOREVER,
        AllocationKind::home()};
    auto [shards, schedule] = sharded_parent(16, {8}, 64, 0x90000, {resident});
    const auto plan = CHECK_OK(attention::append_flash_attention_from_a16_qkv(
        schedule, shards, shards, shards, composed_config(1, 8, 64, 1, 8, 8, 16)));
    CHECK_EQ(plan.tasks[0].tile, 0);
    CHECK_TRUE(plan.tasks[0].scores_address >= MIREL21_INTERLEAVED_MEMORY_BASE + 4096);
    composed_schedule_lowers(schedule);
  }
}

MIREL_CHECK(attention_output_gather_splits_shards_across_exchange_passes) {
  // Two shards of 24 rows × 1152 columns, each 55296 bytes, on a full card of 1472 tiles.
  auto [shards, schedule] = sharded_parent(1472, {24, 24}, 1152, 0x90000);
  const auto plan = CHECK_OK(attention::append_flash_attention_from_a16_qkv(
      schedule, shards, shards, shards, composed_config(1, 48, 1152, 16, 24, 0, 1472)));
  const std::size_t first_gather = schedule.phases.size();
  const auto gathered = CHECK_OK(
      attention::append_flash_attention_to_a16_row_shards(schedule, plan, 0xC0000, 0xE8000));
  CHECK_EQ(gathered.size(), 2u);
  for (const auto& shard : gathered) {
    // Every destination is larger than the exchange window.
    CHECK_TRUE(std::uint32_t{shard.rows} * shard.columns * 2 > EXCHANGE_WINDOW_BYTES);
  }
  std::size_t unpack_phases = 0;
  // Only phases appended by the gather are counted. At least two of them must unpack, showing the
  // output arrived over more than one exchange pass.
  for (std::size_t phase = first_gather; phase < schedule.phases.size(); ++phase) {
    const auto* compute = schedule.phases[phase].compute();
    if (compute == nullptr) continue;
    const bool unpacks = std::ranges::any_of(compute->commands, [](const KernelCommand& command) {
      return command.specialization.operation == "attention_unpack_head_f16";
    });
    unpack_phases += unpacks ? 1u : 0u;
  }
  CHECK_TRUE(unpack_phases >= 2);
  for (const auto& allocation : schedule.allocations) {
    if (allocation.kind.is_exchange_staging()) {
      // Staging allocations from the gather must also end inside the exchange window.
      CHECK_TRUE(std::uint64_t{allocation.address} + allocation.size <=
                 EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES);
    }
  }
  composed_schedule_lowers(schedule);
}

}  // namespace

Catalogue attention_checks() {
  // Registers each check under the attention::tests:: prefix, in the order listed.
  return {
      MIREL_CHECK_ENTRY("attention::tests::",
                        attention_plan_shards_queries_and_bounds_exchange_blocks),
      MIREL_CHECK_ENTRY("attention::tests::", automatic_query_blocking_never_oversubscribes_tiles),
      MIREL_CHECK_ENTRY("attention::tests::", long_sequence_splits_large_key_value_transfers),
      MIREL_CHECK_ENTRY("attention::tests::", short_queries_attend_to_a_long_key_value_sequence),
      MIREL_CHECK_ENTRY("attention::tests::",
                        uneven_partitions_select_specializations_from_planned_shapes),
      MIREL_CHECK_ENTRY("attention::tests::",
                        row_sharded_qkv_composes_into_static_attention_programs),
      MIREL_CHECK_ENTRY("attention::tests::",
                        composed_attention_preserves_flattened_batch_row_order),
      MIREL_CHECK_ENTRY("attention::tests::",
                        attention_relocation_respects_live_allocations_in_every_arena),
      MIREL_CHECK_ENTRY("attention::tests::",
                        attention_output_gather_splits_shards_across_exchange_passes),
  };
}

}  // namespace mirel::check
