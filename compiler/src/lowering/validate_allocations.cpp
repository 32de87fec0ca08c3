#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kind_text.hpp"
#include "mirel/lowering.hpp"
#include "mirel/text.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel {

namespace {

// End address of a range, exact even where it does not fit 32 bits.
std::uint64_t range_end(const Allocation& allocation) {
  return static_cast<std::uint64_t>(allocation.address) + allocation.size;
}

std::string outside_schedule_message(const Allocation& allocation, std::uint16_t tile_count) {
  return text::concat("tensor ", allocation.tensor.value, " is allocated on tile ", allocation.tile,
                      ", outside the ", tile_count, "-tile schedule");
}

std::string address_overflow_message(const Allocation& allocation) {
  return text::concat("tensor ", allocation.tensor.value, " allocation address overflows on tile ",
                      allocation.tile);
}

std::string beyond_data_limit_message(const Allocation& allocation) {
  return text::concat("tensor ", allocation.tensor.value, " allocation 0x",
                      text::hex(allocation.address), "..0x", text::hex(range_end(allocation)),
                      " on tile ", allocation.tile, " ends past the data limit 0x",
                      text::hex(MIREL21_DATA_LIMIT), ": it must end at or below 0x",
                      text::hex(MIREL21_DATA_LIMIT));
}

std::string inverted_live_range_message(const Allocation& allocation) {
  return text::concat("tensor ", allocation.tensor.value, " allocation on tile ", allocation.tile,
                      " is live from phase ", allocation.live_from, " after its live_until ",
                      allocation.live_until, ": live_from must be at most ", allocation.live_until);
}

// "0x{}..0x{}@{}..{}": address range and live range.
std::string span_text(const Allocation& allocation) {
  return text::concat("0x", text::hex(allocation.address), "..0x", text::hex(range_end(allocation)),
                      "@", allocation.live_from, "..", allocation.live_until);
}

std::string unbacked_alias_message(const Schedule& schedule, const AllocationIndex& index,
                                   const Allocation& alias, TensorId source) {
  std::string local;
  for (const Allocation& candidate : index.at(source, alias.tile)) {
    if (!candidate.kind.has_home_address()) continue;
    if (!local.empty()) local.append(", ");
    local.append(text::concat(span_text(candidate), " ", lowering::kind_text(candidate.kind)));
  }
  std::string global;
  for (const Allocation& candidate : schedule.allocations) {
    if (candidate.tensor != source) continue;
    if (!global.empty()) global.append(", ");
    global.append(text::concat("tile", candidate.tile, ":", span_text(candidate), " ",
                               lowering::kind_text(candidate.kind)));
  }
  return text::concat("tensor ", alias.tensor.value, " alias ", span_text(alias), " on tile ",
                      alias.tile, " is not backed by source tensor ", source.value,
                      " (local: ", local, "; global: ", global, ")");
}

// Up to three "{phase}:{operation}:{role}" entries for the compute commands that write or read
// the tensor, at most three per phase, in phase and command order.
std::string usage_text(const Schedule& schedule, TensorId tensor) {
  constexpr std::size_t kLimit = 3;
  std::string out;
  std::size_t total = 0;
  for (std::size_t phase = 0; phase < schedule.phases.size() && total < kLimit; ++phase) {
    const Phase::Compute* compute = schedule.phases[phase].compute();
    if (compute == nullptr) continue;
    std::size_t in_phase = 0;
    for (const KernelCommand& command : compute->commands) {
      if (in_phase == kLimit || total == kLimit) break;
      const bool uses = command.output == tensor ||
                        std::ranges::find(command.inputs, tensor) != command.inputs.end();
      if (!uses) continue;
      if (total != 0) out.append(", ");
      out.append(text::concat(phase, ":", command.specialization.operation, ":",
                              command.specialization.role));
      ++in_phase;
      ++total;
    }
  }
  return out;
}

std::string overlap_message(const Schedule& schedule, const Allocation& a, const Allocation& b) {
  return text::concat("live tensors ", a.tensor.value, " (", lowering::kind_text(a.kind), "; ",
                      usage_text(schedule, a.tensor), ") and ", b.tensor.value, " (",
                      lowering::kind_text(b.kind), "; ", usage_text(schedule, b.tensor),
                      ") overlap on tile ", a.tile, ": 0x", text::hex(a.address), "..0x",
                      text::hex(range_end(a)), " at phases ", a.live_from, "..", a.live_until,
                      " and 0x", text::hex(b.address), "..0x", text::hex(range_end(b)),
                      " at phases ", b.live_from, "..", b.live_until);
}

// Sorts `items` stably by bits [first_bit, end_bit) of `key(item)`, 11 bits per pass.
template <typename T, typename Key>
void radix_sort(std::vector<T>& items, unsigned first_bit, unsigned end_bit, Key key) {
  constexpr unsigned DIGIT_BITS = 11;
  constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT_BITS;
  std::vector<T> scratch(items.size());
  std::vector<std::size_t> start(BUCKETS);
  for (unsigned shift = first_bit; shift < end_bit; shift += DIGIT_BITS) {
    std::ranges::fill(start, 0);
    for (const T& item : items) ++start[(key(item) >> shift) & (BUCKETS - 1)];
    std::size_t offset = 0;
    for (std::size_t& bucket : start) offset += std::exchange(bucket, offset);
    for (const T& item : items) scratch[start[(key(item) >> shift) & (BUCKETS - 1)]++] = item;
    items.swap(scratch);
  }
}

// `candidate` covers `alias` in address and, unless the alias occupies nothing, in lifetime. An
// empty alias still names bytes of its source (a view that a transfer or a command resolves its
// address through), so it must lie inside the source's storage on its tile. The candidate's end
// saturates at the top of the 32-bit space.
bool covers(const Allocation& candidate, const Allocation& alias) {
  const std::uint64_t candidate_end =
      std::min<std::uint64_t>(range_end(candidate), std::numeric_limits<std::uint32_t>::max());
  if (candidate.address > alias.address || candidate_end < range_end(alias)) return false;
  return alias.is_empty() ||
         (candidate.live_from <= alias.live_from && candidate.live_until >= alias.live_until);
}

// Per position, whether the allocation is an alias backed by real storage: covered by a Home of
// its source on its tile, or by another alias of that source that is itself backed. An alias of
// its own tensor, or a cycle of aliases covering one another, has no storage behind it. Backing
// spreads outward from the homes, so chains of any length need no recursion.
std::vector<bool> backed_aliases(std::span<const Allocation> allocations) {
  std::vector<bool> backed(allocations.size(), false);
  // Aliases by (source tensor, tile), each with its position, in position order.
  std::vector<std::size_t> alias_positions;
  std::size_t last_source = 0;
  std::uint16_t last_tile = 0;
  for (std::size_t position = 0; position < allocations.size(); ++position) {
    const Allocation& allocation = allocations[position];
    const auto* alias = allocation.kind.home_alias_of();
    if (alias == nullptr || alias->source == allocation.tensor) continue;
    alias_positions.push_back(position);
    last_source = std::max(last_source, alias->source.value);
    last_tile = std::max(last_tile, allocation.tile);
  }
  if (alias_positions.empty()) return backed;
  const auto source_of = [&](std::size_t position) {
    return allocations[position].kind.home_alias_of()->source.value;
  };
  // Spreads backing from every Home: `waiting_for(tensor, tile, visit)` calls `visit` with the
  // position of every alias of that tensor waiting on that tile; each one the storage covers is
  // marked and spreads backing in turn.
  const auto spread_from_homes = [&](auto&& waiting_for) {
    std::vector<std::size_t> pending;
    for (std::size_t position = 0; position < allocations.size(); ++position) {
      if (!allocations[position].kind.is_home()) continue;
      pending.push_back(position);
      while (!pending.empty()) {
        const Allocation& storage = allocations[pending.back()];
        pending.pop_back();
        waiting_for(storage.tensor.value, storage.tile, [&](std::size_t waiting) {
          if (backed[waiting] || !covers(storage, allocations[waiting])) return;
          backed[waiting] = true;
          pending.push_back(waiting);
        });
      }
    }
  };

  // (source, tile, position) packed into one number when it fits 64 bits, sorted by a stable
  // radix sort on (source, tile); otherwise a comparison sort of triples.
  const auto tile_bits = static_cast<unsigned>(std::bit_width(last_tile));
  const auto source_bits = static_cast<unsigned>(std::bit_width(last_source));
  const auto position_bits = static_cast<unsigned>(std::bit_width(allocations.size()));
  if (source_bits + tile_bits + position_bits <= 64) {
    const unsigned location_shift = position_bits;
    std::vector<std::uint64_t> waiting;
    waiting.reserve(alias_positions.size());
    for (const std::size_t position : alias_positions) {
      waiting.push_back(
          (std::uint64_t{source_of(position)} << tile_bits | allocations[position].tile)
              << location_shift |
          position);
    }
    radix_sort(waiting, location_shift, location_shift + tile_bits + source_bits,
               [](std::uint64_t entry) { return entry; });
    const std::uint64_t position_mask = (std::uint64_t{1} << position_bits) - 1;
    spread_from_homes([&](std::size_t source, std::uint16_t tile, auto&& visit) {
      if (source > last_source || tile > last_tile) return;
      const std::uint64_t location = std::uint64_t{source} << tile_bits | tile;
      for (auto it = std::ranges::lower_bound(waiting, location << location_shift);
           it != waiting.end() && *it >> location_shift == location; ++it) {
        visit(static_cast<std::size_t>(*it & position_mask));
      }
    });
    return backed;
  }
  struct Waiting {
    std::size_t source;
    std::uint16_t tile;
    std::size_t position;
    auto operator<=>(const Waiting&) const = default;
  };
  std::vector<Waiting> waiting;
  waiting.reserve(alias_positions.size());
  for (const std::size_t position : alias_positions) {
    waiting.push_back(Waiting{source_of(position), allocations[position].tile, position});
  }
  std::ranges::sort(waiting);
  spread_from_homes([&](std::size_t source, std::uint16_t tile, auto&& visit) {
    for (auto it = std::ranges::lower_bound(waiting, Waiting{source, tile, 0});
         it != waiting.end() && it->source == source && it->tile == tile; ++it) {
      visit(it->position);
    }
  });
  return backed;
}

// One boundary of a live range on one tile. Ends sort before starts at the same phase, so a range
// ending at phase p never meets one starting at p.
struct LiveEvent {
  std::uint16_t tile;
  std::size_t phase;
  bool is_start;
  std::size_t position;

