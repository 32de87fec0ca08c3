#include "send_groups.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <numeric>
#include <string>
#include <unordered_map>
#include <utility>

#include "mirel/stable_sort.hpp"
#include "mirel/text.hpp"

namespace mirel::lowering {

namespace {

constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

std::string colouring_failed_message() { return "exchange coloring failed"; }
std::string colour_overflow_message() { return "exchange color overflow"; }
std::string uncoloured_group_message() { return "uncolored exchange group"; }

std::string blocked_sources_message(std::size_t phase, const std::string& blocked) {
  return text::concat("exchange phase ", phase,
                      " staging dependencies contain a cycle or missing source: ", blocked);
}

// The groups that use each tile, stored contiguously tile after tile (at first in group order),
// and the tiles of each group (source first), likewise contiguous: walking neighbours touches
// only compact arrays. A group can be removed from the lists of its tiles, so that later walks
// skip it.
class TileMembers {
 public:
  // The total number of group tiles (one per source and destination) must be below NONE.
  TileMembers(std::span<const PendingGroup> groups, std::size_t tile_count)
      : start_(tile_count + 1, 0), group_start_(groups.size() + 1, 0) {
    for (std::size_t g = 0; g < groups.size(); ++g) {
      group_start_[g + 1] =
          group_start_[g] + 1 + static_cast<std::uint32_t>(groups[g].destinations.size());
    }
    group_tiles_.reserve(group_start_.back());
    for (const PendingGroup& group : groups) {
      group_tiles_.push_back(group.source);
      for (const GroupDestination& destination : group.destinations) {
        group_tiles_.push_back(destination.tile);
      }
    }
    for (const std::uint16_t tile : group_tiles_) ++start_[tile + 1u];
    std::partial_sum(start_.begin(), start_.end(), start_.begin());
    end_.assign(start_.begin() + 1, start_.end());
    members_.resize(start_.back());
    member_slot_.resize(start_.back());
    slot_position_.resize(group_tiles_.size());
    std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
    for (std::uint32_t g = 0; g < groups.size(); ++g) {
      for (std::uint32_t k = group_start_[g]; k < group_start_[g + 1]; ++k) {
        const std::uint32_t m = fill[group_tiles_[k]]++;
        members_[m] = g;
        member_slot_[m] = k;
        slot_position_[k] = m;
      }
    }
  }

  // Calls `visit(h)` for every listed group h != g that shares a tile with g; a neighbour sharing
  // several tiles with g is visited once per shared tile.
  template <typename Visit>
  void for_each_neighbour(std::uint32_t g, Visit&& visit) const {
    for (std::size_t k = group_start_[g]; k < group_start_[g + 1]; ++k) {
      const std::uint16_t tile = group_tiles_[k];
      for (std::size_t m = start_[tile]; m < end_[tile]; ++m) {
        if (members_[m] != g) visit(members_[m]);
      }
    }
  }

  // The number of distinct groups other than g that share a tile with g. Must run before any
  // removal, while every list still ascends by group. Merging g's few sorted lists reads them in
  // order; a group with many tiles marks its neighbours in `seen_by` instead.
  std::uint32_t distinct_neighbours(std::uint32_t g, std::vector<std::uint32_t>& seen_by) const {
    constexpr std::size_t kMergeLimit = 8;
    const std::size_t k = group_start_[g + 1] - group_start_[g];
    if (k > kMergeLimit) {
      std::uint32_t count = 0;
      for_each_neighbour(g, [&](std::uint32_t h) {
        if (seen_by[h] != g) {
          seen_by[h] = g;
          ++count;
        }
      });
      return count;
    }
    if (k == 2) {
      // A single destination, the common case: |A| + |B| - |A and B|, less g itself. The groups
      // on both tiles are those of the shorter list that also use the other tile.
      std::uint16_t shorter = group_tiles_[group_start_[g]];
      std::uint16_t other = group_tiles_[group_start_[g] + 1];
      if (end_[shorter] - start_[shorter] > end_[other] - start_[other]) std::swap(shorter, other);
      const auto total = static_cast<std::uint32_t>((end_[shorter] - start_[shorter]) +
                                                    (end_[other] - start_[other]));
      std::uint32_t common = 0;
      for (std::size_t m = start_[shorter]; m < end_[shorter]; ++m) {
        common += uses_tile(members_[m], other);
      }
      return total - common - 1;
    }
    std::array<const std::uint32_t*, kMergeLimit> head{};
    std::array<const std::uint32_t*, kMergeLimit> stop{};
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint16_t tile = group_tiles_[group_start_[g] + i];
      head[i] = members_.data() + start_[tile];
      stop[i] = members_.data() + end_[tile];
    }
    // Every list holds g, so the union counts g once too.
    std::uint32_t union_size = 0;
    while (true) {
      std::uint32_t lowest = NONE;
      for (std::size_t i = 0; i < k; ++i) {
        if (head[i] != stop[i]) lowest = std::min(lowest, *head[i]);
      }
      if (lowest == NONE) break;
      ++union_size;
      for (std::size_t i = 0; i < k; ++i) {
        if (head[i] != stop[i] && *head[i] == lowest) ++head[i];
      }
    }
    return union_size - 1;
  }

