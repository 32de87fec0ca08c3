#pragma once

// Files the module writes and reads in bulk, with the interpreter lock released: a program image
// written under a temporary name in its directory and renamed into place once complete (so that
// a failed or interrupted write never leaves an incomplete file under the final name), and a
// program image mapped into memory for reading. Both throw FileError.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mirel::python {

class OutputFile {
 public:
  // Creates ".NAME.partial-PID-N" beside `path`, unique among the process's writers.
  explicit OutputFile(std::string path);
  // Removes the temporary file unless the file was committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Buffered: small pieces are gathered into large writes.
  void write(std::span<const std::byte> bytes);
  // Writes the buffer out, flushes the file to disk, closes it and renames it into place.
  void commit();
  std::uint64_t size() const { return size_; }

 private:
  void flush_buffer();

  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  std::vector<std::byte> buffer_;
  std::uint64_t size_ = 0;
};

// A file mapped read-only into memory.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace mirel::python
