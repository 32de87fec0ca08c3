/*
 * Plans a 128 by 128 by 128 blocked GEMM over 16 tiles through the single mirel header, leaving
 * the data type at its default, and exits with 1 if planning fails or the allocations do not
 * validate; otherwise it prints the phase count.
 */
#include <cstdio>

#include "mirel/mirel.hpp"

int main() {
  const auto plan = mirel::plan_blocked_gemm({.rows = 128,
                                              .inner_dimension = 128,
                                              .columns = 128,
                                              .block_dimension = 64,
                                              .inner_block_dimension = 64,
                                              .row_block_dimension = 64,
                                              .tile_count = 16,
                                              .data_base = 0xA0000,
                                              .data_limit = 0xE8000});
  if (!plan || !mirel::validate_allocations(plan->schedule)) return 1;
  std::printf("planned %zu phases\n", plan->schedule.phases.size());
}
