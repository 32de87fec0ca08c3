#include "mirel/exchange/program.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>

#include "schedule_error.hpp"

namespace mirel::exchange {

namespace {

using detail::schedule_error;

constexpr std::string_view ROW_ENTRY = "exchange row entry";
constexpr std::string_view ROW_RETURN = "exchange row return";
constexpr std::string_view NO_TIMED_EVENT = "exchange row has no timed event";
constexpr std::string_view OVERLAPPING_ROLES = "overlapping tile exchange roles";
constexpr std::string_view HORIZON_PRECEDES = "plan horizon precedes tile events";

}  // namespace

ExchangeResult<void> PlanProgramBuilder::append_scheduled_row(const ExchangeRow& row) {
  if (row[0] != ROW_ENTRY_WORD) return schedule_error(ROW_ENTRY);
  const auto return_word = std::find(row.begin() + 1, row.end(), ROW_RETURN_WORD);
  if (return_word == row.end()) return schedule_error(ROW_RETURN);

  // The timed words between the markers, rewritten on a copy so a failure changes nothing.
  ExchangeRow body{};
  const auto body_end = std::copy(row.begin() + 1, return_word, body.begin());
  const std::span<std::uint32_t> timed(body.begin(), body_end);

  if (event_cycles != 0) {
    const auto first_timed = std::find_if(timed.begin(), timed.end(), [](std::uint32_t word) {
      return instruction_advance(word) != 0;
    });
    if (first_timed == timed.end()) return schedule_error(NO_TIMED_EVENT);
    const std::uint32_t first_advance = instruction_advance(*first_timed);
    if (event_cycles >= first_advance) return schedule_error(OVERLAPPING_ROLES);
    // Shorten the first timed word so that it still ends on the cycle at which it was planned.
    if (auto shortened = set_instruction_advance(*first_timed, first_advance - event_cycles);
        !shortened) {
      return shortened;
    }
  }

  // event_cycles is the total advance of `words`, so adding the body's total gives the total of
  // the whole program without rescanning it.
  const auto body_cycles = plan_event_cycles(timed);
  if (!body_cycles) return std::unexpected(body_cycles.error());
  std::uint32_t total = 0;
  if (__builtin_add_overflow(event_cycles, *body_cycles, &total)) {
    return schedule_error(detail::PLAN_EVENT_HORIZON_OVERFLOW);
  }
  words.insert(words.end(), timed.begin(), timed.end());
  event_cycles = total;
  return {};
}

ExchangeResult<std::vector<std::uint32_t>> PlanProgramBuilder::finish(std::uint32_t horizon) && {
  if (horizon < event_cycles) return schedule_error(HORIZON_PRECEDES);
  std::uint32_t padding = horizon - event_cycles;
  // One delay word holds at most MAX_DELAY_ADVANCE cycles; longer paddings take several.
  words.reserve(words.size() + padding / MAX_DELAY_ADVANCE + 2);
  while (padding > MAX_DELAY_ADVANCE) {
    words.push_back(delay(MAX_DELAY_ADVANCE - 1));
    padding -= MAX_DELAY_ADVANCE;
  }
  if (padding > 0) words.push_back(delay(padding - 1));
  words.push_back(ROW_RETURN_WORD);
  return std::move(words);
}

}  // namespace mirel::exchange
