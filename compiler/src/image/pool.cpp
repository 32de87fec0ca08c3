/*
 * Implements the word hasher and the two open-addressing tables declared with it. RecordPool keeps
 * its records end to end in data_, their end offsets in head_ after two leading words, and a table
 * of 64-bit slots that each pack the hash's high 32 bits with record number + 1. add first checks
 * a small direct-mapped cache of recent records, and insert probes the table linearly, appending a
 * record only when no equal one is found. AddressMap is a simpler table from nonzero keys to
 * 32-bit values, kept at most half full.
 */
#include "pool.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace mirel::image {

// Folds whole 8-byte words in host order, then zero-pads any tail. An 11-byte input gives one full
// word and one word holding 3 bytes, and hash_bytes seeds with the length so that inputs differing
// only by trailing zeros still hash apart.
void Hasher::add_bytes(std::span<const std::byte> bytes) {
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, 8);
    add(word);
  }
  if (at < bytes.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, bytes.size() - at);
    add(word);
  }
}

// head_ holds the count, a reserved word, then boundaries starting at 0, so record n runs from
// head_[2 + n] to head_[3 + n] in data_.
std::span<const std::byte> RecordPool::record(std::size_t number) const {
  return std::span<const std::byte>(data_).subspan(head_[2 + number],
                                                   head_[3 + number] - head_[2 + number]);
}

// The size must be a power of two for the mask. Slots are re-placed from the high hash half they
// store, so no record needs rehashing and record numbers stay the same.
void RecordPool::rehash(std::size_t size) {
  std::vector<std::uint64_t> slots(size, 0);
  const std::size_t mask = size - 1;
  for (const std::uint64_t entry : slots_) {
    if (entry == 0) continue;
    std::size_t slot = slot_index(entry) & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = entry;
  }
  slots_ = std::move(slots);
}

void RecordPool::reserve(std::size_t records, std::size_t bytes) {
  if (records > 0) {
    // Sizes the table so that the records stay under three quarters full, with at least 1024
    // slots: 3000 records give 3000 + 1000 + 1 = 4001, rounded up to 4096.
    const std::size_t size = std::bit_ceil(std::max<std::size_t>(records + records / 3 + 1, 1024));
    // The table only grows here and never shrinks.
    if (size > slots_.size()) rehash(size);
  }
  head_.reserve(3 + records);
  data_.reserve(bytes);
}

void RecordPool::reserve_storage(std::size_t records, std::size_t bytes) {
  head_.reserve(3 + records);
  data_.reserve(bytes);
}

std::optional<std::uint32_t> RecordPool::add(std::span<const std::byte> bytes, std::uint64_t hash) {
  // The cache is allocated on first use, after construction or clear.
  if (recent_.empty()) recent_.assign(RECENT, 0);
  std::uint64_t& recent = recent_[hash & (RECENT - 1)];
  // The entry is chosen by the hash's low bits and must match the high half. A match is still
  // confirmed by comparing bytes, so a collision falls through to the full table.
  if (recent != 0 && (recent & 0xFFFFFFFF00000000ull) == (hash & 0xFFFFFFFF00000000ull)) {
    const std::size_t number = (recent & 0xFFFFFFFFu) - 1;
    if (std::ranges::equal(record(number), bytes)) return static_cast<std::uint32_t>(number);
  }
  const auto number = insert(bytes, hash);
  // The cache entry is overwritten with the record this hash resolved to, whether it was found or
  // newly added.
  if (number) recent = slot_of(hash, *number);
  return number;
}

std::optional<std::uint32_t> RecordPool::insert(std::span<const std::byte> bytes,
                                                std::uint64_t hash) {
  // Keeps the table at most three quarters full. An empty table (0 slots) always grows to 1024,
  // and with 1024 slots, adding a 769th record gives 3076 > 3072 and doubles the table first.
  if ((size() + 1) * 4 > slots_.size() * 3) rehash(std::max<std::size_t>(slots_.size() * 2, 1024));
  const std::uint64_t tag = hash & 0xFFFFFFFF00000000ull;
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = slot_index(hash) & mask;
  // The probe stops at the first empty slot. Slots whose high half differs are skipped without
  // reading their record.
  for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
    if ((slots_[slot] & 0xFFFFFFFF00000000ull) != tag) continue;
    const std::size_t number = (slots_[slot] & 0xFFFFFFFFu) - 1;
    if (std::ranges::equal(record(number), bytes)) return static_cast<std::uint32_t>(number);
  }
  constexpr std::size_t LIMIT = std::numeric_limits<std::uint32_t>::max();
  // The count and every end offset must fit in 32 bits. Past either limit no record is added and
  // nullopt is returned.
  if (size() >= LIMIT || bytes.size() > LIMIT - data_.size()) return std::nullopt;
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  // The new end boundary makes the record number size() - 1, which the slot stores as that number
  // + 1.
  head_.push_back(static_cast<std::uint32_t>(data_.size()));
  slots_[slot] = slot_of(hash, size() - 1);
  return static_cast<std::uint32_t>(size() - 1);
}

// Doubles the table, starting at 1024, and re-places each key by mix64. A zero key marks an empty
// slot, which is why keys must be nonzero.
void AddressMap::grow() {
  const std::size_t size = std::max<std::size_t>(keys_.size() * 2, 1024);
  std::vector<std::uint64_t> keys(size, 0);
  std::vector<std::uint32_t> values(size, 0);
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == 0) continue;
    std::size_t slot = mix64(keys_[i]) & mask;
    while (keys[slot] != 0) slot = (slot + 1) & mask;
    keys[slot] = keys_[i];
    values[slot] = values_[i];
  }
  keys_ = std::move(keys);
  values_ = std::move(values);
}

std::pair<std::uint32_t*, bool> AddressMap::find_or_insert(std::uint64_t key) {
  // Growth is checked before the search, so even a lookup of an existing key can grow the table.
  // With 1024 slots it grows once count + 1 passes 512.
  if ((count_ + 1) * 2 > keys_.size()) grow();
  const std::size_t mask = keys_.size() - 1;
  std::size_t slot = mix64(key) & mask;
  for (; keys_[slot] != 0; slot = (slot + 1) & mask) {
    // The pointer stays valid only until a later call grows the table.
    if (keys_[slot] == key) return {&values_[slot], false};
  }
  keys_[slot] = key;
  ++count_;
  // A new key's value slot reads 0 until the caller writes through the returned pointer.
  return {&values_[slot], true};
}

// Writes the record count into the head's first word. The spans point into the pool's vectors, so
// they stay valid only until the pool is next changed or cleared.
std::array<std::span<const std::byte>, 2> RecordPool::section() {
  head_[0] = static_cast<std::uint32_t>(size());
  return {std::as_bytes(std::span(head_)), std::span<const std::byte>(data_)};
}

// Resets the head to count 0, reserved 0 and the first boundary 0. The table and cache are
// emptied, so the next add sizes them again.
void RecordPool::clear() {
  data_.clear();
  head_.assign({0, 0, 0});
  slots_.clear();
  recent_.clear();
}

}  // namespace mirel::image
