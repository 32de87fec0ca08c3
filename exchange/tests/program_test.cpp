/*
 * Tests the plan program builder, which joins exchange rows onto one tile timeline counted in
 * absolute cycles and then pads it to a shared horizon. A builder starts out holding the entry
 * word. append_scheduled_row drops the row's entry and return markers and shortens the row's first
 * timed delay by the cycles already spent, so the row's events keep their absolute cycles; a
 * rejected row leaves the builder unchanged. finish then adds delay words up to the horizon and
 * one return word. The last test finishes random point-to-point and multicast plans this way and
 * checks that each receive still lines up with its send.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirel/exchange/exchange.hpp"

namespace mirel::exchange {
namespace {

using Words = std::vector<std::uint32_t>;

// Wraps a field text in the scheduling error returned by failing builder calls, so expectations
// compare whole errors.
ExchangeError schedule(std::string_view field) { return {ExchangeError::Schedule{field}}; }

// A builder whose tile is busy until cycle 40.
PlanProgramBuilder busy_until_40() {
  PlanProgramBuilder builder;
  // delay(39) advances 40 cycles, so the row's only timed event ends at cycle 40; the entry and
  // return words advance nothing.
  const ExchangeRow row = {ROW_ENTRY_WORD, delay(39), ROW_RETURN_WORD, 0, 0, 0, 0, 0, 0};
  // The builder keeps its own entry word and drops the row's return word, leaving {entry,
  // delay(39)}.
  EXPECT_TRUE(builder.append_scheduled_row(row).has_value());
  EXPECT_EQ(builder.event_cycles, 40u);
  return builder;
}

TEST(PlanProgramBuilder, StartsWithTheEntryWord) {
  const PlanProgramBuilder builder;
  // A default builder already holds the entry word, so appended rows never add a second one and
  // finish only closes the program.
  EXPECT_EQ(builder.words, Words{ROW_ENTRY_WORD});
  EXPECT_EQ(builder.event_cycles, 0u);
}

TEST(PlanProgramBuilder, FinishPadsToTheHorizon) {
  struct Case {
    std::uint32_t horizon;
    Words program;
  };
  // A delay word covers at most 0x80000 cycles (field 0x7FFFF plus one), so padding splits into
  // full words and a remainder: 3 * 0x80000 + 5 becomes three full words and delay(4). A horizon
  // of 0 adds no delay. The raw 0x41800003 and 0x43A00000 are the entry and return words.
  const Case cases[] = {
      {0, {0x41800003, 0x43A00000}},
      {10, {0x41800003, delay(9), 0x43A00000}},
      {0x80000, {0x41800003, delay(0x7FFFF), 0x43A00000}},
      // Padding beyond one delay word is split, never truncated.
      {0x80001, {0x41800003, delay(0x7FFFF), delay(0), 0x43A00000}},
      {3 * 0x80000 + 5,
       {0x41800003, delay(0x7FFFF), delay(0x7FFFF), delay(0x7FFFF), delay(4), 0x43A00000}},
      {4 * 0x80000,
       {0x41800003, delay(0x7FFFF), delay(0x7FFFF), delay(0x7FFFF), delay(0x7FFFF), 0x43A00000}},
  };
  for (const Case& c : cases) {
    const auto program = PlanProgramBuilder{}.finish(c.horizon);
    ASSERT_TRUE(program.has_value()) << c.horizon;
    EXPECT_EQ(*program, c.program) << c.horizon;
    // plan_event_cycles sums every word's advance, so this checks that the padding adds up exactly
    // to the horizon.
    EXPECT_EQ(plan_event_cycles(*program), c.horizon);
  }
  // The largest horizon still adds up exactly.
  const auto longest = busy_until_40().finish(0xFFFFFFFF);
  // Padding 0xFFFFFFFF - 40 cycles takes thousands of delay words, yet the sum still lands on
  // 0xFFFFFFFF without 32-bit overflow, and only one return word is added.
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(plan_event_cycles(*longest), 0xFFFFFFFFu);
  EXPECT_EQ(std::count(longest->begin(), longest->end(), ROW_RETURN_WORD), 1);

  // A horizon earlier than the cycles already scheduled is an error; a horizon equal to them adds
  // no padding.
  EXPECT_EQ(busy_until_40().finish(39),
            std::unexpected(schedule("plan horizon precedes tile events")));
  EXPECT_EQ(busy_until_40().finish(40), (Words{ROW_ENTRY_WORD, delay(39), ROW_RETURN_WORD}));
}

TEST(PlanProgramBuilder, KeepsAbsoluteCycles) {
  // delay(139) ends at cycle 140 and the send word takes one more cycle, so the row's events end
  // at 141.
  const ExchangeRow sender = {
      ROW_ENTRY_WORD, delay(139), 0x78000001, ROW_RETURN_WORD, 0, 0, 0, 0, 0};
  PlanProgramBuilder fresh;
  ASSERT_TRUE(fresh.append_scheduled_row(sender).has_value());
  EXPECT_EQ(fresh.words, (Words{ROW_ENTRY_WORD, delay(139), 0x78000001}));
  EXPECT_EQ(fresh.event_cycles, 141u);

  PlanProgramBuilder busy = busy_until_40();
  // The busy builder is already at cycle 40, so the first delay becomes delay(99), 100 cycles,
  // behind the existing delay(39): 40 + 100 = 140, the same as on a fresh builder.
  ASSERT_TRUE(busy.append_scheduled_row(sender).has_value());
  // The send still starts at cycle 140.
  EXPECT_EQ(busy.words, (Words{ROW_ENTRY_WORD, delay(39), delay(99), 0x78000001}));
  EXPECT_EQ(busy.event_cycles, 141u);

  // A row whose first timed word is an XPIC delay behind a zero-advance word.
  const ExchangeRow receiver = {
      ROW_ENTRY_WORD, 0, delay_xpic(99, 0, 7), delay(5), ROW_RETURN_WORD, 0, 0, 0, 0};
  PlanProgramBuilder busy_receiver = busy_until_40();
  // The zero-advance word before the first timed word passes through unchanged. The XPIC delay's
  // 100 cycles become 60 (delay_xpic(59)), so it still ends at 100, and delay(5) brings the total
  // to 106.
  ASSERT_TRUE(busy_receiver.append_scheduled_row(receiver).has_value());
  EXPECT_EQ(busy_receiver.words,
            (Words{ROW_ENTRY_WORD, delay(39), 0, delay_xpic(59, 0, 7), delay(5)}));
  EXPECT_EQ(busy_receiver.event_cycles, 106u);
}

TEST(PlanProgramBuilder, FailedAppendChangesNothing) {
  const ExchangeRow template_row =
      Topology::vantor().point_to_point(0, 1, 1).value().receiver;  // word 0 is a patch index
  struct Case {
    ExchangeRow row;
    std::string_view field;
  };
  // Each case runs on a builder busy until cycle 40. The row must start with the entry word, hold
  // a return word and have a timed word before that return. Its first timed word must end after
  // cycle 40 and must be a delay. delay(39) would end exactly at 40, and delay(10) ends at 11,
  // both inside time already taken. 0x7FE00001 is a send word.
  const Case cases[] = {
      {template_row, "exchange row entry"},
      {{ROW_ENTRY_WORD, delay(100), 0, 0, 0, 0, 0, 0, 0}, "exchange row return"},
      {{ROW_ENTRY_WORD, delay(1), delay(1), delay(1), delay(1), delay(1), delay(1), delay(1),
        delay(1)},
       "exchange row return"},
      {{ROW_ENTRY_WORD, ROW_RETURN_WORD, 0, 0, 0, 0, 0, 0, 0}, "exchange row has no timed event"},
      {{ROW_ENTRY_WORD, 0, 0, ROW_RETURN_WORD, delay(100), 0, 0, 0, 0},
       "exchange row has no timed event"},
      {{ROW_ENTRY_WORD, delay(39), ROW_RETURN_WORD, 0, 0, 0, 0, 0, 0},
       "overlapping tile exchange roles"},
      {{ROW_ENTRY_WORD, delay(10), delay(100), ROW_RETURN_WORD, 0, 0, 0, 0, 0},
       "overlapping tile exchange roles"},
      {{ROW_ENTRY_WORD, 0x7FE00001, ROW_RETURN_WORD, 0, 0, 0, 0, 0, 0},
       "first scheduled event is not a delay"},
  };
  for (const Case& c : cases) {
    PlanProgramBuilder builder = busy_until_40();
    const PlanProgramBuilder before = builder;
    EXPECT_EQ(builder.append_scheduled_row(c.row), std::unexpected(schedule(c.field))) << c.field;
    // A rejected row must leave the builder equal to the copy taken before the call.
    EXPECT_EQ(builder, before) << c.field;
  }
  // On a fresh builder a row without timed words is appended as it is.
  PlanProgramBuilder fresh;
  // With nothing scheduled yet, a row lacking timed words is accepted. Its markers go, the zero
  // word stays and the cycle count stays 0.
  ASSERT_TRUE(fresh.append_scheduled_row({ROW_ENTRY_WORD, 0, ROW_RETURN_WORD, 0, 0, 0, 0, 0, 0})
                  .has_value());
  EXPECT_EQ(fresh.words, (Words{ROW_ENTRY_WORD, 0}));
  EXPECT_EQ(fresh.event_cycles, 0u);
}

// Cycle at which the first word matching `is_kind` starts in `words`, and that word.
struct Located {
  // Cycles advanced by the words before the match.
  std::uint64_t cycle = 0;
  std::uint32_t word = 0;
  // False when no word matched; the other fields are then zero.
  bool found = false;
};
template <typename IsKind>
Located locate(const Words& words, IsKind is_kind) {
  // Adding the advance after the check gives the cycle a word starts at, not ends at: in {entry,
  // delay(139), send} the send starts at 140.
  std::uint64_t cycle = 0;
  for (const std::uint32_t word : words) {
    if (is_kind(word)) return {cycle, word, true};
    cycle += instruction_advance(word);
  }
  return {};
}
// Send words carry 01111 in the top five bits, as 0x78000001 does.
bool is_send(std::uint32_t word) { return (word & 0xF8000000u) == 0x78000000u; }
// XPIC delay words carry the 0x64000000 prefix in their top six bits, as every delay_xpic encoding
// does.
bool is_xpic(std::uint32_t word) { return (word & 0xFC000000u) == 0x64000000u; }

// Seeded random plans: point-to-point and multicast, one to eight receivers, counts 1..4148,
// multicast start offsets and row offsets, addresses bound. Every row is finished in a builder of
// its own at a horizon covering all rows of its plan. Failures are collected and asserted once.
TEST(PlanProgramBuilder, RandomPlansFinishOnOneTimeline) {
  const Topology card = Topology::vantor();
  // A fixed seed makes every run draw the same 3000 plans.
  std::mt19937_64 random(0x6d6972656cULL);
  const auto uniform = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
  };
  std::size_t failures = 0;
  std::string first_failure;
  // Only the first failure's text is kept and the rest are counted, so one broken property cannot
  // flood the log.
  const auto fail = [&](std::size_t plan_index, std::string_view what) {
    if (failures++ == 0)
      first_failure = "plan " + std::to_string(plan_index) + ": " + std::string(what);
  };

  for (std::size_t plan_index = 0; plan_index < 3000; ++plan_index) {
    const auto sender = static_cast<std::uint16_t>(uniform(0, card.tile_count() - 1));
    std::vector<std::uint16_t> receivers;
    const std::size_t receiver_count = uniform(1, 8);
    // Redraws until the receivers are distinct and none is the sender.
    while (receivers.size() < receiver_count) {
      const auto receiver = static_cast<std::uint16_t>(uniform(0, card.tile_count() - 1));
      if (receiver != sender &&
          std::find(receivers.begin(), receivers.end(), receiver) == receivers.end()) {
        receivers.push_back(receiver);
      }
    }
    // Half the plans use short transfers of 1..70 words; the rest range up to MAX_TRANSFER_WORDS.
    const auto count = static_cast<std::uint32_t>(
        uniform(0, 1) == 0 ? uniform(1, 70) : uniform(1, MAX_TRANSFER_WORDS));

    ExchangeRow sender_row{};
    std::vector<ExchangeRow> receiver_rows;
    if (receiver_count == 1 && uniform(0, 1) == 0) {
      const auto plan = card.point_to_point(sender, receivers[0], count);
      if (!plan) {
        fail(plan_index, debug_string(plan.error()));
        continue;
      }
      sender_row = plan->sender;
      // finalize_point_receiver takes the sender's physical tile id, not its logical one.
      const auto receiver =
          finalize_point_receiver(plan->receiver, card.logical_to_physical[sender]);
      if (!receiver) {
        fail(plan_index, debug_string(receiver.error()));
        continue;
      }
      receiver_rows.push_back(*receiver);
    } else {
      // Natural starts stay below 79 and mux times below 113, so receive cycles stay below 4096.
      const auto offset = static_cast<std::uint32_t>(uniform(0, 3900));
      const auto plan = card.multicast(sender, receivers, count, offset);
      if (!plan) {
        fail(plan_index, debug_string(plan.error()));
        continue;
      }
      sender_row = plan->sender;
      receiver_rows = plan->receivers;
    }
    std::uint32_t row_offset = 0;
    // One plan in three is shifted. Of those, one in four moves by up to 0x80000 cycles (a full
    // delay word) and the rest by 1..500. Every row of the plan gets the same offset, so sends and
    // receives keep their distance.
    if (uniform(0, 2) == 0) {
      row_offset =
          static_cast<std::uint32_t>(uniform(0, 3) == 0 ? uniform(1, 0x80000) : uniform(1, 500));
      bool offset_ok = offset_plan(sender_row, row_offset).has_value();
      for (ExchangeRow& row : receiver_rows)
        offset_ok = offset_ok && offset_plan(row, row_offset).has_value();
      if (!offset_ok) {
        fail(plan_index, "offset failed");
        continue;
      }
    }
    // Sender base addresses are word aligned below 0x100000; receiver addresses are word aligned
    // within 0x50000..0x57FFC.
    bool bound =
        patch_sender_address(sender_row, static_cast<std::uint32_t>(uniform(0, 0x3FFFF) * 4))
            .has_value();
    for (ExchangeRow& row : receiver_rows) {
      bound = bound && patch_receiver_address(
                           row, static_cast<std::uint32_t>(0x50000 + uniform(0, 0x1FFF) * 4))
                           .has_value();
    }
    if (!bound) {
      fail(plan_index, "address binding failed");
      continue;
    }

    // The horizon is the latest end among the plan's rows plus 0..3 cycles of slack, so the row
    // that ends last may need no padding at all.
    std::uint32_t horizon = plan_event_cycles(sender_row).value_or(0);
    for (const ExchangeRow& row : receiver_rows) {
      horizon = std::max(horizon, plan_event_cycles(row).value_or(0));
    }
    horizon += static_cast<std::uint32_t>(uniform(0, 3));

    // Each row gets a fresh builder, so its timeline starts at cycle 0 and finish pads it to the
    // shared horizon.
    const auto finish_row = [&](const ExchangeRow& row) -> std::optional<Words> {
      PlanProgramBuilder builder;
      if (!builder.append_scheduled_row(row)) return std::nullopt;
      auto program = std::move(builder).finish(horizon);
      if (!program) return std::nullopt;
      return std::move(*program);
    };
    const auto check_program = [&](const Words& program) {
      // Exactly one entry word, in first place, and exactly one return word, in last place.
      if (std::count(program.begin(), program.end(), ROW_ENTRY_WORD) != 1 ||
          std::count(program.begin(), program.end(), ROW_RETURN_WORD) != 1 ||
          program.front() != ROW_ENTRY_WORD || program.back() != ROW_RETURN_WORD) {
        fail(plan_index, "markers");
      }
      if (plan_event_cycles(program) != horizon)
        fail(plan_index, "program does not end on the horizon");
    };

    const auto sender_program = finish_row(sender_row);
    if (!sender_program) {
      fail(plan_index, "sender row rejected");
      continue;
    }
    check_program(*sender_program);
    // The send's start cycle on the sender's timeline is the reference for every receiver.
    const Located send = locate(*sender_program, is_send);
    if (!send.found) {
      fail(plan_index, "no send word");
      continue;
    }
    const std::uint32_t s = card.logical_to_physical[sender];
    for (std::size_t i = 0; i < receiver_rows.size(); ++i) {
      const auto program = finish_row(receiver_rows[i]);
      if (!program) {
        fail(plan_index, "receiver row rejected");
        continue;
      }
      check_program(*program);
      const Located xpic = locate(*program, is_xpic);
      // The receive must line up with the send: the XPIC immediate plus the row offset must equal
      // the send cycle plus time_to_mux between the two physical tiles, which may be negative.
      const std::int64_t mux = time_to_mux(s, card.logical_to_physical[receivers[i]]);
      // Bits 14..25 hold the XPIC immediate, one less than the word's advance.
      const std::uint64_t immediate = (xpic.word >> 14) & 0xFFF;
      // The XPIC delay starts `row_offset` cycles in, where the plan's own timeline begins.
      if (!xpic.found || xpic.cycle != row_offset ||
          static_cast<std::int64_t>(immediate + row_offset) !=
              static_cast<std::int64_t>(send.cycle) + mux) {
        fail(plan_index, "receive timing");
      }
      // The low 13 bits of the XPIC word must name the sender's physical tile.
      if ((xpic.word & 0x1FFF) != s) fail(plan_index, "receiver listens to another tile");
    }
  }
  EXPECT_EQ(failures, 0u) << first_failure;
}

}  // namespace
}  // namespace mirel::exchange
