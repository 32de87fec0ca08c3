#pragma once

// Send groups of one exchange phase, their conflict colouring and the order of the colour
// classes (slots) that lets relayed data arrive before it is sent on.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/lowering.hpp"
#include "mirel/schedule.hpp"

namespace mirel::lowering {

struct GroupDestination {
  std::uint16_t tile = 0;
  // The transfer's own receive address, when it carries one.
  std::optional<std::uint32_t> staging_address;

  bool operator==(const GroupDestination&) const = default;
};

// One sender's transfers of one tensor piece of one length.
struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  // Ascending by tile; a view into the storage of the `SendGroups` that holds the group.
  std::span<const GroupDestination> destinations;
};

// The send groups of one exchange phase, in order of their first transfer, and the storage of
// their destinations (one contiguous run per group). Movable, not copyable: the groups view the
// storage.
struct SendGroups {
  std::vector<PendingGroup> groups;
  std::vector<GroupDestination> destination_storage;

  SendGroups() = default;
  SendGroups(SendGroups&&) = default;
  SendGroups& operator=(SendGroups&&) = default;
  SendGroups(const SendGroups&) = delete;
  SendGroups& operator=(const SendGroups&) = delete;
};

// Where a group's sender reads its data, and whether the tensor has home storage on that tile.
struct SourceLookup {
  // None when the tile has no storage of the tensor.
  std::optional<std::uint32_t> address;
  bool has_home = false;
};

// Locations with the number of live staging buffers that make each usable as a source.
using LocationCounts = TensorTileTable<std::size_t>;

// Positions of groups; one list per colour class or slot, groups in group order.
using GroupClasses = std::vector<std::vector<std::uint32_t>>;

// Merges transfers with the same (source tile, tensor, bytes) into one group each, in order of
// their first transfer; destinations ascending. The transfers must have passed
// `validate_transfers`.
SendGroups build_send_groups(std::span<const Transfer> transfers);

// Colours the groups so that groups sharing a tile in any role get distinct colours
// (saturation-degree order) and returns one class per colour. Every tile the groups name must be
// below `tile_count`.
Result<GroupClasses> colour_send_groups(std::span<const PendingGroup> groups,
                                        std::size_t tile_count);

// Orders the colour classes into slots: repeatedly the first class whose every group's source
// data is available, either at the start of the phase (`available_before_phase`, or home storage
// as `sources` records it per group) or delivered by an earlier slot.
Result<GroupClasses> order_slots(std::size_t phase, std::span<const PendingGroup> groups,
                                 GroupClasses classes, const LocationCounts& available_before_phase,
                                 std::span<const SourceLookup> sources);

}  // namespace mirel::lowering
