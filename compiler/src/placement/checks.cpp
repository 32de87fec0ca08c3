/*
 * Registers the placement checks that exercise address-window partitioning into a catalogue.
 */
#include <algorithm>
#include <vector>

#include "catalogue.hpp"
#include "mirel/placement/placement.hpp"

namespace mirel::check {
namespace {

using placement::WindowPass;
using placement::WindowRequirement;

// The window is 96 bytes with 16-byte alignment. On tile 0, operation 0 takes 48+32=80 bytes, so
// operation 1's 64 bytes are deferred. Operation 2 fills tile 1 exactly, and operation 3 needs
// nothing.
MIREL_CHECK(window_partitioning_is_per_tile_and_preserves_every_operation) {
  const std::vector<WindowRequirement> requirements = {
      {0, {40, 24}}, {0, {64}}, {1, {96}}, {1, {}}};
  const std::vector<WindowPass> passes =
      CHECK_OK(placement::partition_address_window(requirements, 2, 0x1000, 0x1060, 16));
  CHECK_EQ(passes, (std::vector<WindowPass>{{0, 2, 3}, {1}}));
  std::vector<std::size_t> seen;
  for (const WindowPass& pass : passes) {
    CHECK_TRUE(std::ranges::is_sorted(pass));
    seen.insert(seen.end(), pass.begin(), pass.end());
  }
  std::ranges::sort(seen);
  CHECK_EQ(seen, (std::vector<std::size_t>{0, 1, 2, 3}));
}

// The 65 bytes round up to 80, which exceeds the 64-byte window even when placed alone, so no pass
// can be formed.
MIREL_CHECK(oversized_indivisible_operation_is_rejected) {
  const std::vector<WindowRequirement> requirements = {{1, {65}}};
  const CompileError error =
      CHECK_ERR(placement::partition_address_window(requirements, 2, 0x1000, 0x1040, 16));
  CHECK_TRUE(error.is_memory());
  CHECK_TRUE(error.message().find("tile 1") != std::string::npos);
}

}  // namespace

// Each entry's name is prefixed with the placement test namespace.
Catalogue placement_checks() {
  return {
      MIREL_CHECK_ENTRY("placement::tests::",
                        window_partitioning_is_per_tile_and_preserves_every_operation),
      MIREL_CHECK_ENTRY("placement::tests::", oversized_indivisible_operation_is_rejected),
  };
}

}  // namespace mirel::check
