// The reblocking engine: fragments of pieces for target blocks, their coverage and bytes, and the
// (exchange, compute) passes that stage and copy them.

#include "mirel/append/reblock.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <numeric>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "mirel/append/staging.hpp"
#include "mirel/append/storage_conflicts.hpp"
#include "mirel/checked.hpp"
#include "mirel/text.hpp"

namespace mirel::append {
namespace {

std::string fragment_bytes_message(std::uint64_t bytes) {
  return text::concat("row-shard fragment requires ", bytes, " exchange bytes");
}

std::string staging_exhausted_message(std::string_view operation, std::uint16_t tile) {
  return text::concat(operation, " staging exhausts tile ", tile, " exchange window");
}

// The columns [start, end) of the matrix that a piece and a target share; empty when none.
struct Columns {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

Columns shared_columns(const PanelPiece& piece, const ReblockTarget& target) {
  const std::uint32_t start = std::max<std::uint32_t>(piece.column_start, target.column_start);
  const std::uint32_t end = std::min(std::uint32_t{piece.column_start} + piece.columns,
                                     target.column_start + target.columns);
  return start < end ? Columns{start, end} : Columns{start, start};
}

// Whether the fragments (sorted by first copied column) cover pairwise disjoint rectangles of the
// target: a sweep over columns keeps the row ranges of the fragments whose columns are still
// open, which are disjoint, so each new fragment only needs checking against its neighbours.
bool disjoint(std::span<const PanelPiece> pieces, const ReblockTarget& target,
              std::span<const ReblockFragment> fragments) {
  // (first row, end row) by first row; a target has few fragments, so a flat list serves.
  using OpenRows = std::pair<std::uint32_t, std::uint32_t>;
  std::vector<OpenRows> open_rows;
  open_rows.reserve(fragments.size());
  const auto open_at = [&](std::uint32_t first) {
    return std::ranges::lower_bound(open_rows, first, {}, &OpenRows::first);
  };
  using Closing = std::pair<std::uint32_t, std::uint32_t>;  // (column end, first row)
  std::vector<Closing> closing_storage;
  closing_storage.reserve(fragments.size());
  std::priority_queue<Closing, std::vector<Closing>, std::greater<>> closing(
      std::greater<>{}, std::move(closing_storage));
  for (const ReblockFragment& fragment : fragments) {
    const Columns columns = shared_columns(pieces[fragment.piece], target);
    if (columns.start == columns.end) continue;
    const std::uint32_t first = target.row_start + fragment.destination_row_start;
    const std::uint32_t last = first + fragment.copy_rows;
    while (!closing.empty() && closing.top().first <= columns.start) {
      if (const auto open = open_at(closing.top().second);
          open != open_rows.end() && open->first == closing.top().second) {
        open_rows.erase(open);
      }
      closing.pop();
    }
    const auto after = open_at(first);
    if (after != open_rows.end() && after->first < last) return false;
    if (after != open_rows.begin() && std::prev(after)->second > first) return false;
    // A row range starting where an open one starts is not added again.
    if (after == open_rows.end() || after->first != first) open_rows.insert(after, {first, last});
    closing.emplace(columns.end, first);
  }
  return true;
}

// The state of the passes planned so far: each target's next fragment, the fragments left, and
// the staging cursors of the tiles a pass has used.
struct PassState {
  std::vector<std::size_t> next;
  std::size_t remaining = 0;
  std::vector<StagingCursor> cursor;
  std::vector<std::uint16_t> touched;
  std::vector<StagedRange> staged;
};

// Copies one fragment in the pass: staged when remote (false when its tile's window has no room
// left), a view of the piece, the transfer, and the planner's command.
Result<bool> copy_fragment(const ReblockWork& work, const FragmentCopy& copy,
                           const FragmentView& view, const ReblockPassOptions& options,
                           PassState& state, FreshTensors& fresh, ReblockCommands& commands,
                           ReblockPass& pass) {
  if (auto checked = commands.check(copy); !checked) return std::unexpected(checked.error());
  if (auto fits = check_fragment_transfer(copy.bytes, copy.remote); !fits) {
    return std::unexpected(fits.error());
  }
  const ReblockFragment& fragment = work.fragments[copy.fragment];
  const PanelPiece& piece = work.pieces[fragment.piece];
  const std::uint16_t tile = work.targets[copy.target].tile;
  std::optional<StagingRange> staged;
  if (copy.remote) {
    StagingCursor& cursor = state.cursor[tile];
    const bool unused = cursor.unused();
    const auto range = cursor.take(copy.bytes);
    if (!range) return false;
    if (unused) state.touched.push_back(tile);
    staged = *range;
  }
  const auto bytes = narrow<std::uint32_t>(copy.bytes);
  if (!bytes)
    return std::unexpected(overflow_error(text::concat(options.operation, " fragment size")));
  const auto address = narrow<std::uint32_t>(std::uint64_t{piece.address} + view.offset);
  if (!address) return std::unexpected(overflow_error(text::concat(options.operation, " address")));
  const auto tensor = fresh();
  if (!tensor) return graph_error(std::string(options.tensor_overflow));
  pass.allocations.push_back(Allocation{*tensor, piece.tile, *address, *bytes, copy.exchange_phase,
                                        copy.exchange_phase + 2,
                                        AllocationKind::home_alias(piece.tensor)});
  if (staged) {
    pass.transfers.push_back(Transfer{piece.tile, tile, *tensor, *bytes, staged->start});
    state.staged.push_back({tile, staged->start, staged->end});
  }
  // A copy of the view: the pass's allocation list may grow.
  const Allocation view_allocation = pass.allocations.back();
  if (auto emitted = commands.emit(copy, view_allocation, fresh, pass); !emitted) {
    return std::unexpected(emitted.error());
  }
  return true;
}

// Plans one pass over the served targets, then checks its staging against what is live.
Result<ReblockPass> plan_pass(const ReblockWork& work, std::span<const std::size_t> served,
                              std::size_t exchange_phase, const ReblockPassOptions& options,
                              PassState& state, FreshTensors& fresh, ReblockCommands& commands) {
  ReblockPass pass;
  for (const std::uint16_t tile : state.touched) state.cursor[tile].reset();
  state.touched.clear();
  state.staged.clear();
  for (const std::size_t target : served) {
    const std::uint16_t tile = work.targets[target].tile;
    for (std::size_t& f = state.next[target]; f < work.first_fragment[target + 1]; ++f) {
      const ReblockFragment& fragment = work.fragments[f];
      const PanelPiece& piece = work.pieces[fragment.piece];
      const FragmentView view = fragment_view(piece, work.targets[target], fragment);
      const FragmentCopy copy{target, f, view.bytes, piece.tile != tile, exchange_phase};
      const auto copied = copy_fragment(work, copy, view, options, state, fresh, commands, pass);
      if (!copied) return std::unexpected(copied.error());
      if (!*copied) break;
      --state.remaining;
    }
  }
  // Staged bytes land at fixed window addresses: nothing live there may be overwritten.
  std::vector<Allocation> added;
  if (!options.held.empty()) {
    added.reserve(options.held.size() + pass.allocations.size());
    added.assign(options.held.begin(), options.held.end());
    added.insert(added.end(), pass.allocations.begin(), pass.allocations.end());
  }
  if (const auto conflict = first_staging_conflict(
          options.live,
          options.held.empty() ? std::span<const Allocation>(pass.allocations) : added,
          options.tile_count, state.staged, exchange_phase, exchange_phase + 2)) {
    return memory_error(staging_conflict_message(options.operation, *conflict));
  }
  return pass;
}

}  // namespace

PiecesByRow::PiecesByRow(std::span<const PanelPiece> pieces, std::vector<std::size_t> members)
    : by_row_(std::move(members)) {
  std::ranges::sort(by_row_, {}, [&](std::size_t position) {
    return std::pair{pieces[position].row_start, position};
  });
  reach_.reserve(by_row_.size());
  std::uint32_t reach = 0;
  for (const std::size_t position : by_row_) {
    reach = std::max(reach, pieces[position].row_end());
    reach_.push_back(reach);
  }
}

void PiecesByRow::overlapping(std::span<const PanelPiece> pieces, std::uint32_t row_start,
                              std::uint32_t row_end, std::vector<ReblockFragment>& out) const {
  // Members before the first whose rows (or an earlier member's) reach past row_start end before
  // it; members from the first that starts at row_end on start after it.
  const auto first =
      std::ranges::partition_point(reach_, [&](std::uint32_t reach) { return reach <= row_start; });
  for (auto at = by_row_.begin() + (first - reach_.begin()); at != by_row_.end(); ++at) {
    const PanelPiece& piece = pieces[*at];
    if (piece.row_start >= row_end) break;
    const std::uint32_t start = std::max<std::uint32_t>(piece.row_start, row_start);
    const std::uint32_t end = std::min(piece.row_end(), row_end);
    // A piece that ends before the range, or has no rows, shares none of its rows.
    if (start >= end) continue;
    out.push_back(ReblockFragment{*at, start - piece.row_start, start - row_start, end - start});
  }
}

bool covers_exactly(std::span<const PanelPiece> pieces, const ReblockTarget& target,
                    std::span<const ReblockFragment> fragments) {
  std::uint64_t area = 0;
  for (const ReblockFragment& fragment : fragments) {
    const Columns columns = shared_columns(pieces[fragment.piece], target);
    area += std::uint64_t{columns.end - columns.start} * fragment.copy_rows;
  }
  return area == std::uint64_t{target.columns} * target.rows && disjoint(pieces, target, fragments);
}

FragmentView fragment_view(const PanelPiece& piece, const ReblockTarget& target,
                           const ReblockFragment& fragment) {
  const Columns columns = shared_columns(piece, target);
  const std::uint64_t panels = (columns.end - columns.start) / PANEL_COLUMNS;
  const std::uint64_t panel_stride = std::uint64_t{piece.rows} * PANEL_ROW_BYTES;
  const std::uint64_t last_row = std::uint64_t{fragment.copy_rows} * PANEL_ROW_BYTES;
  return FragmentView{std::uint64_t{columns.start - piece.column_start} * piece.rows * 2 +
                          std::uint64_t{fragment.source_row_start} * PANEL_ROW_BYTES,
                      (panels == 0 ? 0 : (panels - 1) * panel_stride) + last_row};
}

Result<void> check_fragment_transfer(std::uint64_t bytes, bool remote) {
  if (remote && bytes > FRAGMENT_TRANSFER_LIMIT) return memory_error(fragment_bytes_message(bytes));
  return {};
}

Result<std::vector<placement::WindowPass>> whole_target_passes(const ReblockWork& work,
                                                               std::uint16_t tile_count) {
  std::vector<placement::WindowRequirement> requirements;
  requirements.reserve(work.targets.size());
  for (std::size_t t = 0; t < work.targets.size(); ++t) {
    const ReblockTarget& target = work.targets[t];
    placement::WindowRequirement requirement{target.tile, {}};
    for (std::size_t f = work.first_fragment[t]; f < work.first_fragment[t + 1]; ++f) {
      const PanelPiece& piece = work.pieces[work.fragments[f].piece];
      if (piece.tile == target.tile) continue;
      const std::uint64_t bytes = fragment_view(piece, target, work.fragments[f]).bytes;
      if (auto fits = check_fragment_transfer(bytes, true); !fits) {
        return std::unexpected(fits.error());
      }
      requirement.regions.push_back(static_cast<std::uint32_t>(bytes));
    }
    requirements.push_back(std::move(requirement));
  }
  return placement::partition_address_window(requirements, tile_count, EXCHANGE_WINDOW_BASE,
                                             EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES,
                                             STAGING_ALIGNMENT);
}

Result<std::vector<ReblockPass>> plan_reblock_passes(
    const ReblockWork& work, std::optional<std::span<const placement::WindowPass>> listed,
    const ReblockPassOptions& options, FreshTensors& fresh, ReblockCommands& commands) {
  PassState state;
  state.next.assign(work.first_fragment.begin(), work.first_fragment.end() - 1);
  state.remaining = work.fragments.size();
  state.cursor.resize(options.tile_count);
  std::vector<std::size_t> every_target(work.targets.size());
  std::iota(every_target.begin(), every_target.end(), std::size_t{0});

  std::vector<ReblockPass> passes;
  for (std::size_t p = 0; listed ? p < listed->size() : state.remaining != 0; ++p) {
    const std::size_t remaining = state.remaining;
    const std::span<const std::size_t> served =
        listed ? std::span<const std::size_t>((*listed)[p]) : every_target;
    auto pass =
        plan_pass(work, served, options.first_phase + 2 * p, options, state, fresh, commands);
    if (!pass) return std::unexpected(pass.error());
    passes.push_back(std::move(*pass));
    if (!listed && state.remaining == remaining) break;
  }
  if (state.remaining != 0) {
    for (std::size_t t = 0; t < work.targets.size(); ++t) {
      if (state.next[t] != work.first_fragment[t + 1]) {
        return memory_error(staging_exhausted_message(options.operation, work.targets[t].tile));
      }
    }
  }
  return passes;
}

void append_reblock_passes(Schedule& schedule, std::span<ReblockPass> passes) {
  for (ReblockPass& pass : passes) {
    const std::size_t compute_phase = schedule.phases.size() + 1;
    schedule.allocations.insert(schedule.allocations.end(), pass.allocations.begin(),
                                pass.allocations.end());
    pass.allocations.clear();
    schedule.phases.push_back(Phase{Phase::Exchange{std::move(pass.transfers)}});
    schedule.phases.push_back(Phase{Phase::Compute{OpId{compute_phase}, std::move(pass.commands)}});
  }
}

}  // namespace mirel::append
