#pragma once

// Per-tile exchange program assembly: concatenates the exchange rows of one tile into a single
// program on the exchange phase's common timeline.

#include <cstdint>
#include <vector>

#include "mirel/exchange/error.hpp"
#include "mirel/exchange/plan.hpp"
#include "mirel/exchange/words.hpp"

namespace mirel::exchange {

struct PlanProgramBuilder {
  // The program built so far; starts as the single row-entry word.
  std::vector<std::uint32_t> words{ROW_ENTRY_WORD};
  // Total advance of `words`: the cycle at which the tile's last placed word ends.
  std::uint32_t event_cycles = 0;

  // Appends the timed words of an executable row (row-entry word first), shortening its first
  // timed word so that every word keeps the absolute cycle at which it was planned. Schedule error
  // when the row is malformed or overlaps work already placed; the builder is unchanged on error.
  ExchangeResult<void> append_scheduled_row(const ExchangeRow& row);

  // Pads the program to `horizon` cycles and closes it with the row-return word. Padding longer
  // than one delay word can hold is split over several delay words. Consumes the builder.
  ExchangeResult<std::vector<std::uint32_t>> finish(std::uint32_t horizon) &&;

  bool operator==(const PlanProgramBuilder&) const = default;
};

}  // namespace mirel::exchange