  // Whether the group's source or one of its (ascending) destinations is the tile.
  bool uses_tile(std::uint32_t g, std::uint16_t tile) const {
    const std::uint16_t* tiles = group_tiles_.data() + group_start_[g];
    const std::uint16_t* tiles_end = group_tiles_.data() + group_start_[g + 1];
    if (tiles[0] == tile) return true;
    if (tiles_end - tiles == 2) return tiles[1] == tile;
    return std::binary_search(tiles + 1, tiles_end, tile);
  }

  // Takes the group out of the lists of its tiles (the order within a list changes).
  void remove(std::uint32_t g) {
    for (std::uint32_t k = group_start_[g]; k < group_start_[g + 1]; ++k) {
      const std::uint16_t tile = group_tiles_[k];
      const std::uint32_t m = slot_position_[k];
      const std::uint32_t last = --end_[tile];
      std::swap(members_[m], members_[last]);
      std::swap(member_slot_[m], member_slot_[last]);
      slot_position_[member_slot_[m]] = m;
      slot_position_[k] = last;
    }
  }

 private:
  std::vector<std::uint32_t> start_;  // tile_count + 1 offsets into `members_`
  std::vector<std::uint32_t> end_;    // per tile, the end of its listed groups
  std::vector<std::uint32_t> members_;
  // Indices below fit 32 bits: the caller bounds the total number of group tiles.
  std::vector<std::uint32_t> member_slot_;  // per member entry, its index into `group_tiles_`
  std::vector<std::uint32_t> group_start_;  // group count + 1 offsets into `group_tiles_`
  std::vector<std::uint16_t> group_tiles_;
  std::vector<std::uint32_t> slot_position_;  // per index into `group_tiles_`, its member entry
};

// Per group: its colour and its saturation, the set of colours its coloured neighbours hold.
// Colours below 64 sit in one word beside the colour, so visiting a neighbour touches one small
// record; larger colours up to the group's neighbour count live in a bit set of their own, and a
// colour above that (from a neighbour with more neighbours) in a sorted list.
class ColouringState {
 public:
  ColouringState(const std::vector<std::uint32_t>& degree, const std::vector<std::uint32_t>& rank)
      : groups_(degree.size()), offset_(degree.size() + 1, 0) {
    for (std::size_t g = 0; g < degree.size(); ++g) {
      groups_[g].degree = degree[g];
      groups_[g].rank = rank[g];
      const std::size_t width = static_cast<std::size_t>(degree[g]) + 1;
      offset_[g + 1] = offset_[g] + (width > 64 ? (width - 64 + 63) / 64 : 0);
    }
    high_bits_.assign(offset_.back(), 0);
  }

  std::uint32_t colour(std::uint32_t g) const { return groups_[g].colour; }
  void set_colour(std::uint32_t g, std::uint32_t colour) { groups_[g].colour = colour; }
  std::uint32_t saturation(std::uint32_t g) const { return groups_[g].saturation; }
  std::uint32_t rank(std::uint32_t g) const { return groups_[g].rank; }

