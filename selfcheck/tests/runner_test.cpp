/*
 * Exercises parse_arguments and run against a fixed four-entry catalogue that has passing bodies,
 * a failed assertion and a stray exception. run_with parses the arguments, runs the catalogue and
 * returns the captured report, passing the exit status back through its reference. The tests
 * compare whole reports byte for byte.
 */
#include "runner.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace mirel::check {
namespace {

void passes() {}
void fails() { CHECK_TRUE(1 + 1 == 3); }
void throws_unexpectedly() { throw std::runtime_error("boom"); }

Catalogue sample() {
  return {
      {"alpha::tests::fails", "a.cpp", {}, &fails},
      {"tests::passes", "b.cpp", {}, &passes},
      {"tests::passes_too", "b.cpp", {}, &passes},
      {"tests::throws", "c.cpp", {}, &throws_unexpectedly},
  };
}

std::string run_with(std::vector<std::string> arguments, int& status) {
  const auto options = parse_arguments(arguments);
  EXPECT_TRUE(options.has_value());
  std::ostringstream out;
  status = run(sample(), *options, out);
  return out.str();
}

TEST(Runner, RunsEveryCheckInIsolationAndSummarises) {
  int status = 0;
  // Three threads over four checks still report in catalogue order, and the single failure is
  // enough to make the status 1.
  const std::string report = run_with({"--threads", "3"}, status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(report,
            "alpha::tests::fails ... FAILED: assertion failed: 1 + 1 == 3\n"
            "tests::passes ... ok\n"
            "tests::passes_too ... ok\n"
            "tests::throws ... FAILED: unexpected exception: boom\n"
            "2 passed, 2 failed, 0 skipped\n");
}

TEST(Runner, FiltersExactMatchesAndLists) {
  int status = 0;
  EXPECT_EQ(run_with({"passes"}, status),
            "tests::passes ... ok\ntests::passes_too ... ok\n2 passed, 0 failed, 2 skipped\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run_with({"--exact", "tests::passes"}, status),
            "tests::passes ... ok\n1 passed, 0 failed, 3 skipped\n");
  // When nothing matches, the report is only the summary and the status stays 0, because no check
  // failed.
  EXPECT_EQ(run_with({"nothing matches"}, status), "0 passed, 0 failed, 4 skipped\n");
  EXPECT_EQ(status, 0);
  // --list prints bare names with no summary. "tests::p" matches both passes entries but not
  // "alpha::tests::fails".
  EXPECT_EQ(run_with({"--list", "tests::p"}, status), "tests::passes\ntests::passes_too\n");
  EXPECT_EQ(status, 0);
}

TEST(Runner, RejectsBadArguments) {
  EXPECT_FALSE(parse_arguments(std::vector<std::string>{"--threads"}).has_value());
  EXPECT_FALSE(parse_arguments(std::vector<std::string>{"--threads", "0"}).has_value());
  EXPECT_FALSE(parse_arguments(std::vector<std::string>{"--threads", "2x"}).has_value());
  EXPECT_FALSE(parse_arguments(std::vector<std::string>{"--bogus"}).has_value());
}

}  // namespace
}  // namespace mirel::check
