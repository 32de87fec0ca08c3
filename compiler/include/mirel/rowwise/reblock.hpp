#pragma once

// Row reblocking: turns distributed FP16 pieces of a matrix (A16 row shards or C16 GEMM output
// blocks) into a balanced grid of complete A16 row shards, one per tile on tiles 0, 1, 2, ...
// Each pass of (exchange, compute) phases moves as many source fragments as fit into every
// destination tile's exchange window; one reblock command per fragment copies its rows into the
// right rows and panels of the destination shard.

#include <cstdint>
#include <span>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/ids.hpp"
#include "mirel/rowwise/row_shards.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel::rowwise {

// The largest row count or row offset a reblock argument word can hold, exclusive.
inline constexpr std::uint32_t REBLOCK_ROW_LIMIT = 1024;

// Packs two row values into one kernel argument word: first + second x 1024. Fails with Graph
// "row reblocking supports per-shard dimensions and offsets below 1024" when either value is
// 1024 or more.
Result<std::uint32_t> pack_reblock_row_pair(std::uint32_t first, std::uint32_t second);

}  // namespace mirel::rowwise
