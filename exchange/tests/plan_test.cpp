/*
 * Exercises the exchange planner on the card topology from Topology::vantor and on small
 * hand-built topologies. Point-to-point and multicast plans are compared word for word with worked
 * rows, their cycle spans are measured with plan_event_cycles, and each error path is checked for
 * the exact ExchangeError it returns. The follow-up steps finalize_point_receiver,
 * patch_sender_address, patch_receiver_address and offset_plan are tested for the fields they
 * rewrite and for leaving the row unchanged on failure. A recording log sink confirms one debug
 * event per successful plan.
 */
#include "mirel/exchange/plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "mirel/exchange/topology.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/log.hpp"

namespace mirel::exchange {
namespace {

// Builds the expected Schedule error so results can be compared with ==.
ExchangeError schedule(std::string_view field) { return {ExchangeError::Schedule{field}}; }
const ExchangeError address(std::uint32_t a) { return {ExchangeError::Address{a}}; }

const Topology& card() {
  // Built once on first use and shared by every test; its logical tiles run to 1471, so 1472 is
  // the first out of range.
  static const Topology topology = Topology::vantor();
  return topology;
}

// A point-to-point plan is a fixed-size value with no heap storage.
static_assert(std::is_trivially_copyable_v<Plan>);
// Holds exactly a sender row and a receiver row, with nothing else.
static_assert(sizeof(Plan) == 2 * ROW_WORDS * sizeof(std::uint32_t));

// Logical 0 and 1 are physical 0 and 2, mux time -28. Word 0 of each receiver row is a patch
// index, not an instruction; finalising drops it.
TEST(PointToPoint, WorkedRows) {
  struct Case {
    std::uint32_t count;
    ExchangeRow sender;
    ExchangeRow receiver;
  };
  // Count 100 does not fit encode_send's 6-bit count field, so the sender's send word carries the
  // maximum 63 (0x7FE00001) and another word follows it.
  const Case cases[] = {
      {1,
       {0x41800003, 0x40A0008B, 0x78000001, 0x43A00000, 0, 0, 0, 0, 0},
       {1, 0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000, 0, 0}},
      {100,
       {0x41800003, 0x40A0008B, 0x7FE00001, 0x74600001, 0x43A00000, 0, 0, 0, 0},
       {1, 0x41800003, 0x641C0000, 0x61980000, 0x640BC640, 0x40A00038, 0x43A00000, 0, 0}},
      // Count 52 puts the PIC delay before the one-cycle XPIC delay.
      {52,
       {0x41800003, 0x40A0008B, 0x7E600001, 0x43A00000, 0, 0, 0, 0, 0},
       {1, 0x41800003, 0x641C0000, delay_pic(50, 0, 0), delay_xpic(0, 0, 1600), delay(56),
        0x43A00000, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto plan = card().point_to_point(0, 1, c.count);
    ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
    EXPECT_EQ(plan->sender, c.sender) << c.count;
    EXPECT_EQ(plan->receiver, c.receiver) << c.count;
  }
  const auto plan = card().point_to_point(0, 1, 1);
  // The receiver row above, shifted one word left with the patch index removed; source 0 leaves
  // word 1 as it was.
  const ExchangeRow finalised = {0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005,
                                 0x43A00000, 0,          0,          0};
  EXPECT_EQ(finalize_point_receiver(plan->receiver, 0), finalised);
}

TEST(PointToPoint, ShortSendGetsTrailingDelay) {
  // A pair with the card's largest mux time, 112, starts its send at cycle 0 with no leading
  // delay (sender delay -1); a two-word send is followed by a delay of 4 + 1 - 2 cycles, which
  // pads the sender's timeline to six cycles.
  const Topology& topology = card();
  // Scans ordered pairs and stops at the first with mux time 112; FAIL runs only if none exists.
  for (std::uint16_t s = 0; s < topology.tile_count(); ++s) {
    for (std::uint16_t r = 0; r < topology.tile_count(); ++r) {
      if (time_to_mux(topology.logical_to_physical[s], topology.logical_to_physical[r]) != 112) {
        continue;
      }
      const auto plan = topology.point_to_point(s, r, 2);
      ASSERT_TRUE(plan.has_value());
      const std::uint32_t dir =
          direction(topology.logical_to_physical[s], topology.logical_to_physical[r]);
      // 0x78200000 is encode_send's fixed bits with count_minus_one 1, that is two words; the
      // direction fills bits 0-2.
      const ExchangeRow expected = {
          ROW_ENTRY_WORD, 0x78200000 | dir, delay(3), ROW_RETURN_WORD, 0, 0, 0, 0, 0};
      EXPECT_EQ(plan->sender, expected);
      EXPECT_EQ(plan_event_cycles(plan->sender), 6u);
      return;
    }
  }
  FAIL() << "no card pair with mux time 112";
}

TEST(PointToPoint, ReceiverSpan) {
  // Every count shape spans receiver_phase + count + 170 cycles once finalised.
  const Topology& topology = card();
  // Follows from vantor_logical_to_physical: pair 22, lane 1, block 0 gives 22 * 64 + 2.
  const std::uint16_t receiver = 45;  // physical 1410, row field 22, receiver phase 44
  // Covers every legal count; ASSERT stops at the first count whose span is off.
  for (std::uint32_t count = 1; count <= MAX_TRANSFER_WORDS; ++count) {
    const auto plan = topology.point_to_point(0, receiver, count);
    ASSERT_TRUE(plan.has_value());
    const auto row = finalize_point_receiver(plan->receiver, 0);
    ASSERT_TRUE(row.has_value());
    // Count 1 gives 44 + 1 + 170 = 215 cycles.
    ASSERT_EQ(plan_event_cycles(*row), 44 + count + 170) << count;
  }
}

TEST(PointToPoint, Errors) {
  struct Case {
    Topology topology;
    std::uint16_t sender, receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  // The rows fix the check order: count before endpoints, then the sender's range before the
  // receiver's (1472 is reported, not 1473). Physical 2016 has column 8, fold 7, side 1, row 31;
  // to physical 0 the displacement is -47 and time_to_mux is 11 + 28 + 16 + 62 + 47 - 34 = 130.
  const Case cases[] = {
      {card(), 0, 1, 0, {ExchangeError::Count{0}}},
      // The count is checked before the endpoints.
      {card(), 3, 3, 0, {ExchangeError::Count{0}}},
      {card(), 0, 1, 4149, {ExchangeError::Count{4149}}},
      {card(), 3, 3, 1, {ExchangeError::DuplicateTile{}}},
      {card(), 1472, 1473, 1, {ExchangeError::Tile{1472}}},
      {card(), 0, 1473, 1, {ExchangeError::Tile{1473}}},
      // Mux time 130 between these ids: the send would have to start before cycle 0.
      {Topology{{2016, 0}}, 0, 1, 1, schedule("sender delay")},
  };
  for (const Case& c : cases) {
    const auto plan = c.topology.point_to_point(c.sender, c.receiver, c.count);
    ASSERT_FALSE(plan.has_value());
    // Prints the expected error on mismatch.
    EXPECT_EQ(plan.error(), c.error) << debug_string(c.error);
  }
}

// Word 0 of a point receiver row indexes into the finalised row, and the source id fills the low
// 13 bits of that word, so 8191 is the largest accepted value.
TEST(FinalizePointReceiver, PatchesTheSourceField) {
  const auto plan = card().point_to_point(0, 1, 1);
  // The largest 13-bit id fills the field; higher bits of the word are kept.
  const auto row = finalize_point_receiver(plan->receiver, 8191);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)[1], 0x641C1FFFu);
  // Another patch index names another word.
  ExchangeRow custom = plan->receiver;
  custom[0] = 3;
  EXPECT_EQ(finalize_point_receiver(custom, 5).value()[3], 0x61900005u);

  const ExchangeError patch_error = schedule("point receiver patch index");
  // An oversized source id and a bad index both report the same field.
  EXPECT_EQ(finalize_point_receiver(plan->receiver, 8192), std::unexpected(patch_error));
  custom[0] = 8;
  EXPECT_EQ(finalize_point_receiver(custom, 0), std::unexpected(patch_error));
  custom[0] = 0xFFFFFFFF;
  EXPECT_EQ(finalize_point_receiver(custom, 0), std::unexpected(patch_error));
}

// Multicast receiver rows carry no leading patch index. With offset 0 the sender's delay word
// 0x40A0001E holds immediate 30, so the send starts on cycle 31.
TEST(Multicast, WorkedRows) {
  const std::vector<std::uint16_t> receivers = {1, 2};
  const auto plan = card().multicast(0, receivers, 2, 0);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  const MulticastPlan expected = {
      {0x41800003, 0x40A0001E, 0x78200003, 0x43A00000, 0, 0, 0, 0, 0},
      {
          {0x41800003, 0x6400C000, 0x64004640, 0x61894000, 0x40A00006, 0x43A00000, 0, 0, 0},
          {0x41800003, 0x64000000, 0x64004640, 0x61994000, 0x40A00006, 0x43A00000, 0, 0, 0},
      }};
  EXPECT_EQ(*plan, expected);
}

TEST(Multicast, CountShapesAndDirections) {
  // One receiver sends in its own direction; the send-off word always sends both ways.
  const std::vector<std::uint16_t> one = {1};
  // A single receiver uses its own direction in the send word.
  const auto plan = card().multicast(0, one, 100, 0);
  ASSERT_TRUE(plan.has_value());
  // Mux time -28: natural start 28, sender delay 27.
  const ExchangeRow sender = {0x41800003, delay(27), 0x7FE00001, send_off(35, 3, 0), 0x43A00000, 0,
                              0,          0,         0};
  EXPECT_EQ(plan->sender, sender);
  const ExchangeRow receiver = {0x41800003,
                                delay_xpic(0, 0, 0),
                                delay_pic(51, 0, 0) | 0x14000,
                                delay_xpic(47, 0, 1600),
                                delay(56),
                                0x43A00000,
                                0,
                                0,
                                0};
  EXPECT_EQ(plan->receivers, std::vector<ExchangeRow>{receiver});

  // Count 1 uses the two-word shape; the row spans receive_cycle + phase + count + 58 cycles.
  const auto single = card().multicast(0, one, 1, 5);
  ASSERT_TRUE(single.has_value());
  const ExchangeRow single_receiver = {
      0x41800003, delay_xpic(5, 0, 0), delay_pic(51, 0, 0) | 0x14000, delay(5), 0x43A00000, 0, 0, 0,
      0};
  EXPECT_EQ(single->receivers, std::vector<ExchangeRow>{single_receiver});
  // 5 + 0 + 1 + 58 = 64 cycles.
  EXPECT_EQ(plan_event_cycles(single_receiver), 5u + 0 + 1 + 58);
}

TEST(Multicast, Errors) {
  struct Case {
    Topology topology;
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t offset;
    ExchangeError error;
  };
  // An empty list, a duplicate, the sender among the receivers and an out-of-range receiver all
  // yield ReceiverSet, not Tile; only an out-of-range sender gives Tile.
  const ExchangeError receiver_set{ExchangeError::ReceiverSet{}};
  const Case cases[] = {
      {card(), 0, {1}, 0, 0, {ExchangeError::Count{0}}},
      {card(), 1472, {1}, 1, 0, {ExchangeError::Tile{1472}}},
      {card(), 0, {}, 1, 0, receiver_set},
      {card(), 0, {1, 2, 1}, 1, 0, receiver_set},
      {card(), 0, {1, 0}, 1, 0, receiver_set},
      {card(), 0, {1, 1472}, 1, 0, receiver_set},
      // Start cycle 31 + 4065 = 4096.
      {card(), 0, {1, 2}, 1, 4065, schedule("multicast start cycle")},
      {card(), 0, {1, 2}, 1, 0xFFFFFFFF, schedule("multicast start cycle")},
      // Logical 1427 is physical 1471, mux time 31 to physical 0: start 4095, receive 4126.
      {card(), 1427, {0}, 1, 4095, schedule("multicast receive cycle")},
      // A sender id beyond the 13-bit source field of the receivers' rows.
      {Topology{{8192, 0}}, 0, {1}, 1, 0, schedule("multicast sender physical id")},
  };
  for (const Case& c : cases) {
    const auto plan = c.topology.multicast(c.sender, c.receivers, c.count, c.offset);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error) << debug_string(c.error);
  }
  // The last start cycle that fits.
  const std::vector<std::uint16_t> two = {1, 2};
  // Offset 4064 makes the start 31 + 4064 = 4095, the last that fits, so the sender's leading
  // delay is delay(4094).
  const auto latest = card().multicast(0, two, 1, 4064);
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->sender[1], delay(4094));
  EXPECT_EQ(latest->receivers[0][1], delay_xpic(4067, 0, 0));
  // 8191 is the largest id that fits the 13-bit source field; 8192 fails above.
  const Topology largest_sender{{8191, 0}};
  EXPECT_TRUE(largest_sender.multicast(0, std::vector<std::uint16_t>{1}, 1, 0).has_value());
}

// Forty receivers still produce one row each, and a bad receiver is caught even after all of them.
TEST(Multicast, LongReceiverLists) {
  std::vector<std::uint16_t> receivers;
  for (std::uint16_t r = 1; r <= 40; ++r) receivers.push_back(r);
  const auto plan = card().multicast(0, receivers, 8, 0);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->receivers.size(), 40u);
  EXPECT_EQ(plan->sender[2] & 0x7u, 3u);
  // 17 repeats a receiver, 0 is the sender and 1472 is out of range.
  for (const std::uint16_t bad : {std::uint16_t{17}, std::uint16_t{0}, std::uint16_t{1472}}) {
    std::vector<std::uint16_t> with_bad = receivers;
    with_bad.push_back(bad);
    EXPECT_EQ(card().multicast(0, with_bad, 8, 0),
              std::unexpected(ExchangeError{ExchangeError::ReceiverSet{}}))
        << bad;
  }
}

