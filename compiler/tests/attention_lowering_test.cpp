// Planned attentions pass allocation validation and lower onto the card.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "mirel/attention/attention.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/lowering.hpp"
#include "mirel/verify.hpp"
#include "support/print.hpp"

namespace mirel::attention {
namespace {

FlashAttentionConfig small_config(std::uint32_t data_base) {
  return FlashAttentionConfig{.batch_size = 1,
                              .query_sequence_length = 0,
                              .sequence_length = 32,
                              .hidden_size = 64,
                              .attention_heads = 2,
                              .query_block_rows = 16,
                              .key_block_rows = 16,
                              .tile_count = 4,
                              .data_base = data_base,
                              .data_limit = 0xE8000};
}

// The command of a compute step; an empty command, after a failure, for any other step.
const LoweredComputeCommand& command_at(const LoweredTileProgram& program, std::size_t step) {
  const auto* compute = program.steps.at(step).compute();
  EXPECT_NE(compute, nullptr) << "step " << step;
  static const LoweredComputeCommand none{};
  return compute != nullptr ? *compute->command : none;
}

TEST(AttentionLowering, CommandsReadReceivedBlocksFromStagingAndLocalBlocksInPlace) {
  const auto plan = plan_flash_attention(small_config(0xA0000));
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  ASSERT_TRUE(validate_allocations(plan->schedule).has_value());
  const auto verified = verify_memory(plan->schedule);
  ASSERT_TRUE(verified.has_value()) << debug_string(verified.error());

  const auto topology = exchange::Topology::vantor();
  const auto exchanges = lower_exchanges(plan->schedule, topology);
  ASSERT_TRUE(exchanges.has_value()) << debug_string(exchanges.error());
  ASSERT_EQ(exchanges->size(), 1u);
  EXPECT_EQ((*exchanges)[0].phase, 0u);
  EXPECT_EQ((*exchanges)[0].epochs.size(), 1u);

  const auto programs = lower_tile_programs(plan->schedule, topology);
  ASSERT_TRUE(programs.has_value()) << debug_string(programs.error());
  ASSERT_EQ(programs->size(), 4u);
  // Tile 1 (head 0, queries 16..32): an exchange step, four commands for the received key
  // block 0, four for its own key block 1, then the conversion.
  const LoweredTileProgram& tile = (*programs)[1];
  ASSERT_EQ(tile.steps.size(), 10u);
  EXPECT_TRUE(tile.steps[0].is_exchange());
  const auto& received_qk = command_at(tile, 1);
  EXPECT_EQ(received_qk.output_address, 0x80000u);
  EXPECT_EQ(received_qk.input_addresses, (std::vector<std::uint32_t>{0xA0000, 0x50000}));
  const auto& received_pv = command_at(tile, 3);
  EXPECT_EQ(received_pv.input_addresses, (std::vector<std::uint32_t>{0xA0C80, 0x50400}));
  const auto& local_qk = command_at(tile, 5);
  EXPECT_EQ(local_qk.input_addresses, (std::vector<std::uint32_t>{0xA0000, 0xA1300}));
  const auto& local_pv = command_at(tile, 7);
  EXPECT_EQ(local_pv.input_addresses, (std::vector<std::uint32_t>{0xA0C80, 0xA1700}));
  const auto& conversion = command_at(tile, 9);
  EXPECT_EQ(conversion.specialization.operation, "attention_f32_to_f16");
  EXPECT_EQ(conversion.output_address, 0xA0F00u);
  EXPECT_EQ(conversion.input_addresses, (std::vector<std::uint32_t>{0xA0400, 0xA0000}));
}

TEST(AttentionLowering, AWindowOverlappingTheInterleavedRegionIsTheCallersFault) {
  // The planner accepts the window; the task storage then runs into the score scratch at
  // 0x80000 and allocation validation rejects the schedule.
  const auto plan = plan_flash_attention(small_config(0x7F000));
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  const auto validated = validate_allocations(plan->schedule);
  ASSERT_FALSE(validated.has_value());
  EXPECT_TRUE(validated.error().is_memory());
}

}  // namespace
}  // namespace mirel::attention
