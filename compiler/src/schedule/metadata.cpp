/*
 * Builds, reads and compares immutable string maps packed into one reference-counted heap block.
 * The block holds a Block header, then a table of end offsets, then the values' characters, and,
 * when the map owns its keys, its sorted key list. The offsets are 16-bit while the values total
 * at most 0xFFFF characters, else 32-bit. The constructor sorts and dedupes entries, then build
 * lays out the block; maps with equal keys can point at one KeyList, and each such map holds a
 * reference to the list's owning block. Edits rebuild the whole map, and DerivedMetadata remembers
 * earlier results so that maps derived from sources with a common key list share keys too.
 */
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

using metadata_detail::Block;
using metadata_detail::KeyList;

// Characters at most this many use 16-bit offsets.
constexpr std::size_t NARROW_CHARACTERS = 0xFFFF;

// Maps with at most this many entries keep their scratch arrays on the stack.
constexpr std::size_t INLINE_ENTRIES = 24;
// Room for one number's to_chars text.
constexpr std::size_t DIGITS = 20;

// The width of each end slot: 2 bytes up to NARROW_CHARACTERS characters in total, else 4.
std::size_t offset_bytes(std::size_t characters) {
  return characters > NARROW_CHARACTERS ? sizeof(std::uint32_t) : sizeof(std::uint16_t);
}

// For example round_up(13, 8) is 16; a multiple of the alignment stays as it is.
constexpr std::size_t round_up(std::size_t bytes, std::size_t alignment) {
  return (bytes + alignment - 1) / alignment * alignment;
}

// Where a block's own key list goes: after the characters, aligned for its views.
std::size_t key_list_offset(std::size_t count, std::size_t characters) {
  // This is where the value data ends, so build uses it both to size the block and to place the
  // list.
  return round_up(sizeof(Block) + count * offset_bytes(characters) + characters, alignof(KeyList));
}

// Pointer equality comes first, the common case of a shared list; otherwise the keys are compared
// in order, with their counts.
bool same_keys(const KeyList& a, const KeyList& b) {
  return &a == &b || std::equal(a.keys, a.keys + a.count, b.keys, b.keys + b.count);
}

}  // namespace

// Lays out a new block for `values`, already in key order and parallel to `keys`. With `own_keys`
// the keys are copied into the block; otherwise the block points at `keys` and takes a reference
// to its owner. Numbers are turned into text first, so every value is stored as characters.
void Metadata::build(const KeyList& keys, std::span<const Value* const> values, bool own_keys) {
  const std::size_t n = values.size();
  // Number texts, on the stack for the usual short maps.
  char inline_digits[INLINE_ENTRIES][DIGITS];
  std::vector<std::array<char, DIGITS>> heap_digits(n > INLINE_ENTRIES ? n : 0);
  std::vector<std::string_view> heap_texts(n > INLINE_ENTRIES ? n : 0);
  std::string_view inline_texts[INLINE_ENTRIES];
  std::string_view* texts = n > INLINE_ENTRIES ? heap_texts.data() : inline_texts;
  std::size_t characters = 0;
  // The texts are views into the values or into the digit buffers, which must live until the copy
  // below.
  for (std::size_t i = 0; i < n; ++i) {
    const Value& value = *values[i];
    texts[i] = value.text_;
    if (value.is_number_) {
      char* digits = n > INLINE_ENTRIES ? heap_digits[i].data() : inline_digits[i];
      // A number is stored as its to_chars text, so it compares equal to the same digits given as
      // text.
      const auto result = std::to_chars(digits, digits + DIGITS, value.number_);
      texts[i] = std::string_view(digits, static_cast<std::size_t>(result.ptr - digits));
    }
    characters += texts[i].size();
  }
  // The header count and the offsets are 32-bit, so a larger total could not be encoded.
  if (characters > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();

  std::size_t bytes = sizeof(Block) + n * offset_bytes(characters) + characters;
  std::size_t key_characters = 0;
  if (own_keys) {
    for (std::size_t i = 0; i < n; ++i) key_characters += keys.keys[i].size();
    // The keys go after the values, past padding for KeyList alignment: the list header, then n
    // views, then the key characters.
    bytes = key_list_offset(n, characters) + sizeof(KeyList) + n * sizeof(std::string_view) +
            key_characters;
  }
  auto* memory = static_cast<unsigned char*>(::operator new(bytes));
  // The new map holds the only reference; `keys` is replaced below when the block owns its list.
  block_ = new (memory) Block{{1}, static_cast<std::uint32_t>(characters), &keys};
  unsigned char* table = memory + sizeof(Block);
  char* out = reinterpret_cast<char*>(table + n * offset_bytes(characters));
  std::size_t offset = 0;
  // Each slot holds the end of its value, and its start is the previous end. Example: values "ab",
  // "", "xyz" give 5 characters and the 16-bit slots 2, 2, 5.
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(out + offset, texts[i].data(), texts[i].size());
    offset += texts[i].size();
    if (characters > NARROW_CHARACTERS) {
      const auto end = static_cast<std::uint32_t>(offset);
      std::memcpy(table + i * 4, &end, 4);
    } else {
      const auto end = static_cast<std::uint16_t>(offset);
      std::memcpy(table + i * 2, &end, 2);
    }
  }
  if (own_keys) {
    unsigned char* place = memory + key_list_offset(n, characters);
    auto* views = reinterpret_cast<std::string_view*>(place + sizeof(KeyList));
    char* key_out = reinterpret_cast<char*>(views + n);
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(key_out, keys.keys[i].data(), keys.keys[i].size());
      new (views + i) std::string_view(key_out, keys.keys[i].size());
      key_out += keys.keys[i].size();
    }
    // The list's owner is this block itself, so maps that share the list keep this block alive.
    block_->keys = new (place) KeyList{views, static_cast<std::uint32_t>(n), block_};
  } else if (keys.owner != nullptr) {
    // Relaxed ordering is enough for taking a reference, because the list passed in already keeps
    // its owner alive during the call.
    keys.owner->references.fetch_add(1, std::memory_order_relaxed);
  }
}