// Owned copies of an event's parts, kept for inspection after the sink is detached.
struct Recorded {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<log::Field> fields;
};

class Recorder : public log::Sink {
 public:
  // Appends every event in arrival order.
  void receive(const log::Event& event) override {
    events.push_back({event.level, std::string(event.target), std::string(event.message),
                      std::vector<log::Field>(event.fields.begin(), event.fields.end())});
  }
  std::vector<Recorded> events;
};

using Value = std::variant<std::uint64_t, std::int64_t, double, bool, std::string>;

TEST(Plans, EmitDebugEvents) {
  Recorder recorder;
  {
    // Capture is limited to this block; the failed plan adds nothing, so exactly two events are
    // recorded.
    log::ScopedSink guard(recorder);
    ASSERT_TRUE(card().point_to_point(4, 7, 9).has_value());
    ASSERT_TRUE(card().multicast(0, std::vector<std::uint16_t>{1, 2}, 3, 10).has_value());
    // Failures emit nothing.
    ASSERT_FALSE(card().point_to_point(4, 4, 9).has_value());
  }
  ASSERT_EQ(recorder.events.size(), 2u);
  const Recorded& point = recorder.events[0];
  EXPECT_EQ(point.level, log::Level::Debug);
  EXPECT_EQ(point.target, "mirel_exchange");
  EXPECT_EQ(point.message, "assembled point-to-point exchange");
  ASSERT_EQ(point.fields.size(), 3u);
  EXPECT_EQ(point.fields[0].name, "sender_logical");
  EXPECT_EQ(point.fields[0].value, Value{std::uint64_t{4}});
  EXPECT_EQ(point.fields[1].name, "receiver_logical");
  EXPECT_EQ(point.fields[1].value, Value{std::uint64_t{7}});
  EXPECT_EQ(point.fields[2].name, "count");
  EXPECT_EQ(point.fields[2].value, Value{std::uint64_t{9}});

  const Recorded& multicast = recorder.events[1];
  EXPECT_EQ(multicast.level, log::Level::Debug);
  EXPECT_EQ(multicast.target, "mirel_exchange");
  EXPECT_EQ(multicast.message, "assembled multicast exchange");
  ASSERT_EQ(multicast.fields.size(), 4u);
  EXPECT_EQ(multicast.fields[0].name, "sender_logical");
  EXPECT_EQ(multicast.fields[0].value, Value{std::uint64_t{0}});
  EXPECT_EQ(multicast.fields[1].name, "receiver_logical");
  // The receiver list is rendered as text in size_list's format, not as a number.
  EXPECT_EQ(multicast.fields[1].value, Value{std::string("[1, 2]")});
  EXPECT_EQ(multicast.fields[2].name, "count");
  EXPECT_EQ(multicast.fields[2].value, Value{std::uint64_t{3}});
  EXPECT_EQ(multicast.fields[3].name, "schedule_offset");
  EXPECT_EQ(multicast.fields[3].value, Value{std::uint64_t{10}});
}

