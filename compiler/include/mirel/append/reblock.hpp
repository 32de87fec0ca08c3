#pragma once

// Reblocking: copying pieces of an FP16 matrix that lie over the tiles, stored in 16-column panels
// of rows x 32 bytes each, into target blocks of the same matrix on other tiles. A target takes
// one fragment of every piece that overlaps its rows (the piece's rows there, in the target's
// columns); each (exchange, compute) pass stages the remote fragments of its targets in their
// tiles' exchange windows and runs one command per fragment on the target's tile, reading a view
// of the piece.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mirel/append/live.hpp"
#include "mirel/error.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/ids.hpp"
#include "mirel/placement/placement.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel::append {

// One panel: 16 FP16 columns of every row of a piece, one 32-byte row after another.
inline constexpr std::uint32_t PANEL_COLUMNS = 16;
inline constexpr std::uint32_t PANEL_ROW_BYTES = 32;
// The largest remote fragment: one exchange transfer that also fits the exchange window.
inline constexpr std::uint32_t FRAGMENT_TRANSFER_LIMIT =
    std::min(EXCHANGE_WINDOW_BYTES, exchange::MAX_TRANSFER_WORDS * 4);

// Rows [row_start, row_start + rows) and columns [column_start, column_start + columns) of the
// matrix on `tile`, their first panel at `address`.
struct PanelPiece {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;

  std::uint32_t row_end() const { return std::uint32_t{row_start} + rows; }

  bool operator==(const PanelPiece&) const = default;
};

// A block of the matrix to fill on `tile`.
struct ReblockTarget {
  std::uint16_t tile = 0;
  std::uint32_t row_start = 0;
  std::uint32_t rows = 0;
  std::uint32_t column_start = 0;
  std::uint32_t columns = 0;

  bool operator==(const ReblockTarget&) const = default;
};

// Rows [source_row_start, source_row_start + copy_rows) of piece `piece` (counted from the
// piece's first row) go to rows [destination_row_start, ...) of a target (counted from its first
// row), in the columns the piece and the target share.
struct ReblockFragment {
  std::size_t piece = 0;
  std::uint32_t source_row_start = 0;
  std::uint32_t destination_row_start = 0;
  std::uint32_t copy_rows = 0;

  bool operator==(const ReblockFragment&) const = default;
};

// Some pieces of a list by first row, for finding those that overlap a range of rows.
class PiecesByRow {
 public:
  PiecesByRow() = default;
  // The pieces at `members` (positions into `pieces`).
  PiecesByRow(std::span<const PanelPiece> pieces, std::vector<std::size_t> members);

  // Appends to `out` a fragment of every member that overlaps rows [row_start, row_end), in
  // ascending first row and then position, its destination rows counted from `row_start`.
  void overlapping(std::span<const PanelPiece> pieces, std::uint32_t row_start,
                   std::uint32_t row_end, std::vector<ReblockFragment>& out) const;

 private:
  // Positions by (first row, position), and the furthest row end of each and those before it.
  std::vector<std::size_t> by_row_;
  std::vector<std::uint32_t> reach_;
};

// Whether the fragments (in ascending first column of the columns they copy) fill the target
// exactly: pairwise disjoint and together as large as it. A fragment copies the columns its piece
// shares with the target. The target must have columns.
bool covers_exactly(std::span<const PanelPiece> pieces, const ReblockTarget& target,
                    std::span<const ReblockFragment> fragments);

// The bytes of a piece that a fragment reads: from its first copied row in the first panel of
// the copied columns to its last copied row in the last one (at least one panel), starting
// `offset` bytes from the piece's address.
struct FragmentView {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
};
FragmentView fragment_view(const PanelPiece& piece, const ReblockTarget& target,
                           const ReblockFragment& fragment);

// Memory "row-shard fragment requires {} exchange bytes" for a remote fragment of more than
// FRAGMENT_TRANSFER_LIMIT bytes.
Result<void> check_fragment_transfer(std::uint64_t bytes, bool remote);

