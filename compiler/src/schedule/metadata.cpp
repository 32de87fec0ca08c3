#include "mirel/metadata.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "mirel/stable_sort.hpp"

namespace mirel {
namespace {

// Keys the planners use on every command, in byte order. A block stores a number for these
// instead of their characters.
constexpr std::array<std::string_view, 26> KNOWN_KEYS = {
    "batch",
    "block_dimension",
    "bytes",
    "causal",
    "column_start",
    "columns",
    "copy_rows",
    "destination_row_start",
    "f143_scale",
    "head",
    "head_dimension",
    "inner_block",
    "inner_block_dimension",
    "key_row_start",
    "key_rows",
    "label",
    "layer",
    "output_block_column",
    "output_block_row",
    "output_bytes",
    "query_row_start",
    "query_rows",
    "row_start",
    "rows",
    "sequence_length",
    "wave",
};

static_assert(std::ranges::is_sorted(KNOWN_KEYS), "known keys are numbered in byte order");

constexpr std::uint32_t NOT_KNOWN = std::numeric_limits<std::uint32_t>::max();

// Known keys by a hash of their length and end characters, with linear probing: a key is looked up
// with one or two comparisons instead of a binary search of string comparisons.
constexpr std::size_t KNOWN_SLOTS = 128;

constexpr std::size_t known_slot(std::string_view key) {
  if (key.empty()) return 0;
  return (key.size() * 37 + static_cast<unsigned char>(key.front()) * 11 +
          static_cast<unsigned char>(key.back())) %
         KNOWN_SLOTS;
}

constexpr std::array<std::uint8_t, KNOWN_SLOTS> make_known_table() {
  std::array<std::uint8_t, KNOWN_SLOTS> table{};
  table.fill(0xFF);
  for (std::size_t i = 0; i < KNOWN_KEYS.size(); ++i) {
    std::size_t slot = known_slot(KNOWN_KEYS[i]);
    while (table[slot] != 0xFF) slot = (slot + 1) % KNOWN_SLOTS;
    table[slot] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, KNOWN_SLOTS> KNOWN_TABLE = make_known_table();

std::uint32_t known_key(std::string_view key) {
  for (std::size_t slot = known_slot(key); KNOWN_TABLE[slot] != 0xFF;
       slot = (slot + 1) % KNOWN_SLOTS) {
    if (KNOWN_KEYS[KNOWN_TABLE[slot]] == key) return KNOWN_TABLE[slot];
  }
  return NOT_KNOWN;
}

// Characters at most this many use 16-bit offsets; the top bit marks a known key.
constexpr std::size_t NARROW_CHARACTERS = 0x7FFF;
constexpr std::uint32_t NARROW_KNOWN = 0x8000;
constexpr std::uint32_t WIDE_KNOWN = 0x80000000;

struct Piece {
  std::string_view key;
  std::string_view value;
  std::uint32_t known = NOT_KNOWN;
};

constexpr std::size_t INLINE_ENTRIES = 24;
constexpr std::size_t DIGITS = 20;

}  // namespace

Metadata::Metadata(std::span<const Entry> entries) {
  if (entries.empty()) return;
  const std::size_t n = entries.size();
  // Number texts and the order of the entries, on the stack for the usual short maps.
  // Left uninitialised: every piece used is constructed below before it is read.
  char inline_digits[INLINE_ENTRIES][DIGITS];
  union InlinePieces {
    InlinePieces() {}
    Piece items[INLINE_ENTRIES];
  } inline_pieces;
  std::vector<std::array<char, DIGITS>> heap_digits;
  std::vector<Piece> heap_pieces;
  Piece* pieces = inline_pieces.items;
  if (n > INLINE_ENTRIES) {
    heap_digits.resize(n);
    heap_pieces.resize(n);
    pieces = heap_pieces.data();
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& entry = entries[i];
    std::string_view value = entry.text_;
    if (entry.is_number_) {
      char* digits = n > INLINE_ENTRIES ? heap_digits[i].data() : inline_digits[i];
      const auto result = std::to_chars(digits, digits + DIGITS, entry.number_);
      value = std::string_view(digits, static_cast<std::size_t>(result.ptr - digits));
    }
    std::construct_at(pieces + i, Piece{entry.key_, value, known_key(entry.key_)});
  }
  // Stable, so that of equal keys the first stays first and is kept. Planners mostly list their
  // entries in key order already. Known keys are numbered in byte order, so two of them compare
  // by number.
  const auto by_key = [](const Piece& a, const Piece& b) {
    if (a.known != NOT_KNOWN && b.known != NOT_KNOWN) return a.known < b.known;
    return a.key < b.key;
  };
  if (!std::is_sorted(pieces, pieces + n, by_key)) stable_sort_short(std::span(pieces, n), by_key);
  std::size_t kept = 0;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (kept != 0 && pieces[kept - 1].key == pieces[i].key) continue;
    Piece& piece = pieces[kept++];
    piece = pieces[i];
    characters += (piece.known == NOT_KNOWN ? piece.key.size() : 0) + piece.value.size();
  }
  if (characters >= WIDE_KNOWN || kept > std::numeric_limits<std::uint32_t>::max()) {
    throw std::bad_alloc();
  }

  const bool is_wide = characters > NARROW_CHARACTERS;
  const std::size_t offset_bytes = is_wide ? sizeof(std::uint32_t) : sizeof(std::uint16_t);
  const std::size_t bytes = sizeof(Block) + 2 * kept * offset_bytes + characters;
  void* memory = ::operator new(bytes);
  block_ = new (memory)
      Block{{1}, static_cast<std::uint32_t>(kept), static_cast<std::uint32_t>(characters)};
  auto* table = reinterpret_cast<unsigned char*>(block_ + 1);
  char* out = reinterpret_cast<char*>(table + 2 * kept * offset_bytes);
  const auto store = [&](std::size_t slot, std::uint32_t word) {
    if (is_wide) {
      std::memcpy(table + slot * 4, &word, 4);
    } else {
      const auto narrow = static_cast<std::uint16_t>(word);
      std::memcpy(table + slot * 2, &narrow, 2);
    }
  };
  std::size_t offset = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    const Piece& piece = pieces[i];
    if (piece.known == NOT_KNOWN) {
      std::memcpy(out + offset, piece.key.data(), piece.key.size());
      offset += piece.key.size();
      store(2 * i, static_cast<std::uint32_t>(offset));
    } else {
      store(2 * i, piece.known | (is_wide ? WIDE_KNOWN : NARROW_KNOWN));
    }
    std::memcpy(out + offset, piece.value.data(), piece.value.size());
    offset += piece.value.size();
    store(2 * i + 1, static_cast<std::uint32_t>(offset));
  }
}

bool Metadata::wide() const { return block_->characters > NARROW_CHARACTERS; }

Metadata::value_type Metadata::entry(std::size_t i) const {
  const std::size_t count = block_->count;
  const unsigned char* table = reinterpret_cast<const unsigned char*>(block_ + 1);
  const bool is_wide = wide();
  const std::size_t offset_bytes = is_wide ? 4 : 2;
  const auto word = [&](std::size_t slot) -> std::uint32_t {
    if (is_wide) {
      std::uint32_t value;
      std::memcpy(&value, table + slot * 4, 4);
      return value;
    }
    std::uint16_t value;
    std::memcpy(&value, table + slot * 2, 2);
    return value;
  };
  const char* text = reinterpret_cast<const char*>(table + 2 * count * offset_bytes);
  const std::uint32_t known_flag = is_wide ? WIDE_KNOWN : NARROW_KNOWN;
  const std::uint32_t start = i == 0 ? 0 : word(2 * i - 1);
  const std::uint32_t key_word = word(2 * i);
  const std::uint32_t value_end = word(2 * i + 1);
  if ((key_word & known_flag) != 0) {
    return {KNOWN_KEYS[key_word & ~known_flag], std::string_view(text + start, value_end - start)};
  }
  return {std::string_view(text + start, key_word - start),
          std::string_view(text + key_word, value_end - key_word)};
}

std::string_view Metadata::key_of(std::size_t i) const { return entry(i).first; }

Metadata::const_iterator Metadata::find(std::string_view key) const {
  std::size_t low = 0;
  std::size_t high = size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    const std::string_view candidate = key_of(middle);
    if (candidate < key) {
      low = middle + 1;
    } else if (key < candidate) {
      high = middle;
    } else {
      return {this, middle};
    }
  }
  return end();
}