// A byte address is stored as its word address (byte / 4) in bits 3-20: 0xFFFFC becomes 0x3FFFF,
// and 0x7FE00001 | 0x3FFFF << 3 = 0x7FFFFFF9.
TEST(PatchSenderAddress, BindsTheSendWord) {
  const auto plan = card().point_to_point(0, 1, 100);
  ExchangeRow row = plan->sender;
  ASSERT_TRUE(patch_sender_address(row, 0xFFFFC).has_value());
  ExchangeRow expected = plan->sender;
  expected[2] = 0x7FFFFFF9;  // word address 0x3FFFF in bits 3-20; the send-off word is untouched
  EXPECT_EQ(row, expected);
  // Rebinding replaces the previous address.
  ASSERT_TRUE(patch_sender_address(row, 0x100).has_value());
  expected[2] = 0x7FE00001 | (0x40 << 3);
  EXPECT_EQ(row, expected);

  const ExchangeRow receiver = finalize_point_receiver(plan->receiver, 0).value();
  struct Bad {
    ExchangeRow row;
    std::uint32_t byte_address;
  };
  // Rejected: 0x102 is unaligned, 0x100000 and 0xFFFFFFFC exceed the 18-bit word field, and a
  // receiver row has no send word to bind.
  for (const Bad& bad : {Bad{plan->sender, 0x102}, Bad{plan->sender, 0x100000},
                         Bad{plan->sender, 0xFFFFFFFC}, Bad{receiver, 0x100}}) {
    ExchangeRow copy = bad.row;
    EXPECT_EQ(patch_sender_address(copy, bad.byte_address),
              std::unexpected(address(bad.byte_address)));
    EXPECT_EQ(copy, bad.row) << "a failed patch leaves the row unchanged";
  }
}

