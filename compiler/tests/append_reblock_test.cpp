// The reblocking engine: which pieces a target's rows meet, when fragments fill a target, and how
// passes stage remote fragments in the exchange window.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirel/append/reblock.hpp"
#include "support/print.hpp"

namespace mirel::append {
namespace {

PanelPiece piece(std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                 std::uint16_t column_start = 0, std::uint16_t columns = 32) {
  return PanelPiece{TensorId{100u + tile}, tile, 0x1000, row_start, rows, column_start, columns};
}

TEST(AppendReblock, OverlappingPiecesMatchEveryPieceThatSharesRowsInRowOrder) {
  // Overlapping rows, a long piece that reaches past shorter later ones, an empty piece and a
  // piece listed out of order.
  const std::vector<PanelPiece> pieces = {piece(0, 30, 20), piece(1, 0, 40), piece(2, 8, 8),
                                          piece(3, 16, 8),  piece(4, 12, 0), piece(5, 8, 4)};
  const PiecesByRow by_row(pieces, {0, 1, 2, 3, 4, 5});
  // The oracle: every piece, by (first row, position), that shares a row with the range.
  const std::vector<std::size_t> order = {1, 2, 5, 4, 3, 0};
  for (std::uint32_t start = 0; start < 56; ++start) {
    for (std::uint32_t end = start + 1; end <= 56; ++end) {
      std::vector<ReblockFragment> expected;
      for (const std::size_t p : order) {
        const std::uint32_t first = std::max<std::uint32_t>(pieces[p].row_start, start);
        const std::uint32_t last = std::min(pieces[p].row_end(), end);
        if (first < last) {
          expected.push_back({p, first - pieces[p].row_start, first - start, last - first});
        }
      }
      std::vector<ReblockFragment> found;
      by_row.overlapping(pieces, start, end, found);
      ASSERT_EQ(found, expected) << "rows " << start << ".." << end;
    }
  }
}

TEST(AppendReblock, FragmentsFillATargetOnlyWithoutGapsOrOverlaps) {
  // Rows 8..16 and columns 16..48 of the matrix.
  const ReblockTarget target{0, 8, 8, 16, 32};
  struct Case {
    std::string name;
    std::vector<PanelPiece> pieces;
    bool exact;
  };
  const std::vector<Case> cases = {
      {"two column halves", {piece(1, 8, 8, 16, 16), piece(2, 8, 8, 32, 16)}, true},
      {"two row halves", {piece(1, 4, 8, 16, 32), piece(2, 12, 8, 16, 32)}, true},
      {"a wider piece, clipped to the target's columns", {piece(1, 0, 32, 0, 64)}, true},
      {"a row gap", {piece(1, 8, 3, 16, 32), piece(2, 12, 4, 16, 32)}, false},
      {"a missing column half", {piece(1, 8, 8, 16, 16)}, false},
      {"the same rows twice, as large as the target",
       {piece(1, 8, 4, 16, 32), piece(2, 8, 4, 16, 32)},
       false},
      {"columns overlapping, as large as the target",
       {piece(1, 8, 4, 16, 32), piece(2, 12, 4, 16, 16), piece(3, 8, 4, 32, 16)},
       false},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> members(c.pieces.size());
    for (std::size_t i = 0; i < members.size(); ++i) members[i] = i;
    std::vector<ReblockFragment> fragments;
    PiecesByRow(c.pieces, members).overlapping(c.pieces, 8, 16, fragments);
    std::ranges::stable_sort(fragments, {}, [&](const ReblockFragment& fragment) {
      return c.pieces[fragment.piece].column_start;
    });
    EXPECT_EQ(covers_exactly(c.pieces, target, fragments), c.exact) << c.name;
  }
}

// Records every copy; each command writes the view it reads.
class Recorder final : public ReblockCommands {
 public:
  Result<void> check(const FragmentCopy&) override { return {}; }
  Result<void> emit(const FragmentCopy& copy, const Allocation& view, FreshTensors&,
                    ReblockPass& pass) override {
    copies.push_back(copy);
    KernelCommand command;
    command.tile = view.tile;
    command.output = view.tensor;
    pass.commands.push_back(command);
    return {};
  }
  std::vector<FragmentCopy> copies;
};

TEST(AppendReblock, PassesStageRemoteFragmentsUntilTheWindowIsFull) {
  // Target 0 on tile 0 takes three remote fragments of 12800 bytes (400 rows of one panel) and a
  // local one; two remote ones fill the 32 KiB window, so a second pass takes the third.
  const std::vector<PanelPiece> pieces = {piece(1, 0, 400, 0, 16), piece(2, 400, 400, 0, 16),
                                          piece(0, 800, 8, 0, 16), piece(3, 808, 400, 0, 16)};
  const std::vector<ReblockTarget> targets = {{0, 0, 1208, 0, 16}};
  std::vector<ReblockFragment> fragments;
  PiecesByRow(pieces, {0, 1, 2, 3}).overlapping(pieces, 0, 1208, fragments);
  const std::vector<std::size_t> first_fragment = {0, fragments.size()};
  const ReblockWork work{pieces, targets, fragments, first_fragment};
  const ReblockPassOptions options{4, 4, {}, {}, "test reblocking", "test tensor ID overflow"};

  FreshTensors fresh{200};
  Recorder recorder;
  auto passes = plan_reblock_passes(work, std::nullopt, options, fresh, recorder);
  ASSERT_TRUE(passes.has_value()) << debug_string(passes.error());
  ASSERT_EQ(passes->size(), 2u);
  const std::vector<Transfer> first = {Transfer{1, 0, TensorId{200}, 12800, 0x50000},
                                       Transfer{2, 0, TensorId{201}, 12800, 0x53200}};
  EXPECT_EQ((*passes)[0].transfers, first);
  EXPECT_EQ((*passes)[0].commands.size(), 3u);  // the local fragment needs no staging
  EXPECT_EQ((*passes)[1].transfers,
            (std::vector<Transfer>{Transfer{3, 0, TensorId{203}, 12800, 0x50000}}));
  EXPECT_EQ((*passes)[1].allocations,
            (std::vector<Allocation>{Allocation{TensorId{203}, 3, 0x1000, 12800, 6, 8,
                                                AllocationKind::home_alias(TensorId{103})}}));
  ASSERT_EQ(recorder.copies.size(), 4u);
  EXPECT_FALSE(recorder.copies[2].remote);

  // Whole-target passes must hold every fragment of their targets.
  const std::vector<placement::WindowPass> listed = {{0}};
  FreshTensors again{200};
  Recorder ignored;
  const auto unfinished = plan_reblock_passes(work, std::span<const placement::WindowPass>(listed),
                                              options, again, ignored);
  ASSERT_FALSE(unfinished.has_value());
  EXPECT_EQ(unfinished.error(),
            CompileError::memory("test reblocking staging exhausts tile 0 exchange window"));
  const auto packed = whole_target_passes(work, 4);
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(packed.error(), CompileError::memory("one operation requires more than 32768 bytes in "
                                                 "tile 0 address window"));

  // Staged bytes over storage live in the pass are refused.
  const std::vector<Allocation> live = {
      Allocation{TensorId{7}, 0, 0x53300, 64, 0, LIVE_FOREVER, AllocationKind::home()}};
  ReblockPassOptions crowded = options;
  crowded.live = live;
  FreshTensors third{200};
  const auto conflict = plan_reblock_passes(work, std::nullopt, crowded, third, ignored);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(),
            CompileError::memory("test reblocking staging 0x53200..0x56400 on tile 0 overlaps live "
                                 "tensor 7 at 0x53300..0x53340"));
}

}  // namespace
}  // namespace mirel::append
