#pragma once

// What the layer and model commands share: data type names, and the per-step lines of a layer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "mirel/gemm.hpp"
#include "mirel/layer.hpp"
#include "mirel/lowering.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tile_memory.hpp"
#include "mirelc/back_end.hpp"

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

// "layer 1: phases 0..168, 308795 transfers, peak SRAM ... in step attention, ... estimated
// exchange cycles" for the 0-based `layer`; `exchanges` holds at least the range's.
void print_layer(std::size_t layer, const mirel::AppendedEncoderLayer& plan,
                 mirel::PhaseRange phases, std::span<const mirel::LoweredExchangePhase> exchanges);

struct LayerTotals {
  std::size_t phases = 0;
  std::size_t exchange_phases = 0;
  std::size_t transfers = 0;
  std::size_t commands = 0;
  std::uint64_t peak_sram_bytes = 0;
  std::uint64_t cycles = 0;
};

// The "total:" and "verify: passed" lines.
void print_totals(const LayerTotals& totals);
// The "time:" line; the write time when files were written, and the whole run's wall time when
// its stages overlapped on threads (their sum is then more than the run took).
void print_times(double plan_ms, const StageTimes& stages, std::optional<double> write_ms,
                 std::optional<double> wall_ms = std::nullopt);
// The "files:" line and, when files were written, their list.
void print_files(const std::string& out, const std::optional<std::string>& written);

}  // namespace mirelc