  // Adds the colour to the group's saturation; false when it was there already.
  bool saturate(std::uint32_t g, std::uint32_t colour) {
    Group& group = groups_[g];
    if (colour < 64) {
      const std::uint64_t bit = std::uint64_t{1} << colour;
      if ((group.low_bits & bit) != 0) return false;
      group.low_bits |= bit;
    } else if (colour <= group.degree) {
      std::uint64_t& word = high_bits_[offset_[g] + (colour - 64) / 64];
      const std::uint64_t bit = std::uint64_t{1} << ((colour - 64) % 64);
      if ((word & bit) != 0) return false;
      word |= bit;
    } else {
      std::vector<std::uint32_t>& list = overflow_[g];
      const auto it = std::ranges::lower_bound(list, colour);
      if (it != list.end() && *it == colour) return false;
      list.insert(it, colour);
    }
    ++group.saturation;
    return true;
  }

  // The smallest colour not in the group's saturation. At most `degree` colours are held, so one
  // of the colours 0 to `degree` is always free.
  std::uint32_t smallest_free(std::uint32_t g) const {
    const Group& group = groups_[g];
    if (~group.low_bits != 0) return static_cast<std::uint32_t>(std::countr_one(group.low_bits));
    for (std::size_t w = offset_[g]; w < offset_[g + 1]; ++w) {
      if (~high_bits_[w] != 0) {
        return static_cast<std::uint32_t>(64 + (w - offset_[g]) * 64 +
                                          static_cast<std::size_t>(std::countr_one(high_bits_[w])));
      }
    }
    return NONE;
  }

 private:
  struct Group {
    std::uint64_t low_bits = 0;
    std::uint32_t colour = NONE;
    std::uint32_t saturation = 0;
    std::uint32_t rank = 0;
    std::uint32_t degree = 0;
  };

  std::vector<Group> groups_;
  std::vector<std::size_t> offset_;
  std::vector<std::uint64_t> high_bits_;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> overflow_;
};

// The uncoloured groups keyed by (saturation, rank), as one bit set of ranks per saturation level
// with a summary word per 64 words, so that inserting, moving up a level and taking the largest
// key cost a few word operations and touch little memory.
class RankQueue {
 public:
  // All ranks 0 to n - 1 at level 0.
  explicit RankQueue(std::uint32_t n)
      : words_((static_cast<std::size_t>(n) + 63) / 64), summaries_((words_ + 63) / 64) {
    add_level();
    for (std::uint32_t r = 0; r < n; ++r) set(0, r);
  }

  // Moves a rank from `level` to `level` + 1.
  void raise(std::size_t level, std::uint32_t rank) {
    clear(level, rank);
    if (level + 1 == counts_.size()) add_level();
    set(level + 1, rank);
    top_ = std::max(top_, level + 1);
  }

  // Removes and returns the largest rank of the highest non-empty level; NONE when empty.
  std::uint32_t take_max() {
    while (counts_[top_] == 0) {
      if (top_ == 0) return NONE;
      --top_;
    }
    const std::uint64_t* summary = &summary_bits_[top_ * summaries_];
    const std::uint64_t* bits = &bits_[top_ * words_];
    for (std::size_t s = summaries_; s-- > 0;) {
      if (summary[s] == 0) continue;
      const std::size_t w = s * 64 + static_cast<std::size_t>(63 - std::countl_zero(summary[s]));
      const auto rank = static_cast<std::uint32_t>(
          w * 64 + static_cast<std::size_t>(63 - std::countl_zero(bits[w])));
      clear(top_, rank);
      return rank;
    }
    return NONE;
  }

 private:
  void add_level() {
    bits_.resize(bits_.size() + words_, 0);
    summary_bits_.resize(summary_bits_.size() + summaries_, 0);
    counts_.push_back(0);
  }
  void set(std::size_t level, std::uint32_t rank) {
    const std::size_t w = rank / 64;
    bits_[level * words_ + w] |= std::uint64_t{1} << (rank % 64);
    summary_bits_[level * summaries_ + w / 64] |= std::uint64_t{1} << (w % 64);
    ++counts_[level];
  }
  void clear(std::size_t level, std::uint32_t rank) {
    const std::size_t w = rank / 64;
    std::uint64_t& word = bits_[level * words_ + w];
    word &= ~(std::uint64_t{1} << (rank % 64));
    // Without a branch: whether the word empties is hard to predict.
    summary_bits_[level * summaries_ + w / 64] &= ~(std::uint64_t{word == 0} << (w % 64));
    --counts_[level];
  }

