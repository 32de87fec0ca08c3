#pragma once

// Everything of the compiler library in one include.

#include "mirel/attention/attention.hpp"
#include "mirel/checked.hpp"
#include "mirel/compile.hpp"
#include "mirel/encoder.hpp"
#include "mirel/error.hpp"
#include "mirel/exchange/exchange.hpp"
#include "mirel/gemm.hpp"
#include "mirel/graph.hpp"
#include "mirel/ids.hpp"
#include "mirel/log.hpp"
#include "mirel/lowering.hpp"
#include "mirel/memory.hpp"
#include "mirel/placement/placement.hpp"
#include "mirel/schedule.hpp"
#include "mirel/text.hpp"
#include "mirel/tile_memory.hpp"
#include "mirel/verify.hpp"
