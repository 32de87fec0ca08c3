#pragma once

// Everything of the exchange library in one include.

#include "mirel/exchange/error.hpp"
#include "mirel/exchange/plan.hpp"
#include "mirel/exchange/program.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/log.hpp"
