#pragma once

// Locations of tensor pieces (a tensor on one tile) and a flat hash table keyed by them, for the
// lookups of validation, verification and lowering.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "mirel/ids.hpp"

namespace mirel {

// A tensor piece's location: a tensor on one tile.
struct TensorTile {
  TensorId tensor;
  std::uint16_t tile = 0;

  bool operator==(const TensorTile&) const = default;
};

// A fast non-cryptographic hash of a location, for lookups only.
struct TensorTileHash {
  std::size_t operator()(const TensorTile& location) const noexcept {
    std::uint64_t x = static_cast<std::uint64_t>(location.tensor.value) * 0x9E3779B97F4A7C15ULL;
    x ^= static_cast<std::uint64_t>(location.tile) + (x >> 29);
    x *= 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::size_t>(x ^ (x >> 32));
  }
};

// An open-addressing hash table keyed by location (a set when V is `TensorTileTable<>::Empty`).
// Flat storage keeps lookups to one probe run in one array; it is only ever looked up, never
// iterated, so its layout never reaches a result.
struct TensorTileEmpty {
  bool operator==(const TensorTileEmpty&) const = default;
};

template <typename V = TensorTileEmpty>
class TensorTileTable {
 public:
  TensorTileTable() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void clear() {
    if (size_ == 0) return;
    for (Slot& slot : slots_) slot.used = false;
    size_ = 0;
  }

  // Makes room for `count` entries without rehashing.
  void reserve(std::size_t count) {
    if (count == 0) return;
    std::size_t capacity = 16;
    while (capacity / 4 * 3 < count) capacity *= 2;
    if (capacity > slots_.size()) rehash(capacity);
  }

  // The entry of the key, inserting `value` when it is absent; true when inserted.
  std::pair<V*, bool> try_emplace(const TensorTile& key, V value = V{}) {
    // At most three quarters full.
    if ((size_ + 1) * 4 > slots_.size() * 3) {
      rehash(std::max<std::size_t>(16, slots_.size() * 2));
    }
    std::size_t i = home(key);
    while (slots_[i].used) {
      if (slots_[i].tensor == key.tensor.value && slots_[i].tile == key.tile) {
        return {&slots_[i].value, false};
      }
      i = (i + 1) & mask();
    }
    slots_[i] = Slot{key.tensor.value, key.tile, true, std::move(value)};
    ++size_;
    return {&slots_[i].value, true};
  }

  const V* find(const TensorTile& key) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(key); slots_[i].used; i = (i + 1) & mask()) {
      if (slots_[i].tensor == key.tensor.value && slots_[i].tile == key.tile) {
        return &slots_[i].value;
      }
    }
    return nullptr;
  }
  V* find(const TensorTile& key) {
    return const_cast<V*>(static_cast<const TensorTileTable&>(*this).find(key));
  }
  bool contains(const TensorTile& key) const { return find(key) != nullptr; }

  // Starts loading the key's first probe position, for a lookup soon after.
  void prefetch(const TensorTile& key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(key)]);
  }

  // Removes the key; false when it was absent. Later entries of the probe run shift back, so no
  // tombstones accumulate.
  bool erase(const TensorTile& key) {
    if (size_ == 0) return false;
    std::size_t i = home(key);
    while (true) {
      if (!slots_[i].used) return false;
      if (slots_[i].tensor == key.tensor.value && slots_[i].tile == key.tile) break;
      i = (i + 1) & mask();
    }
    std::size_t hole = i;
    for (std::size_t j = (hole + 1) & mask(); slots_[j].used; j = (j + 1) & mask()) {
      const std::size_t wanted = home(TensorTile{TensorId{slots_[j].tensor}, slots_[j].tile});
      // Move the entry into the hole when the hole lies on its probe path from `wanted` to `j`.
      if (((j - wanted) & mask()) >= ((j - hole) & mask())) {
        slots_[hole] = std::move(slots_[j]);
        hole = j;
      }
    }
    slots_[hole].used = false;
    --size_;
    return true;
  }

  bool operator==(const TensorTileTable&) const = delete;

 private:
  struct Slot {
    std::size_t tensor = 0;
    std::uint16_t tile = 0;
    bool used = false;
    [[no_unique_address]] V value{};
  };

  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t home(const TensorTile& key) const { return TensorTileHash{}(key)&mask(); }

  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    size_ = 0;
    for (Slot& slot : old) {
      if (slot.used)
        try_emplace(TensorTile{TensorId{slot.tensor}, slot.tile}, std::move(slot.value));
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace mirel
