/*
 * Tests the blocked FP16 GEMM builders that take their left operand as A16 pieces already resident
 * in a parent schedule, given either as row shards or as distributed blocks. The inputs helper
 * packs the pieces into home allocations of a parent Schedule. Each test then appends the GEMM
 * under a fixed memory policy or arenas and inspects the added exchange phases, placement
 * commands, views and staging transfers. Rejection tables require every error to leave the parent
 * unchanged, and pack_a16_reblock_count is pinned separately at the limits of its word.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gemm_test_support.hpp"
#include "mirel/gemm_a16.hpp"
#include "mirel/memory.hpp"
#include "mirel/rowwise/row_shards.hpp"

namespace mirel {
namespace {

using gemm_test::gemm_config;

// This is the data range for fixed_policy and the arena forms. The pieces packed by inputs start
// lower, at PIECE_BASE.
constexpr std::uint32_t DATA_BASE = 0xA0000;
constexpr std::uint32_t DATA_LIMIT = 0xE8000;
// Source pieces live below the GEMM's data range.
constexpr std::uint32_t PIECE_BASE = 0x60000;

// One distributed A16 piece of the left matrix; a row shard ignores the column start.
struct Piece {
  std::uint16_t tile = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  std::uint16_t column_start = 0;
};

// A parent whose resident Home allocations hold the pieces (piece i is tensor i), packed per
// tile from PIECE_BASE.
struct Inputs {
  Schedule parent;
  // shards[i] and blocks[i] both describe parent allocation i, so an adjust must edit them
  // together, as the 32-bit overflow case does.
  std::vector<rowwise::RowShardPlacement> shards;
  std::vector<BlockPlacement> blocks;
};

// Packs each piece onto its tile at the next free address from PIECE_BASE and records it three
// ways: as a home allocation of tensor i live from phase 0 forever, as a row shard, and as a block
// placement. Either builder can therefore be fed from the same parent.
Inputs inputs(std::uint16_t tiles, const std::vector<Piece>& pieces) {
  Inputs in;
  in.parent.tile_count = tiles;
  std::vector<std::uint32_t> cursor(tiles, PIECE_BASE);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& piece = pieces[i];
    // An out-of-range tile borrows tile 0's cursor for its address, while the shard and block
    // still carry the bad tile. The rejection case can then reach the builder without indexing
    // past the cursor vector.
    const std::uint16_t tile = piece.tile < tiles ? piece.tile : 0;
    const std::uint32_t address = cursor[tile];
    // Each element takes two bytes, so 15 rows of 64 columns take 1920 bytes and the next piece on
    // that tile starts 1920 bytes later.
    const std::uint32_t size = std::uint32_t{piece.rows} * piece.columns * 2;
    cursor[tile] += size;
    in.parent.allocations.push_back(
        Allocation{TensorId{i}, tile, address, size, 0, LIVE_FOREVER, AllocationKind::home()});
    in.shards.push_back(
        {piece.tile, piece.row_start, piece.rows, piece.columns, TensorId{i}, address});
    in.blocks.push_back({TensorId{i}, piece.tile, address, 0, 0, piece.row_start, piece.rows,
                         piece.column_start, piece.columns});
  }
  return in;
}

// No rotation, so left block (r, k) of a single column block lies on tile r.
MemoryPolicy fixed_policy() {
  // Uses a contiguous policy over DATA_BASE..DATA_LIMIT. Fixed assignment keeps each block row on
  // the tile the placement tests expect.
  MemoryPolicy policy = MemoryPolicy::contiguous(DATA_BASE, DATA_LIMIT);
  policy.resident_tile_assignment = ResidentTileAssignment::Fixed;
  return policy;
}

// After a failed expectation this returns a static empty phase. The caller then reads an empty
// command list instead of dereferencing null, and the failure names the phase.
const Phase::Compute& compute(const Schedule& schedule, std::size_t phase) {
  const auto* found = schedule.phases.at(phase).compute();
  EXPECT_NE(found, nullptr) << "phase " << phase;
  static const Phase::Compute none;
  return found != nullptr ? *found : none;
}

// Uses the same fallback for exchange phases, giving an empty transfer list on a mismatch.
const Phase::Exchange& exchange_of(const Schedule& schedule, std::size_t phase) {
  const auto* found = schedule.phases.at(phase).exchange();
  EXPECT_NE(found, nullptr) << "phase " << phase;
  static const Phase::Exchange none;
  return found != nullptr ? *found : none;
}

// Returns the first allocation of the tensor in schedule order, or null if there is none.
const Allocation* allocation_of(const Schedule& schedule, TensorId tensor) {
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tensor == tensor) return &allocation;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// pack_a16_reblock_count

TEST(PackA16ReblockCount, PacksRowsScaleAndColumnGroups) {
  struct Row {
    std::uint32_t copy_rows;
    std::uint16_t columns;
    std::optional<std::int8_t> scale;
    std::uint32_t word;
  };
  const std::vector<Row> rows = {
      {17, 128, std::nullopt, 0x80011},  {17, 128, std::int8_t{-4}, 0x4F011},
      {1023, 16, std::nullopt, 0x103FF}, {1, 32, std::int8_t{-32}, 0x18001},
      {1, 32, std::int8_t{31}, 0x17C01}, {0, 4080, std::nullopt, 0xFF0000},
  };
  for (const Row& row : rows) {
    // The accepted words sit at each limit the rejection table enforces: 1023 copy rows, scales of
    // -32 and 31, and zero copy rows with 4080 columns.
    const auto word = pack_a16_reblock_count(row.copy_rows, row.columns, row.scale);
    ASSERT_TRUE(word.has_value()) << debug_string(word.error());
    EXPECT_EQ(*word, row.word) << row.copy_rows << " " << row.columns;
  }
}

TEST(PackA16ReblockCount, RejectsWhatTheWordCannotCarry) {
  struct Row {
    std::uint32_t copy_rows;
    std::uint16_t columns;
    std::optional<std::int8_t> scale;
    std::string message;
  };
  // Columns must divide by 16, or by 32 once a scale is given, so 80 fails only with a scale. Zero
  // columns fail either way, and scales must fit in -32..31.
  const std::vector<Row> rows = {
      {1024, 16, std::nullopt, "row reblocking supports copy counts below 1024"},
      {17, 80, std::int8_t{-4}, "A16 reblocking requires columns divisible by 32"},
      {17, 0, std::nullopt, "A16 reblocking requires columns divisible by 16"},
      {17, 24, std::nullopt, "A16 reblocking requires columns divisible by 16"},
      {17, 0, std::int8_t{0}, "A16 reblocking requires columns divisible by 32"},
      {1, 32, std::int8_t{32}, "A16 reblocking input scale 32 is outside the signed six-bit range"},
      {1, 32, std::int8_t{-33},
       "A16 reblocking input scale -33 is outside the signed six-bit range"},
  };
  for (const Row& row : rows) {
    // The exact error text is compared in full, so any change to a message breaks this test.
    EXPECT_EQ(pack_a16_reblock_count(row.copy_rows, row.columns, row.scale),
              std::unexpected(CompileError::graph(row.message)))
        << row.message;
  }
}

// ---------------------------------------------------------------------------------------------
// Rejected inputs: every error comes before the parent changes.

struct Rejection {
  std::string name;
  BlockedGemmConfig config;
  std::uint16_t tiles;
  std::vector<Piece> pieces;
  CompileError error;
  // Arenas for the arena form; otherwise the fixed policy.
  std::vector<MemoryArena> arenas = {};
  // Adjusts the inputs after they are built.
  void (*adjust)(Inputs&) = nullptr;
};

// Builds 30 rows over an inner dimension of 64. The messages below treat its left operand as the
// row blocks 0..15 and 15..30.
BlockedGemmConfig rows30(GemmDataType type = GemmDataType::f16()) {
  return gemm_config(30, 64, 64, 64, 64, 16, 4, type);
}

// These cases are ones whose errors both builders report with the same text. Each test adds the
// cases whose messages differ.
std::vector<Rejection> shared_rejections() {
  std::vector<Rejection> rows;
  // Tile 4 equals the tile count of 4, so it is one past the last valid tile.
  rows.push_back({"tile off the GEMM",
                  rows30(),
                  4,
                  {{0, 0, 15, 64}, {4, 15, 15, 64}},
                  CompileError::graph("A16 input tile 4 is not below the tile count 4")});
  // The second piece's 15 + 20 rows end at 35, past the GEMM's 30 rows.
  rows.push_back({"rows beyond the matrix",
                  rows30(),
                  4,
                  {{0, 0, 15, 64}, {1, 15, 20, 64}},
                  CompileError::graph("A16 input rows 15..35 lie outside the GEMM's 30 rows")});
  // The FP8 type's -40 lies below the six-bit floor of -32 that pack_a16_reblock_count enforces.
  rows.push_back(
      {"input scale beyond six bits",
       rows30(GemmDataType::f8_f143(-40, 10)),
       4,
       {{0, 0, 15, 64}, {1, 15, 15, 64}},
       CompileError::graph("A16 reblocking input scale -40 is outside the signed six-bit range")});
  rows.push_back({"piece beyond 32-bit SRAM",
                  rows30(),
                  4,
                  {{0, 0, 15, 64}, {1, 15, 15, 64}},
                  CompileError::memory("A16 input address overflow"),
                  {},
                  [](Inputs& in) {
                    // 0xFFFFFC00 is 1024 bytes below 2^32, so the piece's 1920 bytes run past the
                    // 32-bit address range.
                    in.shards[1].address = 0xFFFFFC00;
                    in.blocks[1].address = 0xFFFFFC00;
                  }});
  // The arena's top 0x1000 bytes, 0x50000..0x51000, fall inside the exchange window.
  rows.push_back(
      {"arena meeting the exchange window",
       rows30(),
       4,
       {{0, 0, 15, 64}, {1, 15, 15, 64}},
       CompileError::graph("A16 GEMM arena 0x4f000..0x51000 intersects the exchange window "
                           "0x50000..0x58000"),
       {MemoryArena::low(0x4F000, 0x51000)}});
  // A 48-row shard on tile 0 feeds the 16-row block on tile 1 with 48 x 32 x 15 + 16 x 32 bytes.
  rows.push_back({"fragment larger than one transfer",
                  gemm_config(64, 256, 32, 32, 256, 16, 4),
                  4,
                  {{0, 0, 48, 256}, {3, 48, 16, 256}},
                  CompileError::memory("row-shard fragment requires 23552 exchange bytes")});
  // The pieces swap tiles, so tile 0 must receive rows 0..15 from tile 1 into 1920 = 0x780 bytes
  // at 0x50000. The adjusted tensor 2 already occupies 0x50000..0x50040 on that tile.
  rows.push_back({"staging over live storage",
                  rows30(),
                  4,
                  {{1, 0, 15, 64}, {0, 15, 15, 64}},
                  CompileError::memory("A16 GEMM input staging 0x50000..0x50780 on tile 0 "
                                       "overlaps live tensor 2 at 0x50000..0x50040"),
                  {},
                  [](Inputs& in) {
                    in.parent.allocations.push_back(Allocation{
                        TensorId{2}, 0, 0x50000, 64, 0, LIVE_FOREVER, AllocationKind::home()});
                  }});
  return rows;
}

// Builds fresh inputs for each row, applies adjust and snapshots the parent. It then requires both
// the exact error and an unchanged parent, which catches a builder that appends part of its work
// before failing.
template <typename Append>
void expect_rejections(const std::vector<Rejection>& rows, Append append) {
  for (const Rejection& row : rows) {
    Inputs in = inputs(row.tiles, row.pieces);
    if (row.adjust != nullptr) row.adjust(in);
    const Schedule before = in.parent;
    // append returns the builder's result, so one helper serves both the shard and block forms.
    const auto result = append(in, row);
    if (result.has_value()) {
      ADD_FAILURE() << row.name << " was accepted";
    } else {
      EXPECT_EQ(result.error(), row.error) << row.name;
    }
    EXPECT_TRUE(in.parent == before) << row.name;
  }
}

TEST(A16InputGemm, RejectsBadInputsBeforeAppendingAnything) {
  std::vector<Rejection> rows = shared_rejections();
  // FP32 data is rejected, because the composition accepts only an FP16 GEMM.
  rows.push_back({"FP32 GEMM",
                  rows30(GemmDataType::f32()),
                  4,
                  {{0, 0, 15, 64}, {1, 15, 15, 64}},
                  CompileError::graph("A16 composition requires an FP16 GEMM")});
  // Every shard must carry the GEMM's full inner width of 64 columns, so 48 fails.
  rows.push_back({"narrower shard",
                  rows30(),
                  4,
                  {{0, 0, 15, 64}, {1, 15, 15, 48}},
                  CompileError::graph("A16 input columns do not all match 64")});
  // Only rows 0..15 are supplied, so the second row block has no source rows.
  rows.push_back({"uncovered rows",
                  rows30(),
                  4,
                  {{0, 0, 15, 64}},
                  CompileError::graph("GEMM row block 15..30 has only 0 A16 source rows")});
  // Rows 5..10 twice and 10..15 never: a sum of rows would see all 15.
  rows.push_back({"overlap hiding a gap",
                  rows30(),
                  4,
                  {{0, 0, 10, 64}, {1, 5, 5, 64}, {2, 15, 15, 64}},
                  CompileError::graph("GEMM row block 0..15 has only 10 A16 source rows")});
  // Rows 10..15 come from both shards. Every row is covered, yet the overlap is still rejected.
  rows.push_back({"overlapping shards",
                  rows30(),
                  4,
                  {{0, 0, 15, 64}, {1, 10, 20, 64}},
                  CompileError::graph("GEMM row block 0..15 has only 15 A16 source rows")});
  // Rows that list arenas go through the arena form; the rest use fixed_policy.
  expect_rejections(rows, [](Inputs& in, const Rejection& row) {
    if (!row.arenas.empty()) {
      return append_blocked_gemm_f16_with_a16_input_in_arenas(in.parent, in.shards, row.config,
                                                              row.arenas);
    }
    return append_blocked_gemm_f16_with_a16_input_with_memory_policy(in.parent, in.shards,
                                                                     row.config, fixed_policy());
  });
}

TEST(A16BlocksGemm, RejectsBadInputsBeforeAppendingAnything) {
  std::vector<Rejection> rows = shared_rejections();
  // The staging conflict message is shared; the exhaustion and coverage texts differ.
  rows.push_back({"FP32 GEMM",
                  rows30(GemmDataType::f32()),
                  4,
                  {{0, 0, 15, 64}, {1, 15, 15, 64}},
                  CompileError::graph("A16 block composition requires an FP16 GEMM")});
  // A third piece starting at column 64 reaches column 128, twice the inner dimension.
  rows.push_back({"columns beyond the matrix",
                  rows30(),
                  4,
                  {{0, 0, 15, 64}, {1, 15, 15, 64}, {2, 0, 30, 64, 64}},
                  CompileError::graph("A16 input columns 64..128 lie outside the GEMM's 64 "
                                      "inner columns")});
  // As with the shard builder, only rows 0..15 are given, so block (1, 0) has nothing.
  rows.push_back({"uncovered rows",
                  rows30(),
                  4,
                  {{0, 0, 15, 64}},
                  CompileError::graph("GEMM input block (1, 0) has only 0 source rows")});
  // Two 32-column pieces cover all 30 x 64 values, yet block (0, 0) counts none of them. Pieces
  // cut at other column boundaries therefore add no source rows to a block.
  rows.push_back({"blocks of another column split",
                  rows30(),
                  4,
                  {{0, 0, 30, 32}, {1, 0, 30, 32, 32}},
                  CompileError::graph("GEMM input block (0, 0) has only 0 source rows")});
  rows.push_back({"overlap hiding a gap",
                  rows30(),
                  4,
                  {{0, 0, 10, 64}, {1, 5, 5, 64}, {2, 15, 15, 64}},
                  CompileError::graph("GEMM input block (0, 0) has only 10 source rows")});
  expect_rejections(rows, [](Inputs& in, const Rejection& row) {
    if (!row.arenas.empty()) {
      return append_blocked_gemm_f16_with_a16_blocks_in_arenas(in.parent, in.blocks, row.config,
                                                               row.arenas);
    }
    return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(in.parent, in.blocks,
                                                                      row.config, fixed_policy());
  });
}

TEST(A16InputGemm, PlannerErrorsPassThroughUnchanged) {
  Inputs in = inputs(4, {{0, 0, 15, 64}, {1, 15, 15, 64}});
  const Schedule before = in.parent;
  // A default-constructed policy must fail. Only the failure is checked, not its text.
  MemoryPolicy empty;
  EXPECT_FALSE(append_blocked_gemm_f16_with_a16_input_with_memory_policy(in.parent, in.shards,
                                                                         rows30(), empty)
                   .has_value());
  // Rows 23 in row blocks of 16 leave 11-row shards.
  EXPECT_EQ(append_blocked_gemm_f16_with_a16_input_with_memory_policy(
                in.parent, in.shards, gemm_config(23, 64, 64, 64, 64, 16, 4), fixed_policy()),
            std::unexpected(CompileError::graph(
                "blocked GEMM requires at least 12 rows in every balanced row shard")));
  // Neither planner failure may touch the parent.
  EXPECT_EQ(in.parent, before);
}

// ---------------------------------------------------------------------------------------------
// Placement commands

// Left blocks (r, k) of rows30 with an inner dimension of 128: block row r on tile r.
BlockedGemmConfig rows30_wide(GemmDataType type = GemmDataType::f16()) {
  // An inner dimension of 128 in 64-column blocks gives each block row two left blocks.
  return gemm_config(30, 128, 64, 64, 64, 16, 4, type);
}

TEST(A16InputGemm, ExactShardsAreCopiedInPlaceOrAfterOneTransfer) {
  // Shard 0 lies on block row 0's tile; shard 1 must travel to tile 1.
  Inputs in = inputs(4, {{0, 0, 15, 128}, {0, 15, 15, 128}});
  const auto result = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      in.parent, in.shards, rows30_wide(), fixed_policy());
  ASSERT_TRUE(result.has_value()) << debug_string(result.error());
  const Schedule& s = in.parent;

  // 15 rows x 64 columns x 2 bytes per left block.
  const std::uint32_t bytes = 1920;
  // Tile 1 needs both 64-column blocks of shard 1, one transfer each. The two blocks already on
  // tile 0 need none.
  const auto& transfers = exchange_of(s, 0).transfers;
  ASSERT_EQ(transfers.size(), 2u);
  const auto& commands = compute(s, 1).commands;
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(compute(s, 1).op, OpId{1});
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const KernelCommand& command = commands[i];
    // Commands come block row by block row, then by 64-column block, so i = 3 is block (1, 1).
    const std::uint16_t block_row = static_cast<std::uint16_t>(i / 2);
    const std::uint16_t column_start = static_cast<std::uint16_t>(i % 2 * 64);
    EXPECT_EQ(command.tile, block_row);
    EXPECT_EQ(command.specialization.operation, SharedString("copy_u64"));
    EXPECT_EQ(command.arguments, (CommandArguments{240, 40, 0}));
    EXPECT_EQ(command.specialization.shape, (KernelShape{15, 64}));
    EXPECT_EQ(command.specialization.worker_count, 6);
    EXPECT_EQ(command.specialization.alignment, 8u);
    EXPECT_EQ(command.specialization.role, SharedString("row-sharded A16 GEMM input placement"));
    EXPECT_EQ(command.metadata, (Metadata{{"label", "place row-sharded GEMM input"},
                                          {"row_start", block_row * 15u},
                                          {"column_start", std::uint32_t{column_start}},
                                          {"copy_rows", 15u}}));
    ASSERT_EQ(command.inputs.size(), 2u);
    // Both inputs name the same view tensor.
    EXPECT_EQ(command.inputs[0], command.inputs[1]);
    // The view covers the block's two panels of the shard.
    const Allocation* view = allocation_of(s, command.inputs[0]);
    ASSERT_NE(view, nullptr);
    // Each view aliases its shard's home tensor on tile 0. A column_start of 64 moves the view 15
    // x 64 x 2 = 1920 bytes in, so each 64-column block of a shard sits in one contiguous run.
    EXPECT_EQ(view->kind, AllocationKind::home_alias(TensorId{block_row}));
    EXPECT_EQ(view->tile, 0);
    EXPECT_EQ(view->address, in.shards[block_row].address + 15u * column_start * 2);
    EXPECT_EQ(view->size, bytes);
    // The views span the exchange in phase 0 and the copy in phase 1.
    EXPECT_EQ(view->live_from, 0u);
    EXPECT_EQ(view->live_until, 2u);
    if (block_row == 1) {
      const Transfer& transfer = transfers[i - 2];
      // Staging packs block row 1's two transfers back to back: i = 2 at the window base, and i =
      // 3 at the base plus 1920.
      const auto staging = static_cast<std::uint32_t>(EXCHANGE_WINDOW_BASE + (i - 2) * bytes);
      EXPECT_EQ(transfer, (Transfer{0, 1, command.inputs[0], bytes, staging}));
    }
  }
  // The left blocks live from the placement's compute phase until the GEMM ends.
  for (const KernelCommand& command : commands) {
    for (const Allocation& allocation : s.allocations) {
      if (allocation.tensor != command.output) continue;
      EXPECT_TRUE(allocation.kind.is_home());
      EXPECT_EQ(allocation.live_from, 1u);
      EXPECT_EQ(allocation.live_until, s.phases.size());
    }
  }
  EXPECT_TRUE(test::is_sound(s));
}

TEST(A16InputGemm, ExactNativeFp8ShardsAreQuantised) {
  // Runs once for each builder, with identical pieces.
  for (const bool blocks : {false, true}) {
    // Both pieces sit on tile 1, so block row 0 must move. The block builder gets the same pieces
    // as whole-width blocks starting at column 0.
    Inputs in = inputs(4, {{1, 0, 15, 128}, {1, 15, 15, 128}});
    const auto type = GemmDataType::f8_f143(-4, -7);
    const auto result = blocks
                            ? append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
                                  in.parent,
                                  std::vector<BlockPlacement>{
                                      {TensorId{0}, 1, in.shards[0].address, 0, 0, 0, 15, 0, 128},
                                      {TensorId{1}, 1, in.shards[1].address, 0, 0, 15, 15, 0, 128}},
                                  gemm_config(30, 128, 64, 64, 128, 16, 4, type), fixed_policy())
                            : append_blocked_gemm_f16_with_a16_input_with_memory_policy(
                                  in.parent, in.shards,
                                  gemm_config(30, 128, 64, 64, 128, 16, 4, type), fixed_policy());
    ASSERT_TRUE(result.has_value()) << debug_string(result.error());
    const auto& commands = compute(in.parent, 1).commands;
    ASSERT_EQ(commands.size(), 2u);
    for (const KernelCommand& command : commands) {
      EXPECT_EQ(command.specialization.operation, SharedString("quantize_a16_to_a32_f143"));
      // There are two commands, one per block row, and each quantises all 15 x 128 values with
      // 16-byte alignment instead of copy_u64's 8.
      EXPECT_EQ(command.arguments, (CommandArguments{15, 128, 252}));
      EXPECT_EQ(command.specialization.shape, (KernelShape{15, 128}));
      EXPECT_EQ(command.specialization.alignment, 16u);
      // The role and label show which builder produced the placement.
      EXPECT_EQ(command.specialization.role,
                blocks ? SharedString("distributed A16 to native FP8 GEMM input placement")
                       : SharedString("row-sharded A16 to native FP8 GEMM input placement"));
      EXPECT_EQ(command.metadata.at("label"),
                blocks ? "place distributed GEMM input" : "place row-sharded GEMM input");
    }
    EXPECT_TRUE(test::is_sound(in.parent));
  }
}

TEST(A16InputGemm, MismatchedShardsAreReblockedRowByRow) {
  // Shard 0 holds rows 0..10 on tile 0, shard 1 rows 10..30 on tile 1; block rows are 0..15 on
  // tile 0 and 15..30 on tile 1.
  Inputs in = inputs(4, {{0, 0, 10, 128}, {1, 10, 20, 128}});
  const auto result = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      in.parent, in.shards, rows30_wide(), fixed_policy());
  ASSERT_TRUE(result.has_value()) << debug_string(result.error());
  const Schedule& s = in.parent;
  const auto& commands = compute(s, 1).commands;
  struct Expected {
    std::uint16_t tile;
    std::size_t shard;
    std::uint32_t view_offset;
    std::uint32_t view_bytes;
    CommandArguments arguments;
    KernelShape shape;
  };
  // Per block (0, 0), (0, 1), (1, 0), (1, 1): its fragments in shard order.
  const std::vector<Expected> expected = {
      {0, 0, 0, 10 * 32 * 4, {10 + 15 * 1024, 0, 0x4000A}, {10, 15, 10}},
      {0, 1, 0, 20 * 32 * 3 + 5 * 32, {20 + 15 * 1024, 10 * 1024, 0x40005}, {20, 15, 5}},
      {0, 0, 10 * 64 * 2, 10 * 32 * 4, {10 + 15 * 1024, 0, 0x4000A}, {10, 15, 10}},
      {0, 1, 20 * 64 * 2, 20 * 32 * 3 + 5 * 32, {20 + 15 * 1024, 10 * 1024, 0x40005}, {20, 15, 5}},
      {1, 1, 5 * 32, 20 * 32 * 3 + 15 * 32, {20 + 15 * 1024, 0, 0x4000F}, {20, 15, 15}},
      {1,
       1,
       20 * 64 * 2 + 5 * 32,
       20 * 32 * 3 + 15 * 32,
       {20 + 15 * 1024, 0, 0x4000F},
       {20, 15, 15}},
  };
  // Block (0, 0) takes shard 0's 10 rows and then shard 1's first 5, which land at destination row
  // 10 because arguments[1] is 10 x 1024. Block row 1 takes 15 rows of shard 1, already on tile 1.
  ASSERT_EQ(commands.size(), expected.size());
  std::size_t transfers = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const KernelCommand& command = commands[i];
    EXPECT_EQ(command.tile, expected[i].tile) << i;
    EXPECT_EQ(command.specialization.operation, SharedString("reblock_f16_a16_to_a16")) << i;
    EXPECT_EQ(command.arguments, expected[i].arguments) << i;
    EXPECT_EQ(command.specialization.shape, expected[i].shape) << i;
    // copy_rows in the metadata equals the shape's third value, for example 5 for shard 1's
    // fragment in block row 0.
    EXPECT_EQ(command.metadata.at("copy_rows"), std::to_string(expected[i].shape[2])) << i;
    const Allocation* view = allocation_of(s, command.inputs[0]);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->address, in.shards[expected[i].shard].address + expected[i].view_offset) << i;
    EXPECT_EQ(view->size, expected[i].view_bytes) << i;
    // Only fragments whose shard lies on another tile need a transfer; here that is shard 1's two
    // fragments bound for tile 0.
    if (in.shards[expected[i].shard].tile != command.tile) ++transfers;
  }
  EXPECT_EQ(exchange_of(s, 0).transfers.size(), transfers);
  EXPECT_TRUE(test::is_sound(s));
}

TEST(A16InputGemm, RowShardsFeedInInputOrderAndBlocksInRowOrder) {
  // The same two pieces listed in reverse row order.
  for (const bool blocks : {false, true}) {
    Inputs in = inputs(4, {{1, 10, 20, 64}, {0, 0, 10, 64}});
    const auto result = blocks ? append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
                                     in.parent, in.blocks, rows30(), fixed_policy())
                               : append_blocked_gemm_f16_with_a16_input_with_memory_policy(
                                     in.parent, in.shards, rows30(), fixed_policy());
    ASSERT_TRUE(result.has_value()) << debug_string(result.error());
    const auto& commands = compute(in.parent, 1).commands;
    // Block row 0 takes fragments from both pieces, while block row 1 takes only from the 20-row
    // piece, giving three commands.
    ASSERT_EQ(commands.size(), 3u);
    // Destination row offsets of block row 0's two fragments.
    const std::vector<std::uint32_t> offsets = {commands[0].arguments[1] / 1024,
                                                commands[1].arguments[1] / 1024};
    // The shard builder keeps the listed order, so rows 10..15 come first, at offset 10. The block
    // builder emits fragments by row start instead.
    EXPECT_EQ(offsets,
              blocks ? (std::vector<std::uint32_t>{0, 10}) : (std::vector<std::uint32_t>{10, 0}));
    EXPECT_TRUE(test::is_sound(in.parent));
  }
}

TEST(A16InputGemm, AppendsAfterTheParentsPhasesAndNumbersViewsAboveTheGemm) {
  Inputs in = inputs(4, {{2, 0, 15, 64}, {3, 15, 15, 64}});
  // Two phases already exist, so the GEMM's first exchange lands at phase 2 and its placement
  // compute at phase 3, with op 3.
  in.parent.phases = {Phase{Phase::Exchange{}}, Phase{Phase::Compute{OpId{1}, {}}}};
  const auto result = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      in.parent, in.shards, rows30(), fixed_policy());
  ASSERT_TRUE(result.has_value()) << debug_string(result.error());
  const Schedule& s = in.parent;
  ASSERT_TRUE(s.phases[2].is_exchange());
  EXPECT_EQ(compute(s, 3).op, OpId{3});
  std::size_t largest_gemm_tensor = 0;
  // Finds the largest tensor id among the GEMM's output blocks.
  for (const BlockPlacement& block : result->output) {
    largest_gemm_tensor = std::max(largest_gemm_tensor, block.tensor.value);
  }
  for (const KernelCommand& command : compute(s, 3).commands) {
    const Allocation* view = allocation_of(s, command.inputs[0]);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->live_from, 2u);
    EXPECT_EQ(view->live_until, 4u);
    // View tensor ids must start above every GEMM output id.
    EXPECT_GT(command.inputs[0].value, largest_gemm_tensor);
    for (const Allocation& allocation : s.allocations) {
      if (allocation.tensor == command.output) {
        EXPECT_EQ(allocation.live_from, 3u);
      }
    }
  }
  // Later phases of the GEMM keep numbering compute phases by index.
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    if (const auto* phase = s.phases[p].compute()) {
      EXPECT_EQ(phase->op, OpId{p});
    }
  }
  EXPECT_TRUE(test::is_sound(s));
}

TEST(A16InputGemm, StagingBeyondOneWindowTakesSeveralPasses) {
  // Four 16384-byte fragments reach tile 1; the window holds two at a time.
  Inputs in = inputs(2, {{0, 0, 64, 256}, {0, 64, 64, 256}, {0, 128, 64, 256}, {0, 192, 64, 256}});
  // Each remote fragment is 16384 bytes. The window, 0x50000..0x58000 in the arena rejection
  // above, has room for two at once.
  const auto config = gemm_config(256, 256, 64, 64, 128, 64, 2);
  const auto result = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      in.parent, in.shards, config, fixed_policy());
  ASSERT_TRUE(result.has_value()) << debug_string(result.error());
  const Schedule& s = in.parent;
  // Passes alternate exchange and compute, with exchanges at phases 0 and 2. Each pass reuses the
  // window from its base.
  for (const std::size_t exchange : {0u, 2u}) {
    const auto& transfers = exchange_of(s, exchange).transfers;
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].staging_address, EXCHANGE_WINDOW_BASE);
    EXPECT_EQ(transfers[1].staging_address, EXCHANGE_WINDOW_BASE + 16384);
    for (const Transfer& transfer : transfers) {
      EXPECT_EQ(transfer.bytes, 16384u);
      EXPECT_EQ(transfer.destination_tile, 1);
      const Allocation* view = allocation_of(s, transfer.tensor);
      ASSERT_NE(view, nullptr);
      // Each view lives from its exchange until two phases later, which covers the compute that
      // reads it.
      EXPECT_EQ(view->live_from, exchange);
      EXPECT_EQ(view->live_until, exchange + 2);
    }
  }
  // Tile 0's local blocks go with the first pass.
  EXPECT_EQ(compute(s, 1).commands.size(), 6u);
  // Phase 1 holds tile 0's 4 local blocks plus the first 2 remote ones; phase 3 holds the last 2.
  EXPECT_EQ(compute(s, 3).commands.size(), 2u);
  EXPECT_TRUE(test::is_sound(s));
}

TEST(A16InputGemm, FragmentsUpToOneTransferAreAccepted) {
  // A 32-row shard feeds the remote 16-row block with 32 x 32 x 15 + 16 x 32 = 15872 bytes.
  Inputs in = inputs(4, {{0, 0, 32, 256}, {2, 32, 32, 256}});
  const auto result = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      in.parent, in.shards, gemm_config(64, 256, 32, 32, 256, 16, 4), fixed_policy());
  ASSERT_TRUE(result.has_value()) << debug_string(result.error());
  std::uint32_t largest = 0;
  for (const Transfer& transfer : exchange_of(in.parent, 0).transfers) {
    largest = std::max(largest, transfer.bytes);
  }
  // 15872 bytes pass here, while the 23552-byte fragment in shared_rejections fails, so the
  // one-transfer limit lies between the two.
  EXPECT_EQ(largest, 15872u);
  EXPECT_TRUE(test::is_sound(in.parent));
}

TEST(A16InputGemm, PlanningIsDeterministicAndTheWrappersAgree) {
  const std::vector<Piece> pieces = {{0, 0, 10, 128}, {1, 10, 20, 128}};
  Inputs first = inputs(4, pieces);
  Inputs second = inputs(4, pieces);
  Inputs third = inputs(4, pieces);
  // The plain wrapper takes its data range from the config. The third parent gets a single low
  // arena over the same range.
  const auto config =
      gemm_config(30, 128, 64, 64, 64, 16, 4, GemmDataType::f16(), DATA_BASE, DATA_LIMIT);
  const auto a = append_blocked_gemm_f16_with_a16_input(first.parent, first.shards, config);
  const auto b = append_blocked_gemm_f16_with_a16_input(second.parent, second.shards, config);
  const MemoryArena arena = MemoryArena::low(DATA_BASE, DATA_LIMIT);
  const auto c = append_blocked_gemm_f16_with_a16_input_in_arenas(third.parent, third.shards,
                                                                  config, std::span(&arena, 1));
  ASSERT_TRUE(a.has_value()) << debug_string(a.error());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  // The parents must match as well, not only the returned results.
  EXPECT_EQ(first.parent, second.parent);
  EXPECT_EQ(first.parent, third.parent);
  EXPECT_TRUE(test::is_sound(first.parent));
}

}  // namespace
}  // namespace mirel