  std::size_t words_;
  std::size_t summaries_;
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint64_t> summary_bits_;
  std::vector<std::size_t> counts_;
  std::size_t top_ = 0;
};

}  // namespace

SendGroups build_send_groups(std::span<const Transfer> transfers) {
  SendGroups result;
  std::vector<PendingGroup>& groups = result.groups;
  // The first group of each (tensor, source tile); groups of the same location with other
  // lengths follow it in a chain.
  TensorTileTable<std::size_t> first_group;
  first_group.reserve(transfers.size());
  std::vector<std::size_t> next_group;
  std::vector<std::size_t> group_of(transfers.size());
  std::vector<std::size_t> start;  // per group, the start of its run of destinations
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    const Transfer& transfer = transfers[t];
    const auto [first, inserted] =
        first_group.try_emplace(TensorTile{transfer.tensor, transfer.source_tile}, groups.size());
    std::size_t g = *first;
    if (!inserted) {
      while (groups[g].bytes != transfer.bytes && next_group[g] != NO_POSITION) g = next_group[g];
    }
    if (inserted || groups[g].bytes != transfer.bytes) {
      if (!inserted) next_group[g] = groups.size();
      g = groups.size();
      groups.push_back(PendingGroup{transfer.source_tile, transfer.tensor, transfer.bytes, {}});
      next_group.push_back(NO_POSITION);
      start.push_back(0);
    }
    group_of[t] = g;
    ++start[g];
  }
  // Counts to run starts, then the destinations in transfer order into their runs.
  std::size_t offset = 0;
  for (std::size_t& entry : start) offset += std::exchange(entry, offset);
  std::vector<std::size_t> fill = start;
  result.destination_storage.resize(transfers.size());
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    result.destination_storage[fill[group_of[t]]++] =
        GroupDestination{transfers[t].destination_tile, transfers[t].staging_address};
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto run = std::span(result.destination_storage).subspan(start[g], fill[g] - start[g]);
    // Stable, so equal tiles (which validated transfers never produce) keep transfer order.
    stable_sort_short(run, {}, &GroupDestination::tile);
    const auto kept = std::ranges::unique(run);
    groups[g].destinations = run.first(static_cast<std::size_t>(kept.begin() - run.begin()));
  }
  return result;
}

