// The self-check executable: runs the library's named checks.

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "runner.hpp"

// Argument errors return 2, which keeps them apart from check failures; run returns 1 for those.
int main(int argc, char** argv) {
  using namespace mirel::check;

  Catalogue catalogue;
  // One entry per module, in the order data flows through the library.
  constexpr Catalogue (*modules[])() = {
      encoder_checks, compile_checks,   memory_checks,  placement_checks, lowering_checks,
      gemm_checks,    attention_checks, rowwise_checks, mlp_checks,
  };
  // Each module's descriptors are moved onto the end of the one catalogue, so their strings are
  // not copied.
  for (Catalogue (*module)() : modules) {
    Catalogue checks = module();
    catalogue.insert(catalogue.end(), std::make_move_iterator(checks.begin()),
                     std::make_move_iterator(checks.end()));
  }
  // Sorting by name fixes the order of the report and of --list whatever the module order, since
  // the runner keeps catalogue order.
  std::ranges::sort(catalogue, {}, &Descriptor::name);

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto options = parse_arguments(arguments);
  if (!options) {
    std::cerr << "mirel-selfcheck: " << options.error() << '\n';
    std::cerr << "usage: mirel-selfcheck [--exact] [--list] [--threads N] [FILTER...]\n";
    return 2;
  }
  return run(catalogue, *options, std::cout);
}
