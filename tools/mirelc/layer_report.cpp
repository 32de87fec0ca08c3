#include "mirelc/layer_report.hpp"

#include <cstdio>
#include <iostream>

#include "json/reader.hpp"

namespace mirelc {

mirel::GemmDataType data_type_named(const std::string& name) {
  if (name == "f16") return mirel::GemmDataType::f16();
  if (name == "f16-f8-weights") return mirel::GemmDataType::f16_f8_weights(0);
  if (name == "f8-f143") return mirel::GemmDataType::f8_f143(0, 0);
  throw mirel::json::UsageError("unknown data type " + name);
}

std::string fixed(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

std::uint64_t cycles_in(std::span<const mirel::LoweredExchangePhase> exchanges,
                        mirel::PhaseRange range) {
  std::uint64_t cycles = 0;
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
  std::snprintf(line, sizeof line, "  %-10s %6zu..%-6zu %9zu %9zu %10llu %6u %12llu\n",
                step.name.c_str(), step.phases.begin, step.phases.end, step.transfers,
                step.commands, static_cast<unsigned long long>(step.peak_sram_bytes),
                step.peak_tile, static_cast<unsigned long long>(cycles_in(exchanges, step.phases)));
  std::cout << line;
}

}  // namespace mirelc
