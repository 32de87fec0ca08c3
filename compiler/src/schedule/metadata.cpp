#include "mirel/metadata.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace mirel {
namespace {

// An entry's value as text: numbers are formatted into the caller's buffer.
struct Piece {
  std::string_view key;
  std::string_view value;
};

constexpr std::size_t INLINE_ENTRIES = 24;

}  // namespace

Metadata::Metadata(std::span<const Entry> entries) {
  if (entries.empty()) return;
  const std::size_t n = entries.size();
  // Number texts and the order of the entries, on the stack for the usual short maps.
  char inline_digits[INLINE_ENTRIES][20];
  Piece inline_pieces[INLINE_ENTRIES];
  std::vector<std::array<char, 20>> heap_digits;
  std::vector<Piece> heap_pieces;
  Piece* pieces = inline_pieces;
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
      const auto result = std::to_chars(digits, digits + 20, entry.number_);
      value = std::string_view(digits, static_cast<std::size_t>(result.ptr - digits));
    }
    pieces[i] = Piece{entry.key_, value};
  }
  // Stable, so that of equal keys the first stays first and is kept.
  std::stable_sort(pieces, pieces + n,
                   [](const Piece& a, const Piece& b) { return a.key < b.key; });
  std::size_t kept = 0;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (kept != 0 && pieces[kept - 1].key == pieces[i].key) continue;
    pieces[kept++] = pieces[i];
    characters += pieces[i].key.size() + pieces[i].value.size();
  }
  if (characters > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();

  const std::size_t bytes = sizeof(Block) + 2 * kept * sizeof(std::uint32_t) + characters;
  void* memory = ::operator new(bytes);
  block_ = new (memory)
      Block{{1}, static_cast<std::uint32_t>(kept), static_cast<std::uint32_t>(characters)};
  auto* end_offsets = reinterpret_cast<std::uint32_t*>(block_ + 1);
  char* out = reinterpret_cast<char*>(end_offsets + 2 * kept);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    std::memcpy(out + offset, pieces[i].key.data(), pieces[i].key.size());
    offset += pieces[i].key.size();
    end_offsets[2 * i] = static_cast<std::uint32_t>(offset);
    std::memcpy(out + offset, pieces[i].value.data(), pieces[i].value.size());
    offset += pieces[i].value.size();
    end_offsets[2 * i + 1] = static_cast<std::uint32_t>(offset);
  }
}

Metadata::value_type Metadata::entry(std::size_t i) const {
  const std::uint32_t* offsets = ends();
  const std::uint32_t start = i == 0 ? 0 : offsets[2 * i - 1];
  const char* text = characters();
  return {std::string_view(text + start, offsets[2 * i] - start),
          std::string_view(text + offsets[2 * i], offsets[2 * i + 1] - offsets[2 * i])};
}

Metadata::const_iterator Metadata::find(std::string_view key) const {
  std::size_t low = 0;
  std::size_t high = size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    const std::string_view candidate = entry(middle).first;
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
  // Equal entries in key order give byte-identical offset tables and characters.
  return a.block_->characters == b.block_->characters &&
         std::memcmp(a.ends(), b.ends(), 2 * a.size() * sizeof(std::uint32_t)) == 0 &&
         std::memcmp(a.characters(), b.characters(), a.block_->characters) == 0;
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
