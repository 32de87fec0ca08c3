#include "mirel/exchange/plan.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "mirel/exchange/topology.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/log.hpp"
#include "schedule_error.hpp"

namespace mirel::exchange {

namespace {

using detail::schedule_error;

constexpr std::string_view SENDER_DELAY = "sender delay";
constexpr std::string_view MULTICAST_SENDER_ID = "multicast sender physical id";
constexpr std::string_view MULTICAST_START = "multicast start cycle";
constexpr std::string_view MULTICAST_RECEIVE = "multicast receive cycle";
constexpr std::string_view POINT_PATCH_INDEX = "point receiver patch index";
constexpr std::string_view OFFSET_ENTRY = "plan offset entry";
constexpr std::string_view OFFSET_RETURN = "plan offset return";
constexpr std::string_view OFFSET_RANGE = "plan offset range";

constexpr std::string_view POINT_EVENT = "assembled point-to-point exchange";
constexpr std::string_view MULTICAST_EVENT = "assembled multicast exchange";

// Words of one send past the first send word go into a send-off word.
constexpr std::uint32_t SEND_WORD_LIMIT = 64;
// Receive cycles, source ids and start cycles must fit the XPIC delay's fields.
constexpr std::uint32_t XPIC_IMMEDIATE_LIMIT = 4096;
constexpr std::uint32_t SOURCE_ID_LIMIT = 8192;
// Flags a receiver's PIC delay carries once its landing address is bound.
constexpr std::uint32_t PIC_ADDRESS_FLAGS = 0x14000;
// Source operand of the XPIC delay that covers a receiver's data words.
constexpr std::uint32_t RECEIVE_STREAM = 1600;

// Fills a row from word 0. Every row built here holds at most seven words, so the cursor never
// reaches the end of the nine-word array.
struct RowWriter {
  ExchangeRow row{};
  std::size_t next = 0;
  void push(std::uint32_t word) { row[next++] = word; }
};

// Receive phase of a receiver: twice its row field.
std::uint32_t receiver_phase(std::uint32_t physical) { return ((physical >> 6) & 0x1Fu) * 2u; }

// The send words of a row whose send starts after `sender_delay` cycles (none when negative),
// then the trailing delay that pads short sends to six cycles.
ExchangeResult<void> push_send(RowWriter& writer, std::int64_t sender_delay, std::uint32_t count,
                               std::uint32_t send_direction, std::uint32_t off_direction) {
  if (sender_delay >= 0) writer.push(delay(static_cast<std::uint32_t>(sender_delay)));
  const auto send = encode_send(std::min(count, SEND_WORD_LIMIT) - 1, send_direction, 0);
  if (!send) return std::unexpected(send.error());
  writer.push(*send);
  if (count > SEND_WORD_LIMIT) writer.push(send_off(count - 65, off_direction, 0));
  const std::int64_t trailing = 4 - sender_delay - static_cast<std::int64_t>(count);
  if (trailing >= 0) writer.push(delay(static_cast<std::uint32_t>(trailing)));
  return {};
}

// The receive words after the first XPIC delay. `single_word_count_one` selects the two-word
// shape for a count of 1 that multicast rows use.
void push_receive(RowWriter& writer, std::uint32_t count, std::uint32_t phase,
                  std::uint32_t pic_flags, bool single_word_count_one) {
  if (count == 1 && single_word_count_one) {
    writer.push(delay_pic(phase + 51, 0, 0) | pic_flags);
    writer.push(delay(5));
  } else if (count <= 51) {
    writer.push(delay_xpic(count - 1, 0, RECEIVE_STREAM));
    writer.push(delay_pic(phase + 51 - count, 0, 0) | pic_flags);
    writer.push(delay(count + 4));
  } else if (count == 52) {
    writer.push(delay_pic(phase + 50, 0, 0) | pic_flags);
    writer.push(delay_xpic(0, 0, RECEIVE_STREAM));
    writer.push(delay(56));
  } else {
    writer.push(delay_pic(phase + 51, 0, 0) | pic_flags);
    writer.push(delay_xpic(count - 53, 0, RECEIVE_STREAM));
    writer.push(delay(56));
  }
}

std::string tile_list(std::span<const std::uint16_t> tiles) {
  std::string out = "[";
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(tiles[i]);
  }
  out += "]";
  return out;
}

// Whether every receiver is a known tile, distinct from the sender and from the receivers before
// it. Short lists are scanned directly; long ones use a set of used tiles.
bool receivers_are_distinct(std::span<const std::uint16_t> receivers, std::uint16_t sender,
                            std::size_t tile_count) {
  constexpr std::size_t SHORT_LIST = 32;
  if (receivers.size() <= SHORT_LIST) {
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const std::uint16_t receiver = receivers[i];
      if (receiver >= tile_count || receiver == sender) return false;
      for (std::size_t j = 0; j < i; ++j) {
        if (receivers[j] == receiver) return false;
      }
    }
    return true;
  }
  std::vector<bool> used(tile_count, false);
  used[sender] = true;
  for (const std::uint16_t receiver : receivers) {
    if (receiver >= tile_count || used[receiver]) return false;
    used[receiver] = true;
  }
  return true;
}