// Empty entries leave the map empty, with no block. Otherwise entries are ordered by key, and of
// duplicates the first listed wins. When the resulting keys equal those of `same_keys_as`, the new
// map shares its key list instead of copying it.
Metadata::Metadata(std::span<const Entry> entries, const Metadata& same_keys_as) {
  if (entries.empty()) return;
  const std::size_t n = entries.size();
  // The entries' keys and values in key order, on the stack for the usual short maps.
  std::string_view inline_keys[INLINE_ENTRIES];
  const Value* inline_values[INLINE_ENTRIES];
  std::vector<std::string_view> heap_keys(n > INLINE_ENTRIES ? n : 0);
  std::vector<const Value*> heap_values(n > INLINE_ENTRIES ? n : 0);
  std::string_view* keys = n > INLINE_ENTRIES ? heap_keys.data() : inline_keys;
  const Value** values = n > INLINE_ENTRIES ? heap_values.data() : inline_values;
  std::size_t order_inline[INLINE_ENTRIES];
  std::vector<std::size_t> order_heap(n > INLINE_ENTRIES ? n : 0);
  std::size_t* order = n > INLINE_ENTRIES ? order_heap.data() : order_inline;
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Stable, so that of equal keys the first stays first and is kept. Planners mostly list their
  // entries in key order already.
  const auto by_key = [&](std::size_t a, std::size_t b) {
    return entries[a].key_ < entries[b].key_;
  };
  if (!std::is_sorted(order, order + n, by_key)) stable_sort_short(std::span(order, n), by_key);
  // Example: entries (b,1), (a,2), (b,3) sort to the order 1, 0, 2 and keep a=2, b=1.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& entry = entries[order[i]];
    if (kept != 0 && keys[kept - 1] == entry.key_) continue;
    keys[kept] = entry.key_;
    values[kept] = &entry.value_;
    ++kept;
  }
  if (kept > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  // This is a temporary list over the scratch views, with no owner; build copies it whenever the
  // keys are not shared.
  const KeyList list{keys, static_cast<std::uint32_t>(kept), nullptr};
  const std::span<const Value* const> ordered(values, kept);
  if (!same_keys_as.empty() && same_keys(same_keys_as.keys(), list)) {
    build(same_keys_as.keys(), ordered);
  } else {
    build(list, ordered, true);
  }
}

// Value i runs from the previous slot's end (0 for the first) to its own end. With ends 2, 2, 5,
// value 2 is characters 2 to 5 and value 1 is empty. memcpy reads the slots whatever their
// alignment.
std::string_view Metadata::value_of(std::size_t i) const {
  const std::size_t characters = block_->characters;
  const unsigned char* table = reinterpret_cast<const unsigned char*>(block_ + 1);
  const std::size_t width = offset_bytes(characters);
  const auto end = [&](std::size_t slot) -> std::uint32_t {
    if (width == 4) {
      std::uint32_t value;
      std::memcpy(&value, table + slot * 4, 4);
      return value;
    }
    std::uint16_t value;
    std::memcpy(&value, table + slot * 2, 2);
    return value;
  };
  // The characters start right after the keys().count slots of the table.
  const char* text = reinterpret_cast<const char*>(table + keys().count * width);
  const std::uint32_t start = i == 0 ? 0 : end(i - 1);
  return std::string_view(text + start, end(i) - start);
}

