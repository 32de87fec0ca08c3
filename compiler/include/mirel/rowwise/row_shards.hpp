#pragma once

// Row shards: one tile's run of whole rows of an FP16 matrix, the record row-wise planners hand
// to one another. Also the services that stitch row-wise work into an existing schedule: choosing
// a shard height that fits the free SRAM of every shard tile, making given tensors' storage
// resident for the whole execution, and ending resident storage so later work can reuse it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "mirel/error.hpp"
#include "mirel/ids.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel::rowwise {

// One tile's run of whole rows of an FP16 matrix, stored in the A16 layout: consecutive
// 16-column panels, panel p holding columns 16p to 16p + 15 of every row (32 bytes per row) at
// address + p x rows x 32. The shard occupies rows x columns x 2 bytes from `address`.
struct RowShardPlacement {
  std::uint16_t tile = 0;
  // First matrix row in the shard.
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  // The full matrix width.
  std::uint16_t columns = 0;
  // The tensor whose home allocation on `tile` holds the shard.
  TensorId tensor;
  std::uint32_t address = 0;

  bool operator==(const RowShardPlacement&) const = default;
};

// The rows of the largest shard of the grid with the fewest shards (on tiles 0, 1, ...) whose
// every shard tile can hold `copies` simultaneously live copies of its shard (8-aligned,
// rows x columns x 2 bytes each) in the given arenas, in the space free from the phase after
// the schedule's current end on. The rows are balanced over the grid (sizes differ by at most
// one). Nothing when an argument is zero, there are no arenas, or no grid of at most
// `tile_count` shards fits.
std::optional<std::uint16_t> choose_row_shard_rows_for_copies_in_arenas(
    const Schedule& schedule, std::uint16_t rows, std::uint16_t columns, std::uint16_t maximum_rows,
    std::size_t copies, std::span<const MemoryArena> arenas);

// Makes every Home allocation of the tensors at or after position `allocation_start` of the
// allocation list live from phase 0 with an open end. The tensors' allocations must all lie at
// or after `allocation_start`. Nothing is changed on failure:
//   - Graph "resident allocation start is out of range" for a start beyond the list;
//   - Graph "cannot retain unknown tensor {}" for a tensor with no such allocation;
//   - Memory "cannot make tensor {} resident on tile {}: tensor {} uses 0x{}..0x{} at phases
//     {}..{}" when the widened storage would meet bytes another allocation uses at some time;
//   - Graph "newly appended tensors must not have allocations before allocation_start".
Result<void> make_tensors_resident_since(Schedule& schedule, std::size_t allocation_start,
                                         std::span<const TensorId> tensors);
Result<void> make_tensors_resident_since(Schedule& schedule, std::size_t allocation_start,
                                         std::initializer_list<TensorId> tensors);

// make_tensors_resident_since from position 0.
Result<void> make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors);
Result<void> make_tensors_resident(Schedule& schedule, std::initializer_list<TensorId> tensors);

// Ends the still-resident Home storage of the tensors at the schedule's current phase count,
// together with every other resident Home allocation that lies wholly inside those bytes (an
// in-place output or a view sharing the storage). Storage that already has a finite end, and
// other tensors that merely reuse the same bytes at other times, are left alone. Nothing is
// changed on failure:
//   - Graph "cannot end unknown tensor {}" for a tensor with no allocation at all;
//   - Graph "tensor cannot end before an alias becomes live" when such an allocation starts at
//     or after the current phase count.
Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors);
Result<void> end_tensor_lifetimes(Schedule& schedule, std::initializer_list<TensorId> tensors);

}  // namespace mirel::rowwise