std::string_view Metadata::at(std::string_view key) const {
  const const_iterator it = find(key);
  if (it == end()) throw std::out_of_range("metadata has no such key");
  return (*it).second;
}

void Metadata::insert_or_assign(std::string_view key, std::string_view value) {
  std::vector<Entry> entries;
  entries.reserve(size() + 1);
  entries.emplace_back(key, value);
  for (const auto& [existing, text] : *this) {
    if (existing != key) entries.emplace_back(existing, text);
  }
  *this = Metadata(std::span<const Entry>(entries));
}

bool Metadata::erase(std::string_view key) {
  if (!contains(key)) return false;
  std::vector<Entry> entries;
  entries.reserve(size());
  for (const auto& [existing, text] : *this) {
    if (existing != key) entries.emplace_back(existing, text);
  }
  *this = Metadata(std::span<const Entry>(entries));
  return true;
}

void Metadata::release() noexcept {
  if (block_ == nullptr) return;
  if (block_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(static_cast<void*>(block_));
  }
  block_ = nullptr;
}

bool operator==(const Metadata& a, const Metadata& b) {
  if (a.block_ == b.block_) return true;
  if (a.size() != b.size()) return false;
  if (a.size() == 0) return true;
  // Equal entries in key order have one encoding: the blocks are byte-identical.
  if (a.block_->characters != b.block_->characters) return false;
  const std::size_t offset_bytes = a.wide() ? 4 : 2;
  const std::size_t body = 2 * a.size() * offset_bytes + a.block_->characters;
  return std::memcmp(a.block_ + 1, b.block_ + 1, body) == 0;
}

std::ostream& operator<<(std::ostream& out, const Metadata& metadata) {
  out << '{';
  bool first = true;
  for (const auto& [key, value] : metadata) {
    out << (first ? "" : ", ") << '"' << key << "\": \"" << value << '"';
    first = false;
  }
  return out << '}';
}

}  // namespace mirel
