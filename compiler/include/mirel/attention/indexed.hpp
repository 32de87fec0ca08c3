#pragma once

// Forms of the attention compositions that read the schedule's live storage from an index the
// caller keeps, for a caller that appends many planners' work to one schedule.

#include <span>
#include <vector>

#include "mirel/append/live.hpp"
#include "mirel/attention/composed.hpp"
#include "mirel/error.hpp"
#include "mirel/rowwise/row_shards.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel::attention::detail {

// Where the attention's relocation puts the task outputs, which outlive the rest of its storage
// until the gather has read them.
enum class OutputPlacement {
  // Among the rest of the storage, largest region first, each from the bottom of the arenas.
  WithScratch,
  // At the top of the arenas, before the rest: the storage the attention frees when it ends is
  // then not split by an output, and a tile's gathered row shard, which can be many times the
  // size of an output, finds one free range for it.
  Top,
};

// The attention compositions, reading the schedule's live storage from `live_index` (the whole
// list when null).
Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> query,
    std::span<const rowwise::RowShardPlacement> key,
    std::span<const rowwise::RowShardPlacement> value, const FlashAttentionConfig& config,
    std::span<const MemoryArena> arenas, const append::LiveIndex* live_index,
    OutputPlacement outputs = OutputPlacement::WithScratch);

// Which tile the gather stores a query row block's row shard on.
enum class DestinationTiles {
  // Block i of the gathered row shards on tile i, which holds its first head's output.
  BlockTile,
  // Block i on tile i where it fits; otherwise on the first tile that holds another of its heads'
  // outputs and has the room, else on the first tile with the room. Never on a tile another block
  // uses or is first given.
  FirstThatFits,
};

// The gather's index must be as the attention of `plan` found it: the plan's outputs were
// appended after its last update.
Result<std::vector<rowwise::RowShardPlacement>> append_flash_attention_to_a16_row_shards_in_arenas(
    Schedule& schedule, const FlashAttentionPlan& plan, std::span<const MemoryArena> arenas,
    const append::LiveIndex* live_index, DestinationTiles tiles = DestinationTiles::BlockTile);

}  // namespace mirel::attention::detail