std::unexpected<ExchangeError> address_error(std::uint32_t byte_address) {
  return std::unexpected(ExchangeError{ExchangeError::Address{byte_address}});
}

}  // namespace

ExchangeResult<Plan> Topology::point_to_point(std::uint16_t sender_logical,
                                              std::uint16_t receiver_logical,
                                              std::uint32_t count) const {
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  if (sender_logical == receiver_logical) {
    return std::unexpected(ExchangeError{ExchangeError::DuplicateTile{}});
  }
  const auto sender = physical(sender_logical);
  if (!sender) return std::unexpected(sender.error());
  const auto receiver = physical(receiver_logical);
  if (!receiver) return std::unexpected(receiver.error());
  const std::uint32_t s = *sender;
  const std::uint32_t r = *receiver;

  const std::uint32_t send_direction = direction(s, r);
  const std::int32_t mux_time = time_to_mux(s, r);
  const std::uint32_t phase = receiver_phase(r);

  // The send starts at cycle 112 - mux_time, so the data reaches the receiver's mux at cycle 112.
  const std::int64_t sender_delay = 111 - static_cast<std::int64_t>(mux_time);
  if (sender_delay < -1 || sender_delay > 524287) return schedule_error(SENDER_DELAY);

  Plan plan{};
  RowWriter sender_row;
  sender_row.push(ROW_ENTRY_WORD);
  if (auto sent = push_send(sender_row, sender_delay, count, send_direction, send_direction);
      !sent) {
    return std::unexpected(sent.error());
  }
  sender_row.push(ROW_RETURN_WORD);
  plan.sender = sender_row.row;

  // Word 0 is the patch index: the row word (after dropping word 0) whose source field takes the
  // sender's id at finalisation.
  RowWriter receiver_row;
  receiver_row.push(1);
  receiver_row.push(ROW_ENTRY_WORD);
  receiver_row.push(delay_xpic(112, 0, 0));
  push_receive(receiver_row, count, phase, 0, false);
  receiver_row.push(ROW_RETURN_WORD);
  plan.receiver = receiver_row.row;

  log::emit(log::Level::Debug, log::EXCHANGE_TARGET, POINT_EVENT, [&] {
    return std::array{
        log::Field{"sender_logical", std::uint64_t{sender_logical}},
        log::Field{"receiver_logical", std::uint64_t{receiver_logical}},
        log::Field{"count", std::uint64_t{count}},
    };
  });
  return plan;
}

