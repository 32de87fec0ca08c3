// The memory verifier resolves transfer addresses on a path of its own; exchange lowering binds
// them on its faster one. Both must agree on every transfer of every planner's schedules, or the
// verifier would check different bytes than the card moves.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "../src/lowering/transfer_addresses.hpp"
#include "../src/verify/transfer_endpoints.hpp"
#include "gemm_test_support.hpp"
#include "layer_test_support.hpp"
#include "mirel/attention/attention.hpp"
#include "mirel/compile.hpp"
#include "mirel/encoder.hpp"
#include "mirel/gemm.hpp"
#include "mirel/layer.hpp"
#include "mirel/lowering.hpp"
#include "mirel/mlp/mlp.hpp"

namespace mirel {
namespace {

// Unwraps a Result. An error throws with the error's text, and gtest reports an exception thrown
// in a test body as a failure instead of letting the test go on without a schedule.
template <typename T>
T value_of(Result<T> result) {
  if (!result) throw std::runtime_error(debug_string(result.error()));
  return std::move(*result);
}

// A planner's schedule with the label used in the failure trace.
struct Case {
  std::string name;
  Schedule schedule;
};

// Gathers one schedule from each planner: the compiled default encoder, a blocked GEMM, flash
// attention, a two-layer blocked MLP, and an encoder layer in each of three data types. Any
// planning error throws through value_of.
std::vector<Case> planned_schedules() {
  std::vector<Case> cases;
  cases.push_back({"encoder", value_of(compile(value_of(encoder_graph(EncoderConfig{})), {}))});
  cases.push_back(
      {"gemm",
       value_of(plan_blocked_gemm(gemm_test::gemm_config(96, 128, 128, 64, 64, 24, 4))).schedule});
  cases.push_back(
      {"attention", value_of(attention::plan_flash_attention({.batch_size = 1,
                                                              .query_sequence_length = 0,
                                                              .sequence_length = 128,
                                                              .hidden_size = 128,
                                                              .attention_heads = 2,
                                                              .query_block_rows = 64,
                                                              .key_block_rows = 64,
                                                              .tile_count = 8,
                                                              .data_base = 0xA0000,
                                                              .data_limit = 0xE8000}))
                        .schedule});
  cases.push_back({"mlp", value_of(mlp::plan_blocked_mlp(
                                       mlp::BlockedMlpConfig{.batch = 128,
                                                             .width = 128,
                                                             .layers = 2,
                                                             .block_dimension = 64,
                                                             .inner_block_dimension = 64,
                                                             .row_block_dimension = 64,
                                                             .tile_count = 16,
                                                             .data_base = 0xA0000,
                                                             .data_limit = 0xE8000,
                                                             .data_type = GemmDataType::f32()}))
                              .schedule});
  for (const GemmDataType type :
       {GemmDataType::f16(), GemmDataType::f16_f8_weights(-3), GemmDataType::f8_f143(-4, -7)}) {
    // Each layer schedule is labelled with its data type, so the three cases stay apart in the
    // trace.
    Schedule schedule = value_of(plan_encoder_layer(layer_test::small_config(type))).schedule;
    cases.push_back({"layer " + to_string(type), std::move(schedule)});
  }
  return cases;
}

// The first address a transfer of the phase gives each (tensor, destination tile).
TensorTileTable<std::uint32_t> delivered_addresses(const Phase::Exchange& exchange) {
  TensorTileTable<std::uint32_t> delivered;
  for (const Transfer& transfer : exchange.transfers) {
    // Transfers without a staging address add nothing. try_emplace keeps the first address when
    // the same tensor and destination tile appear again.
    if (transfer.staging_address) {
      delivered.try_emplace(TensorTile{transfer.tensor, transfer.destination_tile},
                            *transfer.staging_address);
    }
  }
  return delivered;
}

std::size_t compare_every_transfer(const Schedule& schedule) {
  const AllocationIndex index(schedule.allocations);
  // The staging sources are entered at every phase in order, compute phases included, before any
  // transfer of that phase is resolved. This keeps their view of available staging in step with
  // the phase being compared.
  lowering::StagingSources sources(schedule);
  std::size_t compared = 0;
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    EXPECT_TRUE(sources.enter(phase).has_value());
    const auto* exchange = schedule.phases[phase].exchange();
    if (exchange == nullptr) continue;
    const TensorTileTable<std::uint32_t> delivered = delivered_addresses(*exchange);
    for (const Transfer& transfer : exchange->transfers) {
      // Lowering's resolver also takes the staging sources available at this phase. The verifier's
      // resolver needs only the index and the phase's deliveries, and the two must give equal
      // results.
      const auto lowered = lowering::transfer_source_address(
          index, phase, transfer.tensor, transfer.source_tile, sources.available(), delivered);
      const auto verified = verify::transfer_source_address(index, phase, transfer.tensor,
                                                            transfer.source_tile, delivered);
      EXPECT_EQ(verified, lowered)
          << "source of tensor " << transfer.tensor.value << " in phase " << phase;
      // Landing places must both resolve or both fail. Address and staging are compared only when
      // both resolve.
      const auto lowered_landing = lowering::transfer_landing(
          index, phase, transfer.tensor, transfer.destination_tile, transfer.staging_address);
      const auto verified_landing = verify::transfer_landing(
          index, phase, transfer.tensor, transfer.destination_tile, transfer.staging_address);
      EXPECT_EQ(verified_landing.has_value(), lowered_landing.has_value());
      if (verified_landing && lowered_landing) {
        EXPECT_EQ(verified_landing->address, lowered_landing->address);
        EXPECT_EQ(verified_landing->staging, lowered_landing->staging);
      }
      // Counted even when a comparison fails, so the count is the number of transfers visited.
      ++compared;
    }
  }
  return compared;
}

TEST(VerifierTransferAddresses, AgreeWithLoweringOnEveryPlannersSchedules) {
  for (const Case& planned : planned_schedules()) {
    SCOPED_TRACE(planned.name);
    // Demanding at least one transfer makes a schedule with no exchange transfers fail here
    // instead of passing with nothing compared.
    EXPECT_GT(compare_every_transfer(planned.schedule), 0u);
  }
}

}  // namespace
}  // namespace mirel