Result<GroupClasses> colour_send_groups(std::span<const PendingGroup> groups,
                                        std::size_t tile_count) {
  if (groups.empty()) return GroupClasses{};
  // Groups and their tiles are numbered in 32 bits.
  std::size_t group_tiles = 0;
  for (const PendingGroup& group : groups) group_tiles += 1 + group.destinations.size();
  if (group_tiles >= NONE) return graph_error(colour_overflow_message());
  const auto n = static_cast<std::uint32_t>(groups.size());
  TileMembers tiles(groups, tile_count);

  // Distinct neighbours of every group.
  std::vector<std::uint32_t> degree(n, 0);
  {
    std::vector<std::uint32_t> seen_by(n, NONE);
    for (std::uint32_t g = 0; g < n; ++g) degree[g] = tiles.distinct_neighbours(g, seen_by);
  }

  // The fixed part of each group's priority as one rank (higher is taken first): more neighbours,
  // then the lower source tile, then the lower tensor number, then the higher position. Degree
  // and source share one word, so that most comparisons decide on it.
  struct RankKey {
    std::uint64_t degree_source;
    std::size_t reversed_tensor;
    std::uint32_t group;
    auto operator<=>(const RankKey&) const = default;
  };
  std::vector<RankKey> keys(n);
  for (std::uint32_t g = 0; g < n; ++g) {
    keys[g] = RankKey{std::uint64_t{degree[g]} << 16 | (0xFFFFU - groups[g].source),
                      ~groups[g].tensor.value, g};
  }
  std::ranges::sort(keys);
  std::vector<std::uint32_t> by_rank(n);
  std::vector<std::uint32_t> rank(n);
  for (std::uint32_t r = 0; r < n; ++r) {
    by_rank[r] = keys[r].group;
    rank[keys[r].group] = r;
  }

  // The uncoloured groups by (saturation, rank); the largest pair is the next group to colour.
  RankQueue queue(n);
  ColouringState state(degree, rank);
  std::uint32_t colour_count = 0;
  for (std::uint32_t step = 0; step < n; ++step) {
    const std::uint32_t taken = queue.take_max();
    if (taken == NONE) return graph_error(colouring_failed_message());
    const std::uint32_t g = by_rank[taken];
    const std::uint32_t c = state.smallest_free(g);
    if (c == NONE) return graph_error(colour_overflow_message());
    state.set_colour(g, c);
    colour_count = std::max(colour_count, c + 1);
    // Coloured groups leave the tile lists, so each walk meets only uncoloured neighbours.
    tiles.remove(g);
    tiles.for_each_neighbour(g, [&](std::uint32_t h) {
      if (state.saturate(h, c)) queue.raise(state.saturation(h) - 1, state.rank(h));
    });
  }

  GroupClasses classes(colour_count);
  for (std::uint32_t g = 0; g < n; ++g) {
    if (state.colour(g) == NONE) return graph_error(uncoloured_group_message());
    classes[state.colour(g)].push_back(g);
  }
  return classes;
}

Result<GroupClasses> order_slots(std::size_t phase, std::span<const PendingGroup> groups,
                                 GroupClasses classes, const LocationCounts& available_before_phase,
                                 std::span<const SourceLookup> sources) {
  // Locations delivered by the slots ordered so far.
  TensorTileTable<> delivered;
  // Availability only grows, so a group found available stays available.
  std::vector<bool> known_available(groups.size(), false);
  const auto available = [&](std::uint32_t g) {
    if (known_available[g]) return true;
    const PendingGroup& group = groups[g];
    const TensorTile location{group.tensor, group.source};
    const bool result = sources[g].has_home || available_before_phase.contains(location) ||
                        delivered.contains(location);
    known_available[g] = result;
    return result;
  };
  // When every source is there at the start of the phase, each class in turn is the first ready
  // one: the slots are the classes in colour order, and no deliveries need tracking.
  bool all_available = true;
  for (std::uint32_t g = 0; g < groups.size() && all_available; ++g) all_available = available(g);
  if (all_available) return classes;

  // Remaining classes in colour order, each with the number of leading groups known available.
  std::vector<std::uint32_t> remaining(classes.size());
  std::iota(remaining.begin(), remaining.end(), 0u);
  std::vector<std::size_t> cursor(classes.size(), 0);

  GroupClasses slots;
  slots.reserve(classes.size());
  while (!remaining.empty()) {
    auto ready = remaining.end();
    for (auto it = remaining.begin(); it != remaining.end(); ++it) {
      const std::vector<std::uint32_t>& members = classes[*it];
      std::size_t& next = cursor[*it];
      while (next < members.size() && available(members[next])) ++next;
      if (next == members.size()) {
        ready = it;
        break;
      }
    }
    if (ready == remaining.end()) {
      std::string blocked;
      for (const std::uint32_t c : remaining) {
        for (const std::uint32_t g : classes[c]) {
          if (available(g)) continue;
          if (!blocked.empty()) blocked.append(", ");
          blocked.append(
              text::concat("tensor ", groups[g].tensor.value, " on tile ", groups[g].source));
        }
      }
      return graph_error(blocked_sources_message(phase, blocked));
    }
    std::vector<std::uint32_t> slot = std::move(classes[*ready]);
    remaining.erase(ready);
    for (const std::uint32_t g : slot) {
      for (const GroupDestination& destination : groups[g].destinations) {
        delivered.try_emplace(TensorTile{groups[g].tensor, destination.tile});
      }
    }
    slots.push_back(std::move(slot));
  }
  return slots;
}

}  // namespace mirel::lowering