ExchangeResult<MulticastPlan> Topology::multicast(std::uint16_t sender_logical,
                                                  std::span<const std::uint16_t> receiver_logical,
                                                  std::uint32_t count,
                                                  std::uint32_t schedule_offset) const {
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  const auto sender = physical(sender_logical);
  if (!sender) return std::unexpected(sender.error());
  const std::uint32_t s = *sender;
  // Receivers learn the sender's id through a 13-bit source field; a larger id would be cut and
  // make them listen to another tile.
  if (s >= SOURCE_ID_LIMIT) return schedule_error(MULTICAST_SENDER_ID);

  const auto receiver_set_error = [] {
    return std::unexpected(ExchangeError{ExchangeError::ReceiverSet{}});
  };
  if (receiver_logical.empty()) return receiver_set_error();
  if (!receivers_are_distinct(receiver_logical, sender_logical, logical_to_physical.size())) {
    return receiver_set_error();
  }

  // Mux times are recomputed where needed rather than stored, so small plans allocate only
  // their receiver rows.
  const auto mux_time_of = [&](std::uint16_t receiver) {
    return time_to_mux(s, logical_to_physical[receiver]);
  };
  std::int64_t minimum_mux = mux_time_of(receiver_logical[0]);
  for (const std::uint16_t receiver : receiver_logical.subspan(1)) {
    minimum_mux = std::min<std::int64_t>(minimum_mux, mux_time_of(receiver));
  }
  const std::int64_t natural_start = std::max<std::int64_t>(-minimum_mux, 0);
  // Both terms fit 32 bits, so the 64-bit sum is exact; anything from 4096 up is rejected.
  const std::int64_t start_cycle = natural_start + std::int64_t{schedule_offset};
  if (start_cycle >= XPIC_IMMEDIATE_LIMIT) return schedule_error(MULTICAST_START);

  const std::int64_t sender_delay = start_cycle - 1;
  const std::uint32_t send_direction =
      receiver_logical.size() == 1 ? direction(s, logical_to_physical[receiver_logical[0]]) : 3u;

  MulticastPlan plan{};
  RowWriter sender_row;
  sender_row.push(ROW_ENTRY_WORD);
  // The send-off word of a multicast always sends both ways.
  if (auto sent = push_send(sender_row, sender_delay, count, send_direction, 3); !sent) {
    return std::unexpected(sent.error());
  }
  sender_row.push(ROW_RETURN_WORD);
  plan.sender = sender_row.row;

  plan.receivers.reserve(receiver_logical.size());
  for (std::size_t i = 0; i < receiver_logical.size(); ++i) {
    const std::int64_t receive_cycle = std::int64_t{mux_time_of(receiver_logical[i])} + start_cycle;
    if (receive_cycle < 0 || receive_cycle >= XPIC_IMMEDIATE_LIMIT) {
      return schedule_error(MULTICAST_RECEIVE);
    }
    const std::uint32_t r = logical_to_physical[receiver_logical[i]];
    RowWriter row;
    row.push(ROW_ENTRY_WORD);
    row.push(delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, s));
    push_receive(row, count, receiver_phase(r), PIC_ADDRESS_FLAGS, true);
    row.push(ROW_RETURN_WORD);
    plan.receivers.push_back(row.row);
  }

  log::emit(log::Level::Debug, log::EXCHANGE_TARGET, MULTICAST_EVENT, [&] {
    return std::array{
        log::Field{"sender_logical", std::uint64_t{sender_logical}},
        log::Field{"receiver_logical", tile_list(receiver_logical)},
        log::Field{"count", std::uint64_t{count}},
        log::Field{"schedule_offset", std::uint64_t{schedule_offset}},
    };
  });
  return plan;
}

ExchangeResult<ExchangeRow> finalize_point_receiver(const ExchangeRow& receiver_template,
                                                    std::uint16_t source_physical) {
  const std::uint32_t patch_index = receiver_template[0];
  if (patch_index >= 8 || source_physical >= SOURCE_ID_LIMIT) {
    return schedule_error(POINT_PATCH_INDEX);
  }
  ExchangeRow row{};
  std::copy(receiver_template.begin() + 1, receiver_template.end(), row.begin());
  row[patch_index] = (row[patch_index] & ~0x1FFFu) | source_physical;
  return row;
}

ExchangeResult<void> patch_sender_address(ExchangeRow& row, std::uint32_t byte_address) {
  if (byte_address % 4 != 0 || byte_address > 0xFFFFC) return address_error(byte_address);
  const std::uint32_t word_address = byte_address / 4;
  for (std::uint32_t& word : row) {
    // A send word: 0x78000000 to 0x7FFFFFFF.
    if (static_cast<std::int32_t>(word) > 0x77FFFFFF) {
      word = (word & ~(0x3FFFFu << 3)) | (word_address << 3);
      return {};
    }
  }
  return address_error(byte_address);
}

ExchangeResult<void> patch_receiver_address(ExchangeRow& row, std::uint32_t byte_address) {
  if (byte_address < EXCHANGE_WINDOW_BASE || byte_address % 4 != 0) {
    return address_error(byte_address);
  }
  const std::uint32_t offset = byte_address - EXCHANGE_WINDOW_BASE;
  if (offset >= EXCHANGE_WINDOW_BYTES) return address_error(byte_address);
  for (std::uint32_t& word : row) {
    // A PIC delay: top six bits 011000.
    if ((word >> 26) == 0x18u) {
      word = (word & ~0x15FFFu) | PIC_ADDRESS_FLAGS | (offset / 4);
      return {};
    }
  }
  return address_error(byte_address);
}

ExchangeResult<void> offset_plan(ExchangeRow& row, std::uint32_t cycles) {
  if (cycles == 0) return {};
  if (row[0] != ROW_ENTRY_WORD) return schedule_error(OFFSET_ENTRY);
  const auto return_word = std::find(row.begin() + 1, row.end(), ROW_RETURN_WORD);
  if (return_word == row.end()) return schedule_error(OFFSET_RETURN);
  const auto end = static_cast<std::size_t>(return_word - row.begin());
  if (end + 1 >= ROW_WORDS || cycles > MAX_DELAY_ADVANCE) return schedule_error(OFFSET_RANGE);
  std::copy_backward(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(end) + 1,
                     row.begin() + static_cast<std::ptrdiff_t>(end) + 2);
  row[1] = delay(cycles - 1);
  return {};
}

}  // namespace mirel::exchange
