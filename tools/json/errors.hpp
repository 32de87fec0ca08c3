#pragma once

// How the tool reports a rejected input as JSON:
// {"error": {"type": "CompileError"|"ExchangeError", "variant": ..., "display": ...}}.

#include <string>

#include "mirel/error.hpp"

namespace mirel::json {

// The name of the error's variant ("Graph", "Memory", or the exchange error's variant).
std::string variant_name(const CompileError& error);
std::string variant_name(const exchange::ExchangeError& error);

std::string error_to_json(const CompileError& error);

}  // namespace mirel::json