  auto operator<=>(const LiveEvent&) const = default;
};

// A live event packed for sorting: (tile, phase, is_start, position) in the bits of one key,
// with the allocation's address range carried along, so that the sweep in (tile, phase) order
// does not load allocations scattered all over the list.
struct PackedEvent {
  std::uint64_t key;
  std::uint32_t address;
  std::uint32_t size;
};

// Calls `emit(tile, phase, is_start, position)` for the boundaries of every allocation that takes
// part in the overlap test (non-empty Home and ExchangeStaging ranges), in position order.
template <typename Emit>
void for_each_live_event(std::span<const Allocation> allocations, Emit&& emit) {
  for (std::size_t position = 0; position < allocations.size(); ++position) {
    const Allocation& allocation = allocations[position];
    if (allocation.is_empty() || allocation.kind.is_home_alias()) continue;
    emit(allocation.tile, allocation.live_from, true, position);
    if (allocation.live_until != LIVE_FOREVER) {
      emit(allocation.tile, allocation.live_until, false, position);
    }
  }
}

// Calls `visit(tile, is_start, position, address, size)` for the live events ordered by (tile,
// phase, is_start, position); stops at the first visit that returns false. The events arrive in
// position order, so a stable sort on (tile, phase, is_start) alone gives that order: a radix sort
// of 11-bit digits of one packed key when the key and the position fit 64 bits together, else a
// comparison sort. Every tile is at most `last_tile`.
template <typename Visit>
void visit_sorted_live_events(std::span<const Allocation> allocations, std::size_t event_count,
                              std::uint16_t last_tile, std::size_t last_phase, Visit&& visit) {
  const auto tile_bits = static_cast<unsigned>(std::bit_width(last_tile));
  const auto phase_bits = static_cast<unsigned>(std::bit_width(last_phase));
  const auto position_bits = static_cast<unsigned>(std::bit_width(allocations.size()));
  const unsigned key_bits = tile_bits + phase_bits + 1;
  if (key_bits + position_bits > 64) {
    std::vector<LiveEvent> events;
    events.reserve(event_count);
    for_each_live_event(allocations, [&](std::uint16_t tile, std::size_t phase, bool is_start,
                                         std::size_t position) {
      events.push_back(LiveEvent{tile, phase, is_start, position});
    });
    std::ranges::sort(events);
    for (const LiveEvent& event : events) {
      const Allocation& allocation = allocations[event.position];
      if (!visit(event.tile, event.is_start, event.position, allocation.address, allocation.size)) {
        return;
      }
    }
    return;
  }
  std::vector<PackedEvent> packed;
  packed.reserve(event_count);
  for_each_live_event(
      allocations, [&](std::uint16_t tile, std::size_t phase, bool is_start, std::size_t position) {
        const std::uint64_t key = std::uint64_t{tile} << (phase_bits + 1) |
                                  std::uint64_t{phase} << 1 | (is_start ? 1U : 0U);
        packed.push_back(PackedEvent{key << position_bits | position, allocations[position].address,
                                     allocations[position].size});
      });
  radix_sort(packed, position_bits, position_bits + key_bits,
             [](const PackedEvent& event) { return event.key; });
  const std::uint64_t position_mask = (std::uint64_t{1} << position_bits) - 1;
  for (const PackedEvent& event : packed) {
    const std::uint64_t key = event.key >> position_bits;
    if (!visit(static_cast<std::uint16_t>(key >> (phase_bits + 1)), (key & 1U) != 0,
               static_cast<std::size_t>(event.key & position_mask), event.address, event.size)) {
      return;
    }
  }
}

}  // namespace

