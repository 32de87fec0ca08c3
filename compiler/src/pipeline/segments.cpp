#include "mirel/segments.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "mirel/tensor_tile_table.hpp"
#include "mirel/text.hpp"
#include "observed.hpp"

namespace mirel {

namespace {

std::string segment_start_message(std::size_t phase) {
  return text::concat("a segment must begin with an exchange phase, not compute phase ", phase);
}

// An empty phase of the same kind, and the phase's contents.
Phase emptied(Phase& phase) {
  Phase taken = std::move(phase);
  if (const Phase::Compute* compute = taken.compute()) {
    phase = Phase{Phase::Compute{compute->op, {}}};
  } else {
    phase = Phase{Phase::Exchange{}};
  }
  return taken;
}

Phase empty_like(const Phase& phase) {
  if (const Phase::Compute* compute = phase.compute())
    return Phase{Phase::Compute{compute->op, {}}};
  return Phase{Phase::Exchange{}};
}

// Marks, besides the positions already kept, the whole alias family of kept storage on its tile:
// the storage behind a kept view, and every view of kept storage. Data written through one view
// is read through another, so the replay needs them all to relate the two. Families are the
// groups of locations joined by aliases (union-find over the locations that aliases name).
void keep_alias_families(std::span<const Allocation> allocations, std::vector<bool>& kept) {
  TensorTileTable<std::size_t> node_of;
  std::vector<std::size_t> parent;
  const auto node = [&](const TensorTile& location) {
    auto [found, inserted] = node_of.try_emplace(location, parent.size());
    if (inserted) parent.push_back(*found);
    return *found;
  };
  const auto root = [&](std::size_t n) {
    while (parent[n] != n) n = parent[n] = parent[parent[n]];
    return n;
  };
  for (const Allocation& allocation : allocations) {
    if (const auto* alias = allocation.kind.home_alias_of()) {
      const std::size_t a = root(node(TensorTile{allocation.tensor, allocation.tile}));
      const std::size_t b = root(node(TensorTile{alias->source, allocation.tile}));
      if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
  }
  if (parent.empty()) return;
  const auto family = [&](const Allocation& allocation) -> std::optional<std::size_t> {
    const std::size_t* found = node_of.find(TensorTile{allocation.tensor, allocation.tile});
    if (found == nullptr) return std::nullopt;
    return root(*found);
  };
  std::vector<bool> kept_family(parent.size(), false);
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    if (!kept[i]) continue;
    if (const auto group = family(allocations[i])) kept_family[*group] = true;
  }
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    if (kept[i]) continue;
    if (const auto group = family(allocations[i]); group && kept_family[*group]) kept[i] = true;
  }
}

bool ever_live(const Allocation& allocation) {
  return allocation.live_until != 0 && allocation.live_from != LIVE_FOREVER;
}

// Marks, among the allocations not kept, a fewest set whose address ranges cover, tile by tile,
// every byte that any of them takes.
void keep_storage_cover(std::span<const Allocation> allocations, std::vector<bool>& kept) {
  // (tile, address) in the high bits of a key, the position below: one sort of plain integers.
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  keys.reserve(allocations.size());
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    if (!kept[i] && ever_live(allocations[i]) && allocations[i].size != 0) {
      keys.emplace_back(std::uint64_t{allocations[i].tile} << 32 | allocations[i].address, i);
    }
  }
  std::ranges::sort(keys);
  std::vector<std::size_t> dropped;
  dropped.reserve(keys.size());
  for (const auto& [key, position] : keys) dropped.push_back(position);
  const auto end_of = [&](std::size_t i) {
    return std::uint64_t{allocations[i].address} + allocations[i].size;
  };
  std::size_t next = 0;
  while (next < dropped.size()) {
    const std::uint16_t tile = allocations[dropped[next]].tile;
    std::uint64_t covered = allocations[dropped[next]].address;
    while (next < dropped.size() && allocations[dropped[next]].tile == tile) {
      // A gap: the next range starts a new stretch of storage.
      covered = std::max<std::uint64_t>(covered, allocations[dropped[next]].address);
      std::optional<std::size_t> best;
      std::uint64_t reach = covered;
      for (; next < dropped.size() && allocations[dropped[next]].tile == tile &&
             allocations[dropped[next]].address <= covered;
           ++next) {
        if (end_of(dropped[next]) > reach) {
          reach = end_of(dropped[next]);
          best = dropped[next];
        }
      }
      if (best) kept[*best] = true;
      covered = reach;
    }
  }
}

