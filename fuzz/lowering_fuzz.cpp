// Schedule validation and lowering: hand-made schedules of a few allocations, exchange phases and
// compute phases, valid or not. Allocation validation must agree with a brute-force reading of
// the storage rules, the allocation index with a linear scan, and lowering must be deterministic
// and leave the schedule untouched.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "fuzz_support.hpp"
#include "mirel/lowering.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel::fuzz {
namespace {

// Tensor ids are drawn from 0 to 7 only, so allocations, transfers, commands and the probes in
// check_index often name the same tensor.
constexpr std::size_t TENSORS = 8;
// At most this many phases; live_from runs to 8 and live_until to 9, so lifetimes can start or end
// past the last phase.
constexpr std::size_t PHASES = 8;

std::uint16_t tile(FuzzedDataProvider& input, std::uint16_t tile_count) {
  // Now and then one past the schedule's tiles.
  return input.ConsumeIntegralInRange<std::uint16_t>(0, tile_count);
}

TensorId tensor(FuzzedDataProvider& input) {
  return TensorId{input.ConsumeIntegralInRange<std::size_t>(0, TENSORS - 1)};
}

// A base from the list plus 0 to 128 in steps of 16. Entries listed twice are twice as likely. An
// arbitrary base near the top of the 32-bit range wraps modulo 2^32 when the offset is added.
std::uint32_t address(FuzzedDataProvider& input) {
  const std::uint32_t base = interesting_or_any<std::uint32_t>(
      input, {0x50000, 0x50000, 0x54000, 0x57FF0, 0x60000, 0x60000, 0x80000, 0xE7FF0, 0xFFFFFF00});
  return base + 16 * input.ConsumeIntegralInRange<std::uint32_t>(0, 8);
}

// Zero is among the sizes, so some allocations cover no bytes.
std::uint32_t size(FuzzedDataProvider& input) {
  return interesting_or_any<std::uint32_t>(input,
                                           {0, 4, 6, 16, 32, 48, 64, 256, 0x4000, 0x8000, 0x10000});
}

// Fields are drawn independently. So live_until is often below live_from, and a home alias may
// name its own tensor or a source with no Home on that tile; either breaks the storage rules, and
// validation must then reject the schedule.
Allocation allocation(FuzzedDataProvider& input, std::uint16_t tile_count) {
  Allocation out;
  out.tensor = tensor(input);
  out.tile = tile(input, tile_count);
  out.address = address(input);
  out.size = size(input);
  out.live_from = input.ConsumeIntegralInRange<std::size_t>(0, PHASES);
  // One draw in six is LIVE_FOREVER; otherwise the end is anywhere from 0 to 9, often below the
  // start.
  out.live_until = input.ConsumeIntegralInRange<int>(0, 5) == 0
                       ? LIVE_FOREVER
                       : input.ConsumeIntegralInRange<std::size_t>(0, PHASES + 1);
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      out.kind = AllocationKind::home_alias(tensor(input));
      break;
    case 1:
      out.kind = AllocationKind::exchange_staging(input.ConsumeIntegralInRange<std::size_t>(0, 6));
      break;
    default:
      out.kind = AllocationKind::home();
      break;
  }
  return out;
}

// Half the phases are exchanges of up to six transfers, a quarter of them with their own staging
// address. The rest are compute phases of up to four commands, each with up to four inputs and
// exactly one argument.
Phase phase(FuzzedDataProvider& input, std::uint16_t tile_count, std::size_t index) {
  if (input.ConsumeBool()) {
    Phase::Exchange exchange;
    exchange.transfers.resize(input.ConsumeIntegralInRange<std::size_t>(0, 6));
    for (Transfer& transfer : exchange.transfers) {
      transfer.source_tile = tile(input, tile_count);
      transfer.destination_tile = tile(input, tile_count);
      transfer.tensor = tensor(input);
      transfer.bytes =
          interesting_or_any<std::uint32_t>(input, {4, 16, 64, 514, 4096, 16592, 16596, 0x8000, 0});
      if (input.ConsumeIntegralInRange<int>(0, 3) == 0) transfer.staging_address = address(input);
    }
    return Phase{std::move(exchange)};
  }
  // The op id is the phase's own index half the time, otherwise any value.
  Phase::Compute compute{OpId{input.ConsumeBool() ? index : input.ConsumeIntegral<std::size_t>()},
                         {}};
  compute.commands.resize(input.ConsumeIntegralInRange<std::size_t>(0, 4));
  for (KernelCommand& command : compute.commands) {
    command.tile = tile(input, tile_count);
    command.output = tensor(input);
    const std::size_t inputs = input.ConsumeIntegralInRange<std::size_t>(0, 4);
    for (std::size_t i = 0; i < inputs; ++i) command.inputs.push_back(tensor(input));
    command.arguments.push_back(input.ConsumeIntegral<std::uint32_t>());
    command.specialization.operation = pick<std::string_view>(input, {"gemm", "copy_u64", ""});
    command.specialization.role = pick<std::string_view>(input, {"body", "tail"});
    command.specialization.worker_count = input.ConsumeIntegral<std::uint8_t>();
  }
  return Phase{std::move(compute)};
}