// The pieces, the targets and the fragments of every target: those of target t are
// fragments[first_fragment[t]] up to fragments[first_fragment[t + 1]].
struct ReblockWork {
  std::span<const PanelPiece> pieces;
  std::span<const ReblockTarget> targets;
  std::span<const ReblockFragment> fragments;
  std::span<const std::size_t> first_fragment;
};

// Passes that keep each target's fragments together: `placement::partition_address_window` over
// the remote fragments of every target, staged one after another in its tile's exchange window
// from its base, each at a multiple of STAGING_ALIGNMENT. Fails as `check_fragment_transfer` for a
// remote fragment too large, or as the partition does.
Result<std::vector<placement::WindowPass>> whole_target_passes(const ReblockWork& work,
                                                               std::uint16_t tile_count);

// One fragment as a pass copies it.
struct FragmentCopy {
  std::size_t target = 0;
  // Its position in the work's fragment list.
  std::size_t fragment = 0;
  // The bytes of the piece it reads (`fragment_view`), and whether they cross tiles.
  std::uint64_t bytes = 0;
  bool remote = false;
  // The pass's exchange phase; its compute phase follows.
  std::size_t exchange_phase = 0;
};

// What one pass appends: allocations, the transfers of its exchange phase and the commands of
// its compute phase.
struct ReblockPass {
  std::vector<Allocation> allocations;
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
};

// The planner's part of each fragment copy.
class ReblockCommands {
 public:
  virtual ~ReblockCommands() = default;
  // Called before a fragment is staged: an error stops the planning.
  virtual Result<void> check(const FragmentCopy& copy) = 0;
  // Appends the fragment's command, which reads `view`, and any storage it writes through to
  // the pass; fresh tensor numbers come from `fresh`.
  virtual Result<void> emit(const FragmentCopy& copy, const Allocation& view, FreshTensors& fresh,
                            ReblockPass& pass) = 0;
};

// Where the passes go and what they must not disturb.
struct ReblockPassOptions {
  // The first pass's exchange phase.
  std::size_t first_phase = 0;
  std::uint16_t tile_count = 0;
  // Storage live from the first pass on, and storage the planner adds before the passes: staged
  // bytes may meet neither.
  std::span<const Allocation> live;
  std::span<const Allocation> held;
  // Names the planner: "<operation> staging ... overlaps live tensor ...", "<operation> fragment
  // size overflow", "<operation> address overflow".
  std::string_view operation;
  // The Graph error when fresh tensor numbers run out.
  std::string_view tensor_overflow;
};

// Plans the (exchange, compute) passes that copy every fragment, without changing a schedule.
// Pass p serves the targets of `listed[p]` when passes are listed, otherwise every target with
// fragments left, until none are left. A pass takes each served target's next fragments in turn
// while its tile's exchange window has room for the remote ones (staged from the window's base,
// each at a multiple of STAGING_ALIGNMENT; local fragments need none). Per fragment, in order:
// `commands.check`; `check_fragment_transfer`; staging; a fresh view tensor, a HomeAlias of the
// piece's tensor over the bytes read, live for the pass; a transfer from the piece's tile to the
// target's for a remote fragment; `commands.emit`. After each pass a Memory error
// (`staging_conflict_message`) when staged bytes meet `live`, `held` or the pass's allocations
// in the pass's phases. Memory "<operation> staging exhausts tile {} exchange window" when
// fragments are left that no pass can take.
Result<std::vector<ReblockPass>> plan_reblock_passes(
    const ReblockWork& work, std::optional<std::span<const placement::WindowPass>> listed,
    const ReblockPassOptions& options, FreshTensors& fresh, ReblockCommands& commands);

// Appends the passes to the schedule: each one's allocations, then its exchange phase and its
// compute phase (numbered as its phase). Leaves the passes empty.
void append_reblock_passes(Schedule& schedule, std::span<ReblockPass> passes);

}  // namespace mirel::append
