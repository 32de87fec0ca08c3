#pragma once

// Whether bytes an appending planner uses at addresses it does not choose (staging in the
// exchange window, accumulators and scratch at fixed addresses, storage whose lifetime it
// lengthens) meet storage that is live on the same tile in the same phases.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirel/ids.hpp"
#include "mirel/schedule.hpp"

namespace mirel::append {

// address + size, saturating at the largest 32-bit value.
std::uint32_t end_of(const Allocation& allocation);

// Bytes [start, end) used on a tile during phases [live_from, live_until). When `tensor` is
// given the range is that tensor's own storage, which its allocation at exactly these bytes does
// not conflict with.
struct FixedRange {
  std::uint16_t tile = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;
  std::optional<TensorId> tensor;
};

// An allocation found holding bytes of a range while the range is in use.
struct StorageConflict {
  FixedRange range;
  Allocation allocation;
};

// Which allocations hold bytes: every non-empty one, or only the non-empty Home and staging
// storage (aliases are views into storage listed on its own).
enum class AliasesHold { Yes, No };

// The allocations of `holders` (the lists in turn, each in list order; positions count through
// them all) that hold bytes on a tile below `tile_count`, by tile and start address: a range looks
// only at the holders of its tile that start below its end, found by binary search, so long lists
// stay cheap. Empty allocations hold nothing. The lists must outlive the index.
class StorageIndex {
 public:
  StorageIndex(std::span<const std::span<const Allocation>> holders, std::uint16_t tile_count,
               AliasesHold aliases);

  struct Holder {
    std::size_t position = 0;
    const Allocation* allocation = nullptr;
  };
  // The first holder (by position) on the range's tile that holds some of its bytes in a phase of
  // its lifetime, other than the range's own storage.
  std::optional<Holder> first_meeting(const FixedRange& range) const;

 private:
  struct Entry {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    // The furthest end of this entry and those before it on its tile.
    std::uint32_t reach = 0;
    std::size_t position = 0;
    const Allocation* allocation = nullptr;
  };
  std::vector<std::size_t> run_start_;
  std::vector<Entry> entries_;
};

// The first allocation of `holders` (the lists in turn, each in list order) on a tile below
// `tile_count` that holds bytes of a range of its tile in a phase of the range's lifetime, with
// the first such range in the order given.
std::optional<StorageConflict> first_storage_conflict(
    std::span<const std::span<const Allocation>> holders, std::uint16_t tile_count,
    std::span<const FixedRange> ranges, AliasesHold aliases);

// "<what> 0x{}..0x{} on tile {} overlaps live tensor {} at 0x{}..0x{}".
std::string storage_conflict_message(std::string_view what, const StorageConflict& conflict);

// Bytes [start, end) received on a tile at a fixed address of its exchange window.
struct StagedRange {
  std::uint16_t tile = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// The first allocation (in list order, `existing` then `added`, aliases included) on a tile of
// `tile_count` that is live at some phase of [live_from, live_until) and whose bytes meet a
// staged range of its tile, with that range.
std::optional<StorageConflict> first_staging_conflict(std::span<const Allocation> existing,
                                                      std::span<const Allocation> added,
                                                      std::uint16_t tile_count,
                                                      std::span<const StagedRange> staged,
                                                      std::size_t live_from,
                                                      std::size_t live_until);

// "<operation> staging 0x{}..0x{} on tile {} overlaps live tensor {} at 0x{}..0x{}".
std::string staging_conflict_message(std::string_view operation, const StorageConflict& conflict);

}  // namespace mirel::append
