#pragma once

// Everything of the exchange library in one include.

#include "mirel/exchange/error.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/log.hpp"
