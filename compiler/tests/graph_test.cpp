#include <gtest/gtest.h>

#include "mirel/graph.hpp"

namespace mirel {
namespace {

TEST(Graph, Placeholder) { EXPECT_TRUE(Graph{}.tensors.empty()); }

}  // namespace
}  // namespace mirel
