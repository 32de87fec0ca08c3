/*
 * Packs and adjusts 32-bit exchange instruction words and checks transfer counts, reporting
 * failures through ExchangeResult errors. encode_send places its three operands in fixed bit
 * fields; set_instruction_advance rewrites the cycle count of one of three delay-word forms in
 * place; plan_event_cycles sums instruction_advance over a span with overflow checking.
 * PlanProgramBuilder relies on the last two to shorten a row's first timed word and keep a running
 * total.
 */
#include "mirel/exchange/words.hpp"

#include <string_view>

#include "schedule_error.hpp"

namespace mirel::exchange {

namespace {

constexpr std::string_view SEND_OPERAND = "send instruction operand";
constexpr std::string_view ZERO_ADVANCE = "zero event advance";
constexpr std::string_view DELAY_OVERFLOW = "delay advance overflow";
constexpr std::string_view PIC_OVERFLOW = "PIC delay advance overflow";
constexpr std::string_view XPIC_OVERFLOW = "XPIC delay advance overflow";
constexpr std::string_view NOT_A_DELAY = "first scheduled event is not a delay";

using detail::schedule_error;

}  // namespace

ExchangeResult<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                          std::uint32_t base_word) {
  // Fields: count_minus_one in bits 21-26, base_word in bits 3-20, direction in bits 0-2; count 52
  // gives 51 << 21, so 0x7E600001 with direction 1.
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFF) {
    return schedule_error(SEND_OPERAND);
  }
  return 0x78000000u | (count_minus_one << 21) | (base_word << 3) | direction;
}

ExchangeResult<void> set_instruction_advance(std::uint32_t& word, std::uint32_t advance) {
  // Advances are stored minus one, so zero has no encoding; each form keeps its other bits, and
  // every check runs before the write, so a failure leaves the word untouched.
  if (advance == 0) return schedule_error(ZERO_ADVANCE);
  const std::uint32_t immediate = advance - 1;
  if ((word & 0xFFF80000u) == 0x40A00000u) {
    if (immediate > 0x7FFFFu) return schedule_error(DELAY_OVERFLOW);
    word = (word & ~0x7FFFFu) | immediate;
    return {};
  }
  if ((word & 0xFC000000u) == 0x60000000u) {
    if (immediate >= 128) return schedule_error(PIC_OVERFLOW);
    word = (word & ~(0x7Fu << 19)) | (immediate << 19);
    return {};
  }
  if ((word & 0xFC000000u) == 0x64000000u) {
    if (immediate > 4095) return schedule_error(XPIC_OVERFLOW);
    word = (word & ~(0xFFFu << 14)) | (immediate << 14);
    return {};
  }
  return schedule_error(NOT_A_DELAY);
}

ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words) {
  // An empty span totals 0.
  std::uint32_t total = 0;
  for (const std::uint32_t word : words) {
    if (__builtin_add_overflow(total, instruction_advance(word), &total)) {
      return schedule_error(detail::PLAN_EVENT_HORIZON_OVERFLOW);
    }
  }
  return total;
}

ExchangeResult<void> validate_count(std::uint32_t count) {
  // Both zero and anything above MAX_TRANSFER_WORDS are reported with the rejected count.
  if (count < 1 || count > MAX_TRANSFER_WORDS) {
    return std::unexpected(ExchangeError{ExchangeError::Count{count}});
  }
  return {};
}

}  // namespace mirel::exchange