// A binary search over the sorted keys; an empty map has no block and finds nothing.
Metadata::const_iterator Metadata::find(std::string_view key) const {
  if (block_ == nullptr) return end();
  const KeyList& list = keys();
  const std::string_view* found = std::lower_bound(list.keys, list.keys + list.count, key);
  if (found == list.keys + list.count || *found != key) return end();
  return {this, static_cast<std::size_t>(found - list.keys)};
}

// Throws std::out_of_range when the key is absent.
std::string_view Metadata::at(std::string_view key) const {
  const const_iterator it = find(key);
  if (it == end()) throw std::out_of_range("metadata has no such key");
  return (*it).second;
}

// Rebuilds the map from the new pair and every other existing pair. Passing *this lets an existing
// key keep the current key list; the rebuilt map then holds its own reference to that list's
// owner, so the list outlives the assignment.
void Metadata::insert_or_assign(std::string_view key, std::string_view value) {
  std::vector<Entry> entries;
  entries.reserve(size() + 1);
  entries.emplace_back(key, value);
  for (const auto& [existing, text] : *this) {
    if (existing != key) entries.emplace_back(existing, text);
  }
  *this = Metadata(std::span<const Entry>(entries), *this);
}

bool Metadata::erase(std::string_view key) {
  // Returns false and leaves the map untouched when the key is absent. Otherwise the remaining
  // pairs are rebuilt with keys of their own, since the key set changed.
  if (!contains(key)) return false;
  std::vector<Entry> entries;
  entries.reserve(size());
  for (const auto& [existing, text] : *this) {
    if (existing != key) entries.emplace_back(existing, text);
  }
  *this = Metadata(std::span<const Entry>(entries));
  return true;
}

// Two empty maps share keys; an empty map and a non-empty one do not.
bool Metadata::shares_keys_with(const Metadata& other) const {
  if (block_ == nullptr || other.block_ == nullptr) return block_ == other.block_;
  return block_->keys == other.block_->keys;
}

// Makes this map point at other's key list when both hold equal keys, copying only the value part
// into a new block, and returns false when the keys differ. With an empty map this succeeds only
// when both maps are empty.
bool Metadata::share_keys_with(const Metadata& other) {
  if (block_ == nullptr || other.block_ == nullptr) return block_ == other.block_;
  if (block_->keys == other.block_->keys) return true;
  if (!same_keys(keys(), other.keys())) return false;
  // The values' encoding does not depend on the keys: the table and characters copy as they are.
  const std::size_t characters = block_->characters;
  const std::size_t body = size() * offset_bytes(characters) + characters;
  auto* memory = static_cast<unsigned char*>(::operator new(sizeof(Block) + body));
  std::memcpy(memory + sizeof(Block), block_ + 1, body);
  Metadata shared;
  shared.block_ =
      new (memory) Block{{1}, static_cast<std::uint32_t>(characters), other.block_->keys};
  // The new block takes a reference to the list's owner, as build does for a shared list.
  if (Block* owner = other.block_->keys->owner) {
    owner->references.fetch_add(1, std::memory_order_relaxed);
  }
  *this = std::move(shared);
  return true;
}

// Drops this map's reference, and the last reference destroys the block. acq_rel makes every
// earlier use of the block visible before it is freed.
void Metadata::release() noexcept {
  if (block_ == nullptr) return;
  if (block_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The block that owns a shared key list outlives the maps that refer to it.
    Metadata owner;
    // A block that owns its own list skips this step. Otherwise the local map takes over this
    // block's reference to the list's owner and drops it when it goes out of scope, after this
    // block is freed.
    if (block_->keys->owner != block_) owner.block_ = block_->keys->owner;
    block_->~Block();
    ::operator delete(static_cast<void*>(block_));
  }
  block_ = nullptr;
}

// Maps that share a block are equal at once, and two empty maps are equal.
bool operator==(const Metadata& a, const Metadata& b) {
  if (a.block_ == b.block_) return true;
  if (a.size() != b.size()) return false;
  if (a.size() == 0) return true;
  if (!same_keys(a.keys(), b.keys())) return false;
  // Equal values in key order have one encoding: the tables and characters are byte-identical.
  const std::size_t characters = a.block_->characters;
  if (characters != b.block_->characters) return false;
  const std::size_t body = a.size() * offset_bytes(characters) + characters;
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

// Builds a map from `entries` for `source`. When an earlier source shares keys with `source`, the
// result reuses that earlier result's key list if the keys match. Otherwise the pair is remembered
// so later calls can share with it. The lookup is a linear scan of made_.
Metadata DerivedMetadata::make(const Metadata& source, std::span<const Metadata::Entry> entries) {
  for (const auto& [earlier_source, earlier] : made_) {
    if (earlier_source.shares_keys_with(source)) return Metadata(entries, earlier);
  }
  Metadata made(entries);
  made_.emplace_back(source, made);
  return made;
}

}  // namespace mirel