TEST(PatchReceiverAddress, BindsThePicDelay) {
  const auto plan = card().point_to_point(0, 1, 1);
  const ExchangeRow receiver = finalize_point_receiver(plan->receiver, 0).value();
  struct Good {
    std::uint32_t byte_address;
    std::uint32_t pic;
  };
  // The accepted window is 0x50000..0x57FFC: the word offset from 0x50000 fills the low 13 bits,
  // so 0x57FFC gives 0x7FFC / 4 = 0x1FFF, with bits 14 and 16 set (0x14000).
  for (const Good& good : {Good{0x50000, 0x61914000}, Good{0x57FFC, 0x61915FFF}}) {
    ExchangeRow row = receiver;
    ASSERT_TRUE(patch_receiver_address(row, good.byte_address).has_value());
    ExchangeRow expected = receiver;
    expected[3] = good.pic;
    EXPECT_EQ(row, expected);
  }
  // Binding replaces the offset and sets bits 14 and 16, keeping bits 13 and 17.
  ExchangeRow flagged = receiver;
  flagged[3] = delay_pic(50, 0, 0x23FFF);
  ASSERT_TRUE(patch_receiver_address(flagged, 0x50010).has_value());
  // 0x50010 is offset 4; the old 0x1FFF is cleared and bits 13 and 17 survive, so 0x20000 | 0x2000
  // | 0x14000 | 4 = 0x36004.
  EXPECT_EQ(flagged[3], delay_pic(50, 0, 0x36004));

  struct Bad {
    ExchangeRow row;
    std::uint32_t byte_address;
  };
  // Below the window, past its end, unaligned, far out of range, and a sender row with no PIC
  // word.
  for (const Bad& bad : {Bad{receiver, 0x4FFFC}, Bad{receiver, 0x58000}, Bad{receiver, 0x50002},
                         Bad{receiver, 0xFFFFFFFC}, Bad{plan->sender, 0x50000}}) {
    ExchangeRow copy = bad.row;
    EXPECT_EQ(patch_receiver_address(copy, bad.byte_address),
              std::unexpected(address(bad.byte_address)));
    EXPECT_EQ(copy, bad.row) << "a failed patch leaves the row unchanged";
  }
}

