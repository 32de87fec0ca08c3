/*
 * Declares a Writer overload for each record of a lowered exchange and tile program, from a single
 * exchange cost up to a whole program, and two to_json functions that turn a span of phases or of
 * programs into one JSON string.
 */
#pragma once

// JSON forms of lowered exchanges and tile programs.

#include <span>
#include <string>

#include "json/codec.hpp"
#include "mirel/lowering.hpp"

namespace mirel::json {

void write(Writer& writer, const ExchangeCost& cost);
void write(Writer& writer, const LoweredExchangeGroup& group);
void write(Writer& writer, const LoweredExchangeEpoch& epoch);
void write(Writer& writer, const LoweredExchangePhase& phase);
void write(Writer& writer, const LoweredComputeCommand& command);
void write(Writer& writer, const LoweredTileStep& step);
void write(Writer& writer, const LoweredTileProgram& program);

std::string to_json(std::span<const LoweredExchangePhase> phases);
std::string to_json(std::span<const LoweredTileProgram> programs);

}  // namespace mirel::json
