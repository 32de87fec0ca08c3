/*
 * Turns a layer run's figures into the lines the layer and model commands print on standard
 * output, and maps a --data-type name to its GEMM data type. A layer's table is print_layer's
 * line, then print_step_heading, then one print_step row per step, whose fixed-width columns sit
 * under the heading's titles. Both the layer line and each step row total exchange cycles with
 * cycles_in over the lowered exchange phases. print_totals, print_times and print_files close a
 * run.
 */
#include "mirelc/layer_report.hpp"

#include <cstdio>
#include <iostream>

#include "json/reader.hpp"

namespace mirelc {

// Accepts exactly the names in LAYER_DATA_TYPES. Any other name throws a usage error, which main
// reports with exit status 2.
mirel::GemmDataType data_type_named(const std::string& name) {
  if (name == "f16") return mirel::GemmDataType::f16();
  if (name == "f16-f8-weights") return mirel::GemmDataType::f16_f8_weights(0);
  if (name == "f8-f143") return mirel::GemmDataType::f8_f143(0, 0);
  throw mirel::json::UsageError("unknown data type " + name);
}

// Rounds to one decimal: 12.34 gives "12.3", and 0 gives "0.0".
std::string fixed(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

std::uint64_t cycles_in(std::span<const mirel::LoweredExchangePhase> exchanges,
                        mirel::PhaseRange range) {
  std::uint64_t cycles = 0;
  // Walks every lowered exchange phase and matches on its phase number, because the list holds
  // only exchange phases and an index into it is not a phase number. The range is half-open, so
  // 0..168 counts phases 0 to 167.
  for (const auto& phase : exchanges) {
    if (phase.phase >= range.begin && phase.phase < range.end) {
      cycles += phase.cost.estimated_cycles;
    }
  }
  return cycles;
}

void print_step_heading() {
  std::cout << "  step       phases        transfers  commands  peak SRAM   tile  exch. cycles\n";
}

void print_step(const mirel::EncoderLayerStep& step,
                std::span<const mirel::LoweredExchangePhase> exchanges) {
  char line[192];
  // The widths match print_step_heading's columns. The 64-bit counts are cast to unsigned long
  // long so that %llu fits them on any platform.
  std::snprintf(line, sizeof line, "  %-10s %6zu..%-6zu %9zu %9zu %10llu %6u %12llu\n",
                step.name.c_str(), step.phases.begin, step.phases.end, step.transfers,
                step.commands, static_cast<unsigned long long>(step.peak_sram_bytes),
                step.peak_tile, static_cast<unsigned long long>(cycles_in(exchanges, step.phases)));
  std::cout << line;
}

void print_layer(std::size_t layer, const mirel::AppendedEncoderLayer& plan,
                 mirel::PhaseRange phases, std::span<const mirel::LoweredExchangePhase> exchanges) {
  std::size_t transfers = 0;
  for (const auto& step : plan.steps) transfers += step.transfers;
  // plan.peak_step indexes plan.steps, so the layer must have at least one step. The layer number
  // is printed 1-based.
  std::cout << "layer " << layer + 1 << ": phases " << phases.begin << ".." << phases.end << ", "
            << transfers << " transfers, peak SRAM " << plan.peak_sram_bytes << " of "
            << TILE_DATA_BYTES << " bytes per tile in step " << plan.steps[plan.peak_step].name
            << ", " << cycles_in(exchanges, phases) << " estimated exchange cycles\n";
}

void print_totals(const LayerTotals& totals) {
  // "verify: passed" is printed unconditionally; callers reach this only after the back end has
  // returned lowered values.
  std::cout << "total: " << totals.phases << " phases (" << totals.exchange_phases << " exchange), "
            << totals.transfers << " transfers, " << totals.commands << " commands, peak SRAM "
            << totals.peak_sram_bytes << " of " << TILE_DATA_BYTES << " bytes per tile, "
            << totals.cycles << " estimated exchange cycles\n"
            << "verify: passed\n";
}

void print_times(double plan_ms, const StageTimes& stages, std::optional<double> write_ms,
                 std::optional<double> wall_ms) {
  // The write and wall parts appear only when given. For example, write_ms 12.0 adds ", write 12.0
  // ms".
  std::cout << "time: plan " << fixed(plan_ms) << " ms, validate "
            << fixed(stages.of(mirel::BackEndStage::Validate)) << " ms, verify "
            << fixed(stages.of(mirel::BackEndStage::Verify)) << " ms, exchanges "
            << fixed(stages.of(mirel::BackEndStage::LowerExchanges)) << " ms, programs "
            << fixed(stages.of(mirel::BackEndStage::LowerTilePrograms)) << " ms"
            << (write_ms ? ", write " + fixed(*write_ms) + " ms" : "")
            << (wall_ms ? ", wall " + fixed(*wall_ms) + " ms" : "") << '\n';
}

void print_files(const std::string& out, const std::optional<std::string>& written) {
  // The list text comes from the output writers and supplies its own line endings.
  if (written) {
    std::cout << "files: written to " << out << '\n' << *written;
  } else {
    std::cout << "files: none written (--out DIR writes them)\n";
  }
}

}  // namespace mirelc
