#pragma once

// Lowered values as Python holds them: shared, immutable C++ lists read as NumPy arrays. The
// back end's results and the segments read from a program image both hand these out.

#include <memory>
#include <vector>

#include "mirel/exchange/topology.hpp"
#include "mirel/lowering.hpp"

namespace mirel::python {

using ExchangePhases = std::vector<LoweredExchangePhase>;
using TilePrograms = std::vector<LoweredTileProgram>;

// Lowered exchange phases, shared with whatever they belong to (a back-end result, a segment).
struct LoweredExchanges {
  std::shared_ptr<const ExchangePhases> phases;
};

struct LoweredPrograms {
  std::shared_ptr<const TilePrograms> programs;
};

// The card the module lowers for.
const exchange::Topology& vantor();

}  // namespace mirel::python
