/*
 * Turns the self-check command line into RunnerOptions and runs the chosen catalogue entries on a
 * pool of threads. parse_arguments fills the options. run keeps the entries that selected accepts
 * and executes each through run_one, which turns any exception into a failed Outcome. It prints
 * the results in catalogue order only after every thread has joined. The workers share nothing but
 * an atomic index and one outcome slot per chosen check, sized before any thread starts.
 */
#include "runner.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <ostream>
#include <thread>

namespace mirel::check {

namespace {

bool selected(const Descriptor& check, const RunnerOptions& options) {
  if (options.filters.empty()) return true;
  return std::ranges::any_of(options.filters, [&](const std::string& filter) {
    // With exact, the filter "tests::passes" matches only that name; otherwise it also matches
    // "tests::passes_too". An empty filter string matches every name in substring mode, since find
    // of "" returns 0.
    return options.exact ? check.name == filter : check.name.find(filter) != std::string::npos;
  });
}

struct Outcome {
  bool passed = false;
  std::string message;
};

Outcome run_one(const Descriptor& check) {
  try {
    check.body();
    return {true, {}};
  } catch (const Failure& failure) {
    return {false, failure.what()};
  } catch (const std::exception& exception) {
    return {false, std::string("unexpected exception: ") + exception.what()};
  } catch (...) {
    return {false, "unexpected exception"};
  }
}

}  // namespace

std::expected<RunnerOptions, std::string> parse_arguments(std::span<const std::string> arguments) {
  RunnerOptions options;
  // hardware_concurrency may return 0 when it cannot tell, so the default is at least one thread.
  options.threads = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--exact") {
      options.exact = true;
    } else if (argument == "--list") {
      options.list = true;
    } else if (argument == "--threads") {
      if (i + 1 == arguments.size()) return std::unexpected("--threads needs a number");
      const std::string& value = arguments[++i];
      unsigned threads = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), threads);
      // This rejects "2x" (unparsed tail), "0", empty text and values too large for unsigned.
      if (error != std::errc{} || end != value.data() + value.size() || threads == 0) {
        return std::unexpected("--threads needs a positive number, got " + value);
      }
      options.threads = threads;
    } else if (argument.starts_with("--")) {
      return std::unexpected("unknown option " + argument);
    } else {
      options.filters.push_back(argument);
    }
  }
  return options;
}

int run(const Catalogue& catalogue, const RunnerOptions& options, std::ostream& out) {
  std::vector<const Descriptor*> chosen;
  for (const Descriptor& check : catalogue) {
    if (selected(check, options)) chosen.push_back(&check);
  }
  const std::size_t skipped = catalogue.size() - chosen.size();

  if (options.list) {
    for (const Descriptor* check : chosen) out << check->name << '\n';
    return 0;
  }

  std::vector<Outcome> outcomes(chosen.size());
  std::atomic<std::size_t> next{0};
  // The post-increment hands each index to exactly one thread, so each check runs once and writes
  // only its own preallocated slot.
  auto worker = [&] {
    for (std::size_t i = next++; i < chosen.size(); i = next++) outcomes[i] = run_one(*chosen[i]);
  };
  // The calling thread is itself a worker, so --threads 3 starts two extra threads. With no chosen
  // checks the count is 0, no thread starts and the worker returns at once.
  const std::size_t thread_count = std::min<std::size_t>(options.threads, chosen.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < thread_count; ++t) threads.emplace_back(worker);
  worker();
  for (std::thread& thread : threads) thread.join();

  std::size_t passed = 0;
  std::size_t failed = 0;
  // The report is written after the joins, so lines follow catalogue order, not completion order.
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (outcomes[i].passed) {
      ++passed;
      out << chosen[i]->name << " ... ok\n";
    } else {
      ++failed;
      out << chosen[i]->name << " ... FAILED: " << outcomes[i].message << '\n';
    }
  }
  out << passed << " passed, " << failed << " failed, " << skipped << " skipped\n";
  return failed == 0 ? 0 : 1;
}

}  // namespace mirel::check
