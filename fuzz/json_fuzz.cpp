// The tool's JSON reader: any bytes are either read or rejected with a usage error, never a
// crash, a hang or an out-of-bounds read. A schedule document that reads is written in the
// canonical form, which reads back as the same schedule and writes again as the same bytes; the
// generic reader takes every well-formed text, whatever its shape.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "json/codec.hpp"
#include "json/plans.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirel;
  using namespace mirel::fuzz;
  const std::string text(reinterpret_cast<const char*>(data), size);

  try {
    json::Reader in(text);
    in.skip();
    in.finish();
  } catch (const json::UsageError&) {
  }

  try {
    exchange::Topology topology = json::from_json<exchange::Topology>(text);
    (void)topology;
  } catch (const json::UsageError&) {
  }

  Schedule schedule;
  try {
    json::Reader in(text);
    schedule = json::read_schedule_document(in);
    in.finish();
  } catch (const json::UsageError&) {
    return 0;
  }
  const std::string written = json::to_json(schedule);
  Schedule back;
  try {
    back = json::from_json<Schedule>(written);
  } catch (const json::UsageError& e) {
    broken("a written schedule does not read back", e.what());
  }
  require(back == schedule, "a schedule read back from its JSON form differs", written);
  require(json::to_json(back) == written, "writing a schedule read back gives other bytes",
          written);
  return 0;
}