// offset_plan puts delay(cycles - 1) right after the entry word and shifts the rest one place
// right, so the row's span grows by exactly cycles.
TEST(OffsetPlan, InsertsOneDelay) {
  const ExchangeRow sender = {0x41800003, 0x40A0001E, 0x78200003, 0x43A00000, 0, 0, 0, 0, 0};
  ExchangeRow row = sender;
  ASSERT_TRUE(offset_plan(row, 7).has_value());
  const ExchangeRow expected = {0x41800003, delay(6), 0x40A0001E, 0x78200003, 0x43A00000,
                                0,          0,        0,          0};
  EXPECT_EQ(row, expected);
  EXPECT_EQ(plan_event_cycles(row), plan_event_cycles(sender).value() + 7);

  ExchangeRow largest = sender;
  // 0x80000 cycles is the largest offset, filling the 19-bit delay field with 0x7FFFF; 0x80001 is
  // rejected below.
  ASSERT_TRUE(offset_plan(largest, 0x80000).has_value());
  EXPECT_EQ(largest[1], delay(0x7FFFF));

  // Cycles 0 leave even an invalid row untouched.
  ExchangeRow invalid = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_TRUE(offset_plan(invalid, 0).has_value());

  // A return word in word 7 still leaves one free word.
  const ExchangeRow seven = {ROW_ENTRY_WORD, delay(1), delay(1),        delay(1), delay(1),
                             delay(1),       delay(1), ROW_RETURN_WORD, 0};
  ExchangeRow seven_copy = seven;
  EXPECT_TRUE(offset_plan(seven_copy, 3).has_value());
  EXPECT_EQ(seven_copy[8], ROW_RETURN_WORD);

  const ExchangeRow full = {ROW_ENTRY_WORD, delay(1), delay(1), delay(1),       delay(1),
                            delay(1),       delay(1), delay(1), ROW_RETURN_WORD};
  const ExchangeRow no_return = {ROW_ENTRY_WORD, delay(1), 0, 0, 0, 0, 0, 0, 0};
  struct Bad {
    ExchangeRow row;
    std::uint32_t cycles;
    std::string_view field;
  };
  // A missing entry word, a missing return word, a row with no free word after its return, and a
  // delay too long for one word each report their own field.
  for (const Bad& bad :
       {Bad{invalid, 1, "plan offset entry"}, Bad{no_return, 1, "plan offset return"},
        Bad{full, 1, "plan offset range"}, Bad{sender, 0x80001, "plan offset range"}}) {
    ExchangeRow copy = bad.row;
    EXPECT_EQ(offset_plan(copy, bad.cycles), std::unexpected(schedule(bad.field)));
    EXPECT_EQ(copy, bad.row) << "a failed offset leaves the row unchanged";
  }
}

}  // namespace
}  // namespace mirel::exchange