// Marks the dropped allocation with the largest tensor number when no kept one has as large a
// number: planners number fresh tensors after the largest.
void keep_largest_tensor(std::span<const Allocation> allocations, std::vector<bool>& kept) {
  std::optional<std::size_t> largest_kept;
  std::optional<std::size_t> largest_dropped;
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    std::optional<std::size_t>& largest = kept[i] ? largest_kept : largest_dropped;
    if (!largest || allocations[i].tensor.value > allocations[*largest].tensor.value) largest = i;
  }
  if (largest_dropped && (!largest_kept || allocations[*largest_dropped].tensor.value >
                                               allocations[*largest_kept].tensor.value)) {
    kept[*largest_dropped] = true;
  }
}

}  // namespace

Result<ScheduleSegment> take_segment(Schedule& schedule, PhaseRange range) {
  if (auto valid = require_phase_range(schedule, range); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (range.begin > 0 && range.begin < range.end && schedule.phases[range.begin].is_compute()) {
    return graph_error(segment_start_message(range.begin));
  }
  ScheduleSegment segment;
  segment.phases = range;
  segment.schedule.tile_count = schedule.tile_count;
  segment.schedule.phases.reserve(range.end);
  for (std::size_t p = 0; p < range.begin; ++p) {
    segment.schedule.phases.push_back(empty_like(schedule.phases[p]));
  }
  for (std::size_t p = range.begin; p < range.end; ++p) {
    segment.schedule.phases.push_back(emptied(schedule.phases[p]));
  }
  const std::vector<Allocation>& allocations = schedule.allocations;
  std::vector<bool> taken(allocations.size(), false);
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    // A staging buffer is read up to and including its live_until phase.
    taken[i] = allocations[i].live_until >= range.begin || allocations[i].live_from >= range.begin;
  }
  keep_alias_families(allocations, taken);
  // Sized once: a large list grown step by step maps fresh pages at every step.
  segment.schedule.allocations.reserve(static_cast<std::size_t>(std::ranges::count(taken, true)));
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    if (taken[i]) segment.schedule.allocations.push_back(allocations[i]);
  }
  return segment;
}

void retire_phases_before(Schedule& schedule, std::size_t boundary) {
  boundary = std::min(boundary, schedule.phases.size());
  for (std::size_t p = 0; p < boundary; ++p) emptied(schedule.phases[p]);
  const std::vector<Allocation>& allocations = schedule.allocations;
  std::vector<bool> kept(allocations.size(), false);
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    kept[i] = allocations[i].live_until >= boundary;
  }
  keep_alias_families(allocations, kept);
  keep_storage_cover(allocations, kept);
  keep_largest_tensor(allocations, kept);
  std::size_t out = 0;
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    if (kept[i]) schedule.allocations[out++] = schedule.allocations[i];
  }
  schedule.allocations.resize(out);
  schedule.allocations.shrink_to_fit();
  schedule.identity = ScheduleIdentity{};
}

SegmentedBackEnd::SegmentedBackEnd(const exchange::Topology& topology, std::uint16_t tile_count)
    : topology_(&topology), verifier_(tile_count) {}

Result<LoweredSegment> lower_segment(const ScheduleSegment& segment,
                                     const exchange::Topology& topology,
                                     const AllocationIndex& index,
                                     const BackEndObserver& observer) {
  using pipeline::observed;
  const Schedule& schedule = segment.schedule;
  auto exchanges = observed(observer, BackEndStage::LowerExchanges, [&] {
    return lower_exchanges_in_range(schedule, topology, index, segment.phases);
  });
  if (!exchanges) return std::unexpected(std::move(exchanges.error()));
  auto programs = observed(observer, BackEndStage::LowerTilePrograms, [&] {
    return lower_tile_programs_in_range(schedule, *exchanges, index, segment.phases);
  });
  if (!programs) return std::unexpected(std::move(programs.error()));
  return LoweredSegment{segment.phases, std::move(*exchanges), std::move(*programs)};
}

Result<AllocationIndex> SegmentedBackEnd::index(const ScheduleSegment& segment,
                                                const BackEndObserver& observer) {
  const Schedule& schedule = segment.schedule;
  auto valid = pipeline::observed(observer, BackEndStage::Validate,
                                  [&] { return validate_allocations(schedule); });
  if (!valid) return std::unexpected(std::move(valid.error()));
  return AllocationIndex(schedule.allocations);
}

Result<void> SegmentedBackEnd::verify(const ScheduleSegment& segment, const AllocationIndex& index,
                                      const BackEndObserver& observer) {
  return pipeline::observed(observer, BackEndStage::Verify, [&] {
    return verifier_.verify(segment.schedule, index, segment.phases);
  });
}

Result<LoweredSegment> SegmentedBackEnd::run(const ScheduleSegment& segment,
                                             const BackEndObserver& observer) {
  auto index = this->index(segment, observer);
  if (!index) return std::unexpected(std::move(index.error()));
  if (auto memory = verify(segment, *index, observer); !memory) {
    return std::unexpected(std::move(memory.error()));
  }
  return lower_segment(segment, *topology_, *index, observer);
}

}  // namespace mirel
