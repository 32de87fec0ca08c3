#pragma once

// A model's program image, written segment by segment as the layers are lowered: on a thread of
// its own one layer behind the back end, or on the caller's thread. Either way the segments are
// encoded in layer order into the same bytes.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "mirel/image.hpp"
#include "mirel/segments.hpp"
#include "mirelc/safe_write.hpp"

namespace mirelc {

class ModelImage {
 public:
  // Writes into `directory`'s output set; `threaded` writes on a thread of its own.
  ModelImage(const std::string& directory, bool threaded);
  ~ModelImage();
  ModelImage(const ModelImage&) = delete;
  ModelImage& operator=(const ModelImage&) = delete;

  // Hands over a layer's lowered segment. Threaded, it waits until the segment before is
  // written (so one segment is written while the next is lowered, and no more are held) and
  // rethrows that segment's failure.
  void add(std::uint32_t layer, mirel::LoweredSegment&& lowered);
  // Writes what is left, the index and the summary, and puts the set in place, printing each
  // file to `report`.
  void finish(std::span<const mirel::ImageConfigEntry> configuration, std::ostream& report);
  // The time spent encoding and writing segments and finishing, in milliseconds.
  double write_ms() const;

 private:
  struct Pending {
    std::uint32_t layer = 0;
    mirel::LoweredSegment lowered;
  };

  void write(const Pending& pending);
  void run(const std::stop_token& stop);
  // Waits until no segment is pending or being written; rethrows a writing failure.
  void wait_idle();

  OutputSet set_;
  TempFile* file_ = nullptr;
  std::optional<mirel::ImageWriter> writer_;
  mirel::ImageManifest manifest_;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<Pending> pending_;
  bool busy_ = false;
  std::exception_ptr failure_;
  double write_ms_ = 0;
  std::jthread thread_;
};

}  // namespace mirelc
