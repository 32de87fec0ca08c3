#pragma once

// The commands of mirelc. Each returns the process exit status: 0 on success, 1 when the input
// was rejected by the library, 2 for a usage error (reported by throwing json::UsageError).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirel/error.hpp"

namespace mirelc {

struct Context {
  bool quiet = false;
  bool json_errors = false;
};

struct EncoderOptions {
  std::size_t sequence = 32;
  std::size_t hidden = 64;
  std::size_t heads = 4;
  std::size_t feed_forward = 256;
  std::uint16_t tiles = 64;
  std::string out;
  bool json = false;
  bool views = false;
};

struct LowerOptions {
  std::string schedule;
  std::string topology = "vantor";
  std::string exchanges;
  std::string programs;
  std::string out;
  bool json = false;
};

struct ViewOptions {
  std::string schedule;
  std::string timeline;
  std::string memory;
  std::optional<std::uint16_t> tile;
};

int run_encoder(const Context& context, const EncoderOptions& options);
int run_plan(const Context& context, const std::string& kind, const std::string& config,
             const std::string& out);
int run_validate(const Context& context, const std::string& schedule);
int run_verify(const Context& context, const std::string& schedule);
int run_lower(const Context& context, const LowerOptions& options);
int run_view(const Context& context, const ViewOptions& options);

// Reports a rejected input (on standard error, or as JSON on standard output with
// --json-errors) and returns exit status 1.
int reject(const Context& context, const mirel::CompileError& error);

// The whole file; a usage error when it cannot be read or is a directory.
std::string read_file(const std::string& path);
// Reports a rejected input as "HEADING: message" on standard error, or the message alone when
// `heading` is empty, for errors whose display prefix would misname the finding (a verifier
// finding is not an allocation failure, a layer configuration is not a graph). With
// --json-errors the library's error is reported unchanged. Returns exit status 1.
int reject_as(const Context& context, const mirel::CompileError& error, std::string_view heading);

// The heading of the memory verifier's findings.
inline constexpr std::string_view VERIFICATION_FAILED = "memory verification failed";

// "gemm, attention".
std::string plan_kind_names();

}  // namespace mirelc
