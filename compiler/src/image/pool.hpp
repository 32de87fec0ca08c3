#pragma once

// A pool of byte records stored once each: adding a record equal to one already held returns the
// first one's number. Numbers follow first use, so the pool's bytes depend only on the order of
// the records added.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "format.hpp"

namespace mirel::image {

// A well-mixed 64-bit hash of a 64-bit value.
inline std::uint64_t mix64(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xFF51AFD7ED558CCDull;
  value ^= value >> 33;
  value *= 0xC4CEB9FE1A85EC53ull;
  value ^= value >> 33;
  return value;
}

// Folds 64-bit words into a hash, then avalanches it so that every bit of the result depends on
// every input bit.
class Hasher {
 public:
  explicit Hasher(std::uint64_t seed = 0) : hash_(seed) {}
  void add(std::uint64_t word) { hash_ = rotl29((hash_ ^ word) * 0x9E3779B97F4A7C15ull); }
  void add_bytes(std::span<const std::byte> bytes);
  std::uint64_t finish() const { return mix64(hash_); }

 private:
  static std::uint64_t rotl29(std::uint64_t value) { return (value << 29) | (value >> 35); }
  std::uint64_t hash_;
};

inline std::uint64_t hash_bytes(std::span<const std::byte> bytes) {
  Hasher hasher(bytes.size());
  hasher.add_bytes(bytes);
  return hasher.finish();
}

class RecordPool {
 public:
  // The number of the record equal to `record`, adding it when new; nothing when the pool already
  // holds 2^32 - 1 records or its records would pass 2^32 - 1 bytes.
  std::optional<std::uint32_t> add(std::span<const std::byte> record) {
    return add(record, hash_bytes(record));
  }
  // As above, with the record's hash given: any hash that is equal for equal records, the same
  // function for every record of the pool.
  std::optional<std::uint32_t> add(std::span<const std::byte> record, std::uint64_t hash);
  // Starts loading what adding a record of that hash reads first, for a caller that knows its
  // records ahead: the table is far larger than the caches, and a miss on each add would
  // dominate encoding.
  void prefetch(std::uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[slot_index(hash) & (slots_.size() - 1)]);
  }
  // Makes room for `records` records of `bytes` bytes in all without growing the table or the
  // storage (reserved storage is only address space until it is written).
  void reserve(std::size_t records, std::size_t bytes);
  // As above, for the storage only: for a pool whose records mostly repeat, whose table would be
  // far larger than it needs. Reserving storage that is never written costs only address space.
  void reserve_storage(std::size_t records, std::size_t bytes);

  std::size_t size() const { return head_.size() - 3; }
  std::size_t bytes() const { return data_.size(); }
  // The section body in two pieces, held by the pool: count, reserved and the record boundaries,
  // then the records.
  std::array<std::span<const std::byte>, 2> section();
  void clear();

 private:
  // Recently added or found records, by hash: the few records that repeat all the time (argument
  // lists, kernels shared by a run of commands) are found here without a miss in the large table.
  static constexpr std::size_t RECENT = 4096;

  // The table is indexed by the hash's high half, which its slots keep, so that growing it needs
  // no other record of the hashes.
  static std::size_t slot_index(std::uint64_t hash) { return static_cast<std::size_t>(hash >> 32); }
  static std::uint64_t slot_of(std::uint64_t hash, std::size_t number) {
    return (hash & 0xFFFFFFFF00000000ull) | (number + 1);
  }

  std::span<const std::byte> record(std::size_t number) const;
  std::optional<std::uint32_t> insert(std::span<const std::byte> record, std::uint64_t hash);
  void rehash(std::size_t size);

  std::vector<std::byte> data_;
  // The section's head: count, reserved 0, then the record boundaries from 0. The records stop
  // before their offsets would pass 32 bits (`add` fails).
  std::vector<std::uint32_t> head_ = {0, 0, 0};
  // Open addressing, at most three quarters full: 0 is empty, else the hash's high half above
  // record number + 1, so that a probe reads one slot and compares records only on a matching hash.
  std::vector<std::uint64_t> slots_;
  // Direct-mapped by the hash's low bits, in the slots' form.
  std::vector<std::uint64_t> recent_;
};

// A map from nonzero 64-bit keys (addresses of shared values) to numbers, for the encoder's
// caches of values it has pooled already.
class AddressMap {
 public:
  // The number stored for `key`, or the place to store it, and whether the key is new.
  std::pair<std::uint32_t*, bool> find_or_insert(std::uint64_t key);
  void prefetch(std::uint64_t key) const {
    if (!keys_.empty()) __builtin_prefetch(&keys_[mix64(key) & (keys_.size() - 1)]);
  }

 private:
  void grow();

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> values_;
  std::size_t count_ = 0;
};

}  // namespace mirel::image
