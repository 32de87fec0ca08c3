#pragma once

// What the layer and model commands share: data type names, and the per-step lines of a layer.

#include <cstdint>
#include <span>
#include <string>

#include "mirel/gemm.hpp"
#include "mirel/layer.hpp"
#include "mirel/lowering.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tile_memory.hpp"

namespace mirelc {

// The accepted --data-type names.
const char* const LAYER_DATA_TYPES[] = {"f16", "f16-f8-weights", "f8-f143"};

// The data type of a --data-type name; a usage error for another name.
mirel::GemmDataType data_type_named(const std::string& name);

// A tile's data SRAM: from the exchange window to the highest data limit.
constexpr std::uint32_t TILE_DATA_BYTES = mirel::MIREL21_DATA_LIMIT - mirel::EXCHANGE_WINDOW_BASE;

// "12.3".
std::string fixed(double value);

// Estimated exchange cycles of the exchange phases in the range, by phase position.
std::uint64_t cycles_in(std::span<const mirel::LoweredExchangePhase> exchanges,
                        mirel::PhaseRange range);

// The step table's heading and one row per step.
void print_step_heading();
void print_step(const mirel::EncoderLayerStep& step,
                std::span<const mirel::LoweredExchangePhase> exchanges);

}  // namespace mirelc
