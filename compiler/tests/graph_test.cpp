#include "mirel/graph.hpp"

#include <gtest/gtest.h>

namespace mirel {
namespace {

TEST(Graph, Placeholder) { EXPECT_TRUE(Graph{}.tensors.empty()); }

}  // namespace
}  // namespace mirel