Result<void> validate_allocations(const Schedule& schedule) {
  const std::span<const Allocation> allocations = schedule.allocations;
  const std::vector<bool> backed = backed_aliases(allocations);

  std::size_t event_count = 0;
  std::uint16_t last_tile = 0;
  std::size_t last_phase = 0;
  for (std::size_t position = 0; position < allocations.size(); ++position) {
    const Allocation& allocation = allocations[position];
    if (allocation.tile >= schedule.tile_count) {
      return memory_error(outside_schedule_message(allocation, schedule.tile_count));
    }
    if (range_end(allocation) > std::numeric_limits<std::uint32_t>::max()) {
      return memory_error(address_overflow_message(allocation));
    }
    if (range_end(allocation) > MIREL21_DATA_LIMIT) {
      return memory_error(beyond_data_limit_message(allocation));
    }
    if (allocation.live_from > allocation.live_until) {
      return memory_error(inverted_live_range_message(allocation));
    }
    if (const auto* alias = allocation.kind.home_alias_of()) {
      if (!backed[position]) {
        const AllocationIndex index(allocations);
        return memory_error(unbacked_alias_message(schedule, index, allocation, alias->source));
      }
      continue;
    }
    if (allocation.is_empty()) continue;
    ++event_count;
    last_tile = std::max(last_tile, allocation.tile);
    last_phase = std::max(last_phase, allocation.live_from);
    if (allocation.live_until != LIVE_FOREVER) {
      ++event_count;
      last_phase = std::max(last_phase, allocation.live_until);
    }
  }

  // Tiles ascend; within a tile, phases ascend with ends first; positions break the remaining
  // ties so the first reported conflict is always the same. The active ranges of the current
  // tile are kept sorted by (address, position): a tile holds few at a time, so a flat list beats
  // a tree. They never overlap one another, so a new range only needs checking against its two
  // neighbours. Each keeps its end, so only a conflict loads allocations again.
  struct Active {
    std::uint32_t address;
    std::size_t position;
    std::uint64_t end;
  };
  const auto before = [](const Active& active, std::pair<std::uint32_t, std::size_t> key) {
    return std::pair(active.address, active.position) < key;
  };
  std::vector<Active> active;
  std::uint16_t current_tile = 0;
  Result<void> result;
  visit_sorted_live_events(
      allocations, event_count, last_tile, last_phase,
      [&](std::uint16_t tile, bool is_start, std::size_t position, std::uint32_t address,
          std::uint32_t size) {
        if (tile != current_tile) {
          active.clear();
          current_tile = tile;
        }
        const auto key = std::pair(address, position);
        const auto following = std::lower_bound(active.begin(), active.end(), key, before);
        if (!is_start) {
          if (following != active.end() && following->address == address &&
              following->position == position) {
            active.erase(following);
          }
          return true;
        }
        const std::uint64_t end = std::uint64_t{address} + size;
        if (following != active.begin() && std::prev(following)->end > address) {
          result = memory_error(overlap_message(schedule, allocations[position],
                                                allocations[std::prev(following)->position]));
          return false;
        }
        if (following != active.end() && following->address < end) {
          result = memory_error(
              overlap_message(schedule, allocations[position], allocations[following->position]));
          return false;
        }
        active.insert(following, Active{address, position, end});
        return true;
      });
  return result;
}

}  // namespace mirel