Schedule schedule(FuzzedDataProvider& input) {
  Schedule out;
  out.tile_count = interesting_or_any<std::uint16_t>(input, {1, 2, 3, 4, 8, 16, 1472, 1473});
  // Bounded work: tiles beyond a few thousand only lengthen the per-tile programs.
  if (out.tile_count > 4096) out.tile_count = 4096;
  // Tiles named by allocations, transfers and commands come from 0 to min(tile_count, 16). With
  // tile_count 3 that is 0 to 3, where 3 lies off the schedule; with 1472 it is 0 to 16, all on
  // it; with 0 every named tile is off it.
  const std::uint16_t named_tiles = std::min<std::uint16_t>(out.tile_count, 16);
  out.allocations.resize(input.ConsumeIntegralInRange<std::size_t>(0, 24));
  for (Allocation& a : out.allocations) a = allocation(input, named_tiles);
  out.phases.resize(input.ConsumeIntegralInRange<std::size_t>(0, PHASES));
  for (std::size_t p = 0; p < out.phases.size(); ++p) out.phases[p] = phase(input, named_tiles, p);
  return out;
}

// Computed in 64 bits so address plus size cannot wrap: 0xFFFFFF00 plus 0x10000 is 0x10000FF00,
// which the first rule rejects.
std::uint64_t end(const Allocation& a) { return std::uint64_t{a.address} + a.size; }

// The storage rules read literally, by brute force over every pair.
bool keeps_storage_rules(const Schedule& schedule) {
  const auto& list = schedule.allocations;
  // Every allocation lies on a tile of the schedule, ends inside the tile's data memory and has a
  // live range that does not end before it starts, whether or not it occupies anything.
  for (const Allocation& a : list) {
    if (a.tile >= schedule.tile_count || end(a) > std::numeric_limits<std::uint32_t>::max() ||
        end(a) > MIREL21_DATA_LIMIT || a.live_from > a.live_until) {
      return false;
    }
  }
  // Backed aliases: covered by a Home of another tensor, directly or through backed aliases; in
  // address always, and in lifetime unless the alias occupies nothing.
  std::vector<bool> backed(list.size(), false);
  // Repeats passes until one marks no new alias, so an alias backed only through another alias is
  // found whatever their order in the list. Each pass either marks one more alias or ends the
  // loop, so it runs at most list.size() + 1 times.
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto* alias = list[i].kind.home_alias_of();
      // An alias of its own tensor is never marked, so it fails the check after the loop.
      if (alias == nullptr || backed[i] || alias->source == list[i].tensor) continue;
      for (std::size_t j = 0; j < list.size(); ++j) {
        const Allocation& c = list[j];
        const bool storage = c.kind.is_home() || (c.kind.is_home_alias() && backed[j]);
        const std::uint64_t c_end = std::min<std::uint64_t>(end(c), 0xFFFFFFFF);
        // An alias that occupies nothing needs no lifetime cover; otherwise the covering
        // allocation must be live from no later and until no earlier than the alias.
        const bool in_lifetime = list[i].is_empty() || (c.live_from <= list[i].live_from &&
                                                        c.live_until >= list[i].live_until);
        if (storage && c.tensor == alias->source && c.tile == list[i].tile &&
            c.address <= list[i].address && c_end >= end(list[i]) && in_lifetime) {
          backed[i] = true;
          grew = true;
          break;
        }
      }
    }
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].kind.is_home_alias() && !backed[i]) return false;
  }
  // Non-empty, non-alias allocations on one tile may not share a byte while their lifetimes
  // overlap. Ranges are half-open, so [0x50000, 0x50010) and [0x50010, 0x50020) do not clash.
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      const Allocation& a = list[i];
      const Allocation& b = list[j];
      if (a.is_empty() || b.is_empty() || a.kind.is_home_alias() || b.kind.is_home_alias()) {
        continue;
      }
      if (a.tile == b.tile &&
          lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until) &&
          a.address < end(b) && b.address < end(a)) {
        return false;
      }
    }
  }
  return true;
}

