/*
 * Checks that encoder_checks yields one descriptor whose name and repository-relative source file
 * match its check, and whose span covers one line and is exactly as wide as the bare name.
 */
#include "catalogue.hpp"

#include <gtest/gtest.h>

namespace mirel::check {
namespace {

TEST(Catalogue, DescriptorsRecordTheirSourceRelativeToTheRepository) {
  const Catalogue checks = encoder_checks();
  ASSERT_EQ(checks.size(), 1u);
  const Descriptor& check = checks[0];
  EXPECT_EQ(check.name, "tests::encoder_reference_is_finite_and_repeatable");
  EXPECT_EQ(check.source_file, "compiler/src/encoder/checks.cpp");
  EXPECT_GT(check.span.start_line, 0u);
  EXPECT_EQ(check.span.end_line, check.span.start_line);
  EXPECT_EQ(check.span.end_column - check.span.start_column,
            std::string_view("encoder_reference_is_finite_and_repeatable").size());
}

}  // namespace
}  // namespace mirel::check
