// The exchange library: topologies (the card and hostile maps), point-to-point and multicast
// plans, row finalisation, address patches and offsets, instruction words and program assembly.
// Deterministic results, arguments untouched by failures, and the timing promises of offsets and
// finished programs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "mirel/exchange/exchange.hpp"

namespace mirel::fuzz {
namespace {

using exchange::ExchangeRow;
using exchange::Topology;

Topology topology(FuzzedDataProvider& input) {
  // Three inputs in four use vantor(); the rest get a hand-built map of 0 to 64 entries whose
  // physical ids may repeat.
  if (input.ConsumeIntegralInRange<int>(0, 3) != 0) return vantor();
  Topology out;
  out.logical_to_physical.resize(input.ConsumeIntegralInRange<std::size_t>(0, 64));
  for (std::uint16_t& physical : out.logical_to_physical) {
    physical = interesting_or_any<std::uint16_t>(input, {0, 1, 2, 45, 46, 47, 1471, 1472, 8191});
  }
  return out;
}

std::uint16_t logical(FuzzedDataProvider& input, const Topology& topology) {
  // About one draw in 16 is any 16-bit id, which may lie outside the topology.
  if (input.ConsumeIntegralInRange<int>(0, 15) == 0) return input.ConsumeIntegral<std::uint16_t>();
  // The floor of 1 keeps the range valid for an empty topology, where the only draw, 0, names no
  // tile.
  const std::size_t count = std::max<std::size_t>(topology.tile_count(), 1);
  return static_cast<std::uint16_t>(input.ConsumeIntegralInRange<std::size_t>(0, count - 1));
}

std::uint32_t count(FuzzedDataProvider& input) {
  return interesting_or_any<std::uint32_t>(input,
                                           {1, 2, 4, 63, 64, 65, 4095, 4096, 4147, 4148, 4149, 0});
}

std::uint32_t byte_address(FuzzedDataProvider& input) {
  return interesting_or_any<std::uint32_t>(
      input, {0x0, 0x4, 0x50000, 0x50004, 0x57FFC, 0x58000, 0x60002, 0xE7FFC, 0xFFFFC, 0x100000});
}

// Patches, offsets and program assembly on one row; `planned` rows come from a plan builder.
void exercise_row(FuzzedDataProvider& input, const ExchangeRow& row, bool planned,
                  exchange::PlanProgramBuilder& builder) {
  // The caller's row stays untouched; each stage works on the copy as left by the stage before.
  ExchangeRow patched = row;
  ExchangeRow before = patched;
  if (!exchange::patch_sender_address(patched, byte_address(input))) {
    require(patched == before, "a failed sender patch changed the row");
  }
  // before is reset after every stage so that each failure check covers only one operation.
  before = patched;
  if (!exchange::patch_receiver_address(patched, byte_address(input))) {
    require(patched == before, "a failed receiver patch changed the row");
  }
  before = patched;
  const std::uint32_t cycles =
      interesting_or_any<std::uint32_t>(input, {0, 1, 7, 100, 0x7FFFF, 0x80000, 0x80001});
  const auto cycles_before = exchange::plan_event_cycles(before);
  if (exchange::offset_plan(patched, cycles)) {
    const auto cycles_after = exchange::plan_event_cycles(patched);
    // Only planned rows must move by exactly `cycles`; the sum is taken in 64 bits so that, e.g.,
    // 0xFFFFFFF0 + 0x80000 cannot wrap and pass by accident.
    require(!planned || (cycles_before && cycles_after &&
                         std::uint64_t{*cycles_after} == std::uint64_t{*cycles_before} + cycles),
            "an offset row does not end that many cycles later");
  } else {
    require(patched == before, "a failed offset changed the row");
  }
  // One builder collects rows from every step, so appends after earlier successes and failures are
  // exercised.
  const exchange::PlanProgramBuilder builder_before = builder;
  if (!builder.append_scheduled_row(patched)) {
    // An overflow of the total advance is reported after the append; anything else leaves the
    // builder as it was.
    const auto total = exchange::plan_event_cycles(builder.words);
    require(builder == builder_before || !total, "a failed append changed the builder");
  }
}

}  // namespace
}  // namespace mirel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirel;
  using namespace mirel::fuzz;
  FuzzedDataProvider input(data, size);
  // The topology is fixed for the whole input, and every planned or hand-made row is appended to
  // the same builder.
  const exchange::Topology topology = fuzz::topology(input);
  exchange::PlanProgramBuilder builder;

  const std::size_t steps = input.ConsumeIntegralInRange<std::size_t>(1, 6);
  for (std::size_t step = 0; step < steps && input.remaining_bytes() > 0; ++step) {
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {
        const std::uint16_t sender = logical(input, topology);
        const std::uint16_t receiver = logical(input, topology);
        const std::uint32_t words = count(input);
        const auto plan = topology.point_to_point(sender, receiver, words);
        require(topology.point_to_point(sender, receiver, words) == plan,
                "point-to-point plans are not deterministic");
        if (!plan) break;
        exercise_row(input, plan->sender, true, builder);
        // A sender the plan accepted must map to a physical tile, whose id the receiver row is
        // finalised with.
        const auto physical = topology.physical(sender);
        require(physical.has_value(), "a planned sender has a physical id");
        const auto receiver_row = exchange::finalize_point_receiver(plan->receiver, *physical);
        if (receiver_row) exercise_row(input, *receiver_row, true, builder);
        break;
      }
      case 1: {
        const std::uint16_t sender = logical(input, topology);
        std::vector<std::uint16_t> receivers(input.ConsumeIntegralInRange<std::size_t>(0, 6));
        for (std::uint16_t& receiver : receivers) receiver = logical(input, topology);
        const std::uint32_t words = count(input);
        const std::uint32_t offset =
            interesting_or_any<std::uint32_t>(input, {0, 1, 40, 0x7FFFF, 0x80000});
        const auto plan = topology.multicast(sender, receivers, words, offset);
        require(topology.multicast(sender, receivers, words, offset) == plan,
                "multicast plans are not deterministic");
        if (!plan) break;
        // Receivers may repeat, and each copy still gets its own row.
        require(plan->receivers.size() == receivers.size(), "one receiver row per receiver");
        exercise_row(input, plan->sender, true, builder);
        for (const auto& row : plan->receivers) exercise_row(input, row, true, builder);
        break;
      }
      case 2: {
        // Single instruction words.
        std::uint32_t word = input.ConsumeIntegral<std::uint32_t>();
        const std::uint32_t before = word;
        const std::uint32_t advance = input.ConsumeIntegral<std::uint32_t>();
        // The rewrite either takes exactly the asked advance or leaves the word unchanged.
        if (exchange::set_instruction_advance(word, advance)) {
          require(exchange::instruction_advance(word) == advance,
                  "a rewritten word does not advance as asked");
        } else {
          require(word == before, "a failed advance rewrite changed the word");
        }
        const std::uint32_t count_minus_one = input.ConsumeIntegral<std::uint32_t>();
        const std::uint32_t direction = input.ConsumeIntegralInRange<std::uint32_t>(0, 9);
        const std::uint32_t base_word = input.ConsumeIntegral<std::uint32_t>();
        if (const auto send = exchange::encode_send(count_minus_one, direction, base_word)) {
          // A successfully encoded send advances by its count, one more than the encoded
          // count_minus_one.
          require(exchange::instruction_advance(*send) == count_minus_one + 1,
                  "a send word does not advance by its count");
        }
        (void)exchange::validate_count(input.ConsumeIntegral<std::uint32_t>());
        break;
      }
      default: {
        // Any nine words as a row.
        ExchangeRow row{};
        for (std::uint32_t& w : row) {
          // Random words are mixed with the entry, return, delay and zero words so that rows which
          // are partly well formed also appear.
          w = input.ConsumeBool()
                  ? input.ConsumeIntegral<std::uint32_t>()
                  : pick<std::uint32_t>(input, {exchange::ROW_ENTRY_WORD, exchange::ROW_RETURN_WORD,
                                                exchange::delay(5), 0});
        }
        // Passed as unplanned, so a successful offset on this row is not held to the timing check.
        exercise_row(input, row, false, builder);
        (void)exchange::finalize_point_receiver(row, input.ConsumeIntegral<std::uint16_t>());
        break;
      }
    }
  }

  const std::uint32_t horizon = input.ConsumeIntegral<std::uint32_t>();
  // Read before finish, which consumes the builder.
  const std::uint32_t busy = builder.event_cycles;
  const auto program = std::move(builder).finish(horizon);
  if (program) {
    const auto cycles = exchange::plan_event_cycles(*program);
    // A finished program must end exactly on the horizon, which therefore cannot be less than the
    // cycles already scheduled.
    require(horizon >= busy && cycles && *cycles == horizon,
            "a finished program does not end on its horizon");
    require(program->front() == exchange::ROW_ENTRY_WORD &&
                program->back() == exchange::ROW_RETURN_WORD,
            "a finished program is not framed by the entry and return words");
  }
  return 0;
}