// The allocation index against a linear scan of the list.
void check_index(FuzzedDataProvider& input, const Schedule& schedule) {
  // Four probes, each with a tile from 0 to 16 and a phase from 0 to 9, so probes also land on
  // tiles and phases the schedule never uses.
  const AllocationIndex index(schedule.allocations);
  for (int probe = 0; probe < 4; ++probe) {
    const TensorId t = tensor(input);
    const std::uint16_t on = input.ConsumeIntegralInRange<std::uint16_t>(0, 16);
    const std::size_t compute_phase = input.ConsumeIntegralInRange<std::size_t>(0, PHASES + 1);
    std::vector<const Allocation*> expected;
    for (const Allocation& a : schedule.allocations) {
      if (a.tensor == t && a.tile == on) expected.push_back(&a);
    }
    // Compared pointer by pointer: the index must hand back the schedule's own allocations for
    // that tensor and tile, in list order.
    std::vector<const Allocation*> found;
    for (const Allocation& a : index.at(t, on)) found.push_back(&a);
    require(found == expected, "allocation index candidates differ from the list");

    // Expected home: the first allocation in list order that has a home address.
    std::optional<std::uint32_t> home;
    for (const Allocation* a : expected) {
      if (a->kind.has_home_address()) {
        home = a->address;
        break;
      }
    }
    const auto home_address = index.home_address(t, on);
    require(home_address.has_value() == home.has_value() && (!home || *home_address == *home),
            "home address differs from the first home allocation");
    // Expected compute input: the first staging allocation with live_from < phase <= live_until
    // wins over the home. A staging copy live from 2 until 4 serves compute phases 3 and 4, while
    // phase 2 still reads the home address.
    std::optional<std::uint32_t> read = home;
    for (const Allocation* a : expected) {
      if (a->kind.is_exchange_staging() && a->live_from < compute_phase &&
          compute_phase <= a->live_until) {
        read = a->address;
        break;
      }
    }
    const auto input_address = index.compute_input_address(t, on, compute_phase);
    require(input_address.has_value() == read.has_value() && (!read || *input_address == *read),
            "compute input address differs from its definition");
  }
}

}  // namespace
}  // namespace mirel::fuzz

// Validates, probes the index and lowers one drawn schedule; each step must give an equal result
// when repeated.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirel;
  using namespace mirel::fuzz;
  FuzzedDataProvider input(data, size);
  const Schedule schedule = fuzz::schedule(input);
  const Schedule before = schedule;

  const auto valid = validate_allocations(schedule);
  require(valid.has_value() == keeps_storage_rules(schedule),
          valid ? "validation accepts a schedule that breaks the storage rules"
                : "validation rejects a schedule that keeps the storage rules",
          valid ? "" : debug_string(valid.error()));
  require(validate_allocations(schedule) == valid, "validation is not deterministic");
  check_index(input, schedule);

  const exchange::Topology& topology = vantor();
  // Lowered onto the fixed card whatever the schedule's tile count. Failure is allowed, but both
  // calls must give equal results.
  const auto exchanges = lower_exchanges(schedule, topology);
  require(lower_exchanges(schedule, topology) == exchanges,
          "exchange lowering is not deterministic");
  if (exchanges) {
    // next walks the lowered phases in step with the schedule's exchange phases; each lowered
    // phase records the index of the schedule phase it came from.
    std::size_t next = 0;
    for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
      const auto* exchange = schedule.phases[p].exchange();
      if (exchange == nullptr) continue;
      require(next < exchanges->size() && (*exchanges)[next].phase == p,
              "one lowered phase per exchange phase, in order");
      require((*exchanges)[next].epochs.size() == (exchange->transfers.empty() ? 0u : 1u),
              "one epoch exactly when the phase has transfers");
      ++next;
    }
    require(next == exchanges->size(), "one lowered phase per exchange phase");
  }
  const auto programs = lower_tile_programs(schedule, topology);
  if (programs) {
    // Checked only on success, which must cover every tile, numbered from 0 upwards.
    require(programs->size() == schedule.tile_count, "one tile program per tile");
    for (std::size_t t = 0; t < programs->size(); ++t) {
      require((*programs)[t].tile == t, "tile programs in tile order");
    }
  }
  require(schedule == before, "validation or lowering changed the schedule");
  return 0;
}
