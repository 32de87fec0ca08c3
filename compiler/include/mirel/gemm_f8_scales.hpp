#pragma once

// Per-block FP8 weight scales patched into an already planned schedule: every FP8-to-FP16 weight
// expansion that reads a listed weight block receives that block's scale.

#include <cstddef>
#include <cstdint>
#include <span>

#include "mirel/error.hpp"
#include "mirel/gemm.hpp"
#include "mirel/schedule.hpp"

namespace mirel {

// `set_f8_weight_block_scales_in_phases` over every phase of the schedule.
Result<void> set_f8_weight_block_scales(Schedule& schedule, std::span<const BlockPlacement> blocks,
                                        std::span<const std::int8_t> scales);

// The i-th scale belongs to the block with the i-th tensor number. Every "expand_f8_f143_to_f16"
// command of the compute phases in the range whose first input is a listed block gets the scale's
// 8-bit two's-complement pattern as its second argument and, when it carries metadata, the scale
// in signed decimal as its "f143_scale" entry. Commands without inputs and of other blocks are
// left alone; nothing else changes. The scale type spans exactly the range the expansion kernel
// encodes. Graph errors:
//   - "FP8 weight block and scale counts differ";
//   - "FP8 weight block tensors are not unique";
//   - "FP8 scale patch phase range is outside the schedule" (also for a range that ends before it
//     begins);
//   - "FP8 expansion command has no scale argument";
//   - "some FP8 weight blocks have no expansion command".
// The first three change nothing; after the last two the commands met before stay patched.
Result<void> set_f8_weight_block_scales_in_phases(Schedule& schedule, PhaseRange phases,
                                                  std::span<const BlockPlacement> blocks,
                                                  std::span<const std::int8_t> scales);

}  // namespace mirel
