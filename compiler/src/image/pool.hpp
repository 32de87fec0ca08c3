#pragma once

// A pool of byte records stored once each: adding a record equal to one already held returns the
// first one's number. Numbers follow first use, so the pool's bytes depend only on the order of
// the records added.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "format.hpp"

namespace mirel::image {

class RecordPool {
 public:
  // The number of the record equal to `record`, adding it when new; nothing when the pool already
  // holds 2^32 - 1 records.
  std::optional<std::uint32_t> add(std::span<const std::byte> record);
  std::optional<std::uint32_t> add_words(std::span<const std::uint32_t> record) {
    return add(std::as_bytes(record));
  }
  std::size_t size() const { return ends_.size(); }
  std::size_t bytes() const { return data_.size(); }
  // The section body: count, reserved, record boundaries, records. False when the records do not
  // fit the 32-bit boundaries.
  bool write(ByteWriter& out) const;
  void clear();

 private:
  // Recently added or found records, by hash: the few records that repeat all the time (argument
  // lists, kernels shared by a run of commands) are found here without a miss in the large table.
  static constexpr std::size_t RECENT = 4096;

  std::span<const std::byte> record(std::size_t number) const;
  std::optional<std::uint32_t> insert(std::span<const std::byte> record, std::uint64_t hash);
  void grow();

  std::vector<std::byte> data_;
  std::vector<std::uint64_t> ends_;
  std::vector<std::uint64_t> hashes_;
  // Open addressing: 0 is empty, else the hash's high half above record number + 1, so that a
  // probe reads one slot and compares records only on a matching hash.
  std::vector<std::uint64_t> slots_;
  // Direct-mapped by hash, in the slots' form.
  std::vector<std::uint64_t> recent_;
};

// A map from nonzero 64-bit keys (addresses of shared values) to numbers, for the encoder's
// caches of values it has pooled already.
class AddressMap {
 public:
  // The number stored for `key`, or the place to store it, and whether the key is new.
  std::pair<std::uint32_t*, bool> find_or_insert(std::uint64_t key);

 private:
  void grow();

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> values_;
  std::size_t count_ = 0;
};

// A well-mixed 64-bit hash of a 64-bit value.
inline std::uint64_t mix64(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xFF51AFD7ED558CCDull;
  value ^= value >> 33;
  value *= 0xC4CEB9FE1A85EC53ull;
  value ^= value >> 33;
  return value;
}

}  // namespace mirel::image
