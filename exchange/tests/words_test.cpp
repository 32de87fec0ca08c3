/*
 * Tests the instruction word helpers: encoders for delays, PIC and XPIC delays and sends, the
 * cycle advance of each word, rewriting a delay word to a given advance, summing a program's
 * advances, and the transfer count range. Worked encodings pin the bit layout of each field, and
 * each failing call is checked against its exact scheduling error.
 */
#include "mirel/exchange/words.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace mirel::exchange {
namespace {

// Builds the scheduling error that failing word calls return, matched by its field text.
ExchangeError schedule(std::string_view field) { return {ExchangeError::Schedule{field}}; }

TEST(InstructionWords, EncodersAndAdvances) {
  struct Case {
    std::uint32_t word;
    std::uint32_t expected;
    std::uint32_t advance;
  };
  // A delay advances its immediate plus one, so 0x7FFFF gives 0x80000. PIC and XPIC immediates sit
  // at bits 19 and 14 with the same plus one, so delay_xpic(112, ...) advances 113. Entry, return
  // and zero words advance nothing.
  const Case cases[] = {
      {delay(0), 0x40A00000, 1},
      {delay(139), 0x40A0008B, 140},
      {delay(0x7FFFF), 0x40A7FFFF, 0x80000},
      {delay(0x80000), 0x40A00000, 1},  // bits beyond the field are dropped
      {delay_xpic(112, 0, 0), 0x641C0000, 113},
      {delay_xpic(47, 0, 1600), 0x640BC640, 48},
      {delay_xpic(4095, 1, 0x1FFF), 0x67FFFFFF, 4096},
      {delay_pic(50, 0, 0), 0x61900000, 51},
      {delay_pic(127, 1, 0x3FFFF), 0x63FFFFFF, 128},
      {send_off(35, 1, 0), 0x74600001, 36},
      // 4083 = 63 * 64 + 51: low six bits 51 in bits 21-26, high six bits 63 in bits 14-19.
      {send_off(4083, 3, 0), 0x766FC003, 4084},
      {send_off(4095, 7, 0x7FF), 0x77EFFFFF, 4096},
      {ROW_ENTRY_WORD, 0x41800003, 0},
      {ROW_RETURN_WORD, 0x43A00000, 0},
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.word, c.expected) << std::hex << c.expected;
    EXPECT_EQ(instruction_advance(c.word), c.advance) << std::hex << c.expected;
  }
}

TEST(InstructionWords, EncodeSend) {
  // Direction sits in the low three bits, the base word in bits 3..20 and count minus one in bits
  // 21..26, so (63, 3, 0x3FFFF) sets every bit but bit 2 and advances 64.
  EXPECT_EQ(encode_send(0, 1, 0), 0x78000001u);
  EXPECT_EQ(instruction_advance(0x78000001), 1u);
  const auto full = encode_send(63, 3, 0x3FFFF);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, 0x7FFFFFFBu);
  EXPECT_EQ(instruction_advance(*full), 64u);
  struct Bad {
    std::uint32_t count_minus_one, direction, base_word;
  };
  // Each operand is one past its field: 64 needs seven bits, direction 8 needs four and 0x40000
  // needs nineteen.
  for (const Bad& bad : {Bad{64, 1, 0}, Bad{0, 8, 0}, Bad{0, 1, 0x40000}}) {
    EXPECT_EQ(encode_send(bad.count_minus_one, bad.direction, bad.base_word),
              std::unexpected(schedule("send instruction operand")));
  }
}

TEST(InstructionWords, SetInstructionAdvance) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
    ExchangeResult<std::uint32_t> expected;
  };
  const std::uint32_t send = 0x78000001;
  // A rewrite keeps the flag and source fields and sets the immediate to advance minus one. The
  // largest advances are 0x80000 for delays, 128 for PIC delays and 4096 for XPIC delays; words
  // that are not delays cannot be rewritten.
  const Case cases[] = {
      {delay(5), 0x80000, 0x40A7FFFF},
      {delay(5), 0x80001, std::unexpected(schedule("delay advance overflow"))},
      {delay(5), 0, std::unexpected(schedule("zero event advance"))},
      {delay_pic(3, 1, 0x2ABCD), 128, delay_pic(127, 1, 0x2ABCD)},
      {delay_pic(3, 0, 0), 129, std::unexpected(schedule("PIC delay advance overflow"))},
      {delay_xpic(3, 1, 0x1234), 4096, delay_xpic(4095, 1, 0x1234)},
      {delay_xpic(3, 0, 0), 4097, std::unexpected(schedule("XPIC delay advance overflow"))},
      {delay_xpic(3, 0, 0), 1, delay_xpic(0, 0, 0)},
      {send, 1, std::unexpected(schedule("first scheduled event is not a delay"))},
      {ROW_ENTRY_WORD, 1, std::unexpected(schedule("first scheduled event is not a delay"))},
      // A zero advance is rejected before the word kind is looked at.
      {send, 0, std::unexpected(schedule("zero event advance"))},
  };
  for (const Case& c : cases) {
    // The word is rewritten in place through the reference, which is why failures are checked to
    // leave it as it was.
    std::uint32_t word = c.word;
    const auto result = set_instruction_advance(word, c.advance);
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << debug_string(result.error());
      EXPECT_EQ(word, *c.expected);
      EXPECT_EQ(instruction_advance(word), c.advance);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.expected.error());
      EXPECT_EQ(word, c.word) << "a failed rewrite changes nothing";
    }
  }
}

TEST(InstructionWords, PlanEventCycles) {
  EXPECT_EQ(plan_event_cycles({}), 0u);
  const std::vector<std::uint32_t> row = {ROW_ENTRY_WORD,  delay(139), 0x78000001,
                                          ROW_RETURN_WORD, 0,          0};
  // 140 + 1 cycles come before the return word; the return and the trailing zero words add
  // nothing.
  EXPECT_EQ(plan_event_cycles(row), 141u);
  // 8191 full delay words end at 0xFFF80000; one more overflows 32 bits.
  std::vector<std::uint32_t> long_program(8191, delay(0x7FFFF));
  EXPECT_EQ(plan_event_cycles(long_program), 0xFFF80000u);
  long_program.push_back(delay(0x7FFFE));
  EXPECT_EQ(plan_event_cycles(long_program), 0xFFFFFFFFu);
  // 0xFFF80000 + 0x80000 - 1 = 0xFFFFFFFF is the largest sum that fits, so the one cycle of
  // delay(0) overflows.
  long_program.push_back(delay(0));
  EXPECT_EQ(plan_event_cycles(long_program),
            std::unexpected(schedule("plan event horizon overflow")));
}

TEST(InstructionWords, ValidateCount) {
  EXPECT_TRUE(validate_count(1).has_value());
  EXPECT_TRUE(validate_count(MAX_TRANSFER_WORDS).has_value());
  EXPECT_EQ(MAX_TRANSFER_WORDS, 4148u);
  // The values just outside the range 1..4148 on both sides are rejected, with the count carried
  // in the error.
  for (const std::uint32_t count : {0u, 4149u}) {
    const auto result = validate_count(count);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ExchangeError{ExchangeError::Count{count}});
  }
  EXPECT_EQ(to_string(validate_count(4149).error()), "exchange count 4149 is outside 1..=4148");
}

}  // namespace
}  // namespace mirel::exchange
