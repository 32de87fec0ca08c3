#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "check.hpp"

namespace mirel::check {

struct RunnerOptions {
  // A check runs when its name contains any filter (equals one, with `exact`); none runs all.
  std::vector<std::string> filters;
  bool exact = false;
  bool list = false;
  unsigned threads = 1;
};

// Parses the command line (without the program name); an error message on bad arguments.
std::expected<RunnerOptions, std::string> parse_arguments(std::span<const std::string> arguments);

// Runs the selected checks, prints one line per check and the summary line, and returns the
// process exit status: 0 when no selected check failed.
int run(const Catalogue& catalogue, const RunnerOptions& options, std::ostream& out);

}  // namespace mirel::check
