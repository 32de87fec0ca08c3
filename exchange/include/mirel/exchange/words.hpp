#pragma once

// Exchange instruction words: the encoders of the timed instruction kinds, the two marker words,
// the decoder of a word's advance (the cycles it occupies on its tile's timeline) and the limit
// on the length of one transfer.

#include <cstdint>
#include <span>

#include "mirel/exchange/error.hpp"

namespace mirel::exchange {

// Every tile receives exchange payloads in [EXCHANGE_WINDOW_BASE, +EXCHANGE_WINDOW_BYTES).
inline constexpr std::uint32_t EXCHANGE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t EXCHANGE_WINDOW_BYTES = 0x8000;

// One exchange carries at most this many 32-bit words.
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;

// Opens every exchange row and program; advances 0 cycles.
inline constexpr std::uint32_t ROW_ENTRY_WORD = 0x41800003;
// Closes every exchange row and program; advances 0 cycles.
inline constexpr std::uint32_t ROW_RETURN_WORD = 0x43A00000;

// Largest advance a single delay word can hold (its 19-bit immediate plus one).
inline constexpr std::uint32_t MAX_DELAY_ADVANCE = 0x80000;

// Delay of `cycles` + 1 cycles. Bits beyond the 19-bit field are dropped.
constexpr std::uint32_t delay(std::uint32_t cycles) { return 0x40A00000u | (cycles & 0x7FFFFu); }

// PIC delay: `a` (7 bits, advance minus one) in bits 19-25, `b` in bit 18, `c` in bits 0-17.
constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return 0x60000000u | ((a & 0x7Fu) << 19) | ((b & 0x1u) << 18) | (c & 0x3FFFFu);
}

// XPIC delay: `a` (12 bits, advance minus one) in bits 14-25, `b` in bit 13, `c` in bits 0-12.
constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return 0x64000000u | ((a & 0xFFFu) << 14) | ((b & 0x1u) << 13) | (c & 0x1FFFu);
}

// Send-off word: a 12-bit count minus one split over bits 21-26 (low six bits) and 14-19 (high
// six bits), an 11-bit base word in bits 3-13 and the direction in bits 0-2.
constexpr std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                                 std::uint32_t base_word) {
  return 0x70000000u | ((count_minus_one & 0x3Fu) << 21) |
         (((count_minus_one >> 6) & 0x3Fu) << 14) | ((base_word & 0x7FFu) << 3) |
         (direction & 0x7u);
}

// Send word: count minus one (6 bits) in bits 21-26, base word (18 bits) in bits 3-20, direction
// in bits 0-2. An operand that does not fit its field is a Schedule error
// ("send instruction operand"), never truncated.
ExchangeResult<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                          std::uint32_t base_word);

// Number of cycles the word occupies; 0 for markers, padding and unknown words.
constexpr std::uint32_t instruction_advance(std::uint32_t word) {
  if ((word & 0xFFF80000u) == 0x40A00000u) return (word & 0x7FFFFu) + 1;
  if ((word & 0xFC000000u) == 0x60000000u) return ((word >> 19) & 0x7Fu) + 1;
  if ((word & 0xFC000000u) == 0x64000000u) return ((word >> 14) & 0xFFFu) + 1;
  if ((word & 0xF8000000u) == 0x70000000u) {
    return ((((word >> 14) & 0x3Fu) << 6) | ((word >> 21) & 0x3Fu)) + 1;
  }
  if ((word & 0xF8000000u) == 0x78000000u) return ((word >> 21) & 0x3Fu) + 1;
  return 0;
}

// Rewrites the advance of a delay, PIC delay or XPIC delay word, keeping all its other bits.
// On error the word is unchanged.
ExchangeResult<void> set_instruction_advance(std::uint32_t& word, std::uint32_t advance);

// Total advance of a row or program; Schedule error "plan event horizon overflow" when the sum
// does not fit 32 bits.
ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words);

// Count error unless 1 <= count <= MAX_TRANSFER_WORDS.
ExchangeResult<void> validate_count(std::uint32_t count);

}  // namespace mirel::exchange
