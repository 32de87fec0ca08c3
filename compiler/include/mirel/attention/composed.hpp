#pragma once

// Flash attention inside a larger schedule: fed from row-sharded FP16 query, key and value
// matrices (A16 row shards, heads side by side in the columns), and its per-task outputs gathered
// back into A16 row shards of the whole hidden width.
//
// Feeding: the attention is planned as a child schedule, its storage is moved into free SRAM of
// the parent's arenas and its tensors are renumbered after the parent's; then three pack phase
// pairs (query, key, value) move head-wide column panels of the source shards to the tiles that
// need them and write the attention's query, key and value blocks; the attention's own phases
// follow.
//
// Gathering: one destination row shard per query row block of a sequence (all heads), on tiles
// 0, 1, 2, ...; the head blocks are sent in as many exchange passes as the staging window needs
// and unpacked into their column position.
//
// Arenas given to these operations must stay clear of the exchange staging window, where every
// received payload lands.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mirel/attention/attention.hpp"
#include "mirel/error.hpp"
#include "mirel/rowwise/row_shards.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel::attention {

// Which attention operand a pack phase writes.
enum class AttentionPackKind { Query, Key, Value };

std::string to_string(AttentionPackKind kind);
std::string debug_string(AttentionPackKind kind);

// `append_flash_attention_from_a16_qkv_in_arenas` with the single Low arena
// [config.data_base, config.data_limit).
Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> query,
    std::span<const rowwise::RowShardPlacement> key,
    std::span<const rowwise::RowShardPlacement> value, const FlashAttentionConfig& config);

// Appends the attention of `config` fed from the row shards of Q, K and V (rows in flattened
// batch order: batch x sequence length + position; every shard `hidden_size` columns wide and
// stored over whole 16-column panels). Returns the plan with its final tensor numbers and
// addresses; its own schedule has been emptied into `schedule`. The configuration's tile count
// must equal the schedule's, no arena may end past the data limit or meet the exchange staging
// window (`require_storage_arenas`), and every shard must lie in a home of its tensor live
// through the pack phases (`require_input_storage`'s Graph error otherwise). Bytes staged in the
// exchange window, and the attention's storage once appended, must miss the storage live on
// their tile in their phases (a Memory error naming the tile, the range and the tensor there).
// On error `schedule` is unchanged.
Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> query,
    std::span<const rowwise::RowShardPlacement> key,
    std::span<const rowwise::RowShardPlacement> value, const FlashAttentionConfig& config,
    std::span<const MemoryArena> arenas);

// Appends one exchange phase moving the head-wide panels of the source shards to the tiles of
// the plan's `kind` operand blocks, and one compute phase of pack commands writing them.
// `next_tensor` is the first free tensor number and advances by one per source alias created.
// Panels staged in the exchange window while other storage of their tile lives there are a
// Memory error "attention input staging ... overlaps live tensor ..."; on error `schedule` is
// unchanged.
Result<void> append_attention_pack_phase(Schedule& schedule, std::size_t& next_tensor,
                                         std::span<const rowwise::RowShardPlacement> source,
                                         const FlashAttentionPlan& plan, AttentionPackKind kind);

// Moves every home address of the plan into free SRAM of `parent`: score blocks into the
// interleaved region first, then the given arenas; everything else into the given arenas, the
// largest regions first. Space is free when no parent allocation uses it from the parent's
// current phase count on. Clears the plan's peak map. Arenas past the data limit or meeting the
// exchange window are rejected with `require_storage_arenas`'s Graph errors.
Result<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                         std::span<const MemoryArena> arenas);

// Adds `base` to every tensor number of the plan. On error the plan is unchanged.
Result<void> remap_attention_tensors(FlashAttentionPlan& plan, std::size_t base);

// `append_flash_attention_to_a16_row_shards_in_arenas` with the single Low arena
// [data_base, data_limit).
Result<std::vector<rowwise::RowShardPlacement>> append_flash_attention_to_a16_row_shards(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base,
    std::uint32_t data_limit);

// Gathers the task outputs of an appended attention into one A16 row shard per query row block
// (group g on tile g, rows in flattened batch order, `hidden_size` columns), live from the first
// gather compute phase with an open end. The task outputs stay live until the last gather phase
// has read them, and no destination is placed over one. Returns the shards in group order.
// Arenas past the data limit or meeting the exchange window are rejected with
// `require_storage_arenas`'s Graph errors. Heads staged in the exchange window while other
// storage of their tile lives there, or storage that holds an output's bytes in a phase its
// lifetime gains, is a Memory error naming the tile, the ranges and the tensors; on error
// `schedule` is unchanged.
Result<std::vector<rowwise::RowShardPlacement>> append_flash_attention_to_a16_row_shards_in_arenas(
    Schedule& schedule, const FlashAttentionPlan& plan, std::span<const MemoryArena> arenas);

}  // namespace mirel::attention
