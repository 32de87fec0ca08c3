#pragma once

// Exchange rows and plans: the timed instruction sequences that move words from one sender tile to
// one or more receivers, and the operations that finalise, address and shift the rows.
// The plans themselves are built by `Topology::point_to_point` and `Topology::multicast`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mirel/exchange/error.hpp"

namespace mirel::exchange {

// Number of words of one exchange row.
inline constexpr std::size_t ROW_WORDS = 9;

// One exchange row: ROW_ENTRY_WORD, the timed words, ROW_RETURN_WORD, then zeros. The receiver
// template of a point-to-point plan carries a patch index in word 0 instead.
using ExchangeRow = std::array<std::uint32_t, ROW_WORDS>;

// A point-to-point plan. A fixed-size value: building one never allocates.
struct Plan {
  // The sender's exchange row.
  ExchangeRow sender;
  // Receiver template: word 0 is the patch index, words 1 to 8 the first eight words of the
  // receiver's row. Turn it into an executable row with `finalize_point_receiver`.
  ExchangeRow receiver;

  bool operator==(const Plan&) const = default;
};

// A multicast plan: one sender row and one finished receiver row per receiver, in the order the
// receivers were given.
struct MulticastPlan {
  ExchangeRow sender;
  std::vector<ExchangeRow> receivers;

  bool operator==(const MulticastPlan&) const = default;
};

// The executable receiver row of a point-to-point plan: template words 1 to 8 and a zero word, with
// the sender's physical id in bits 0-12 of the word the patch index names. Schedule error
// "point receiver patch index" when the index is 8 or more or the id does not fit 13 bits.
ExchangeResult<ExchangeRow> finalize_point_receiver(const ExchangeRow& receiver_template,
                                                    std::uint16_t source_physical);

// Binds the sender's source address into the row's send word. Address error when the address is
// unaligned, beyond the send word's 18-bit word field, or the row holds no send word; the row is
// unchanged on error.
ExchangeResult<void> patch_sender_address(ExchangeRow& row, std::uint32_t byte_address);

// Binds a receiver's destination address (inside the exchange window) into the row's first PIC
// delay. Address error when the address is unaligned, outside the window, or the row holds no PIC
// delay; the row is unchanged on error.
ExchangeResult<void> patch_receiver_address(ExchangeRow& row, std::uint32_t byte_address);

// Delays everything in the row by `cycles` by inserting one delay word after the entry word.
// Cycles 0 leave the row untouched. The row is unchanged on error.
ExchangeResult<void> offset_plan(ExchangeRow& row, std::uint32_t cycles);

}  // namespace mirel::exchange
