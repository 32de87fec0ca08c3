#include "mirelc/outputs.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "json/codec.hpp"
#include "json/errors.hpp"
#include "json/lowered.hpp"
#include "json/reader.hpp"
#include "view/views.hpp"

namespace mirelc {
namespace {

void write_file(const std::string& path, const std::string& text) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) {
    std::string message = "cannot write " + path;
    // The system's reason, such as "Permission denied".
    if (errno != 0) message += std::string(": ") + std::strerror(errno);
    throw mirel::json::UsageError(message);
  }
}

}  // namespace

void write_schedule_outputs(const std::string& directory, const mirel::Schedule& schedule,
                            std::span<const mirel::LoweredExchangePhase> exchanges,
                            std::span<const mirel::LoweredTileProgram> programs,
                            std::span<const mirel::view::PhaseMark> marks) {
  const std::filesystem::path dir(directory);
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) throw mirel::json::UsageError("cannot create " + directory + ": " + error.message());
  write_file((dir / "schedule.json").string(), mirel::json::to_json(schedule));
  write_file((dir / "exchanges.json").string(), mirel::json::to_json(exchanges));
  write_file((dir / "programs.json").string(), mirel::json::to_json(programs));
  write_file((dir / "timeline.json").string(), mirel::view::timeline_json(schedule, exchanges));
  write_file((dir / "memory.svg").string(),
             mirel::view::memory_svg(schedule, mirel::view::busiest_tile(schedule), marks));
}

}  // namespace mirelc
