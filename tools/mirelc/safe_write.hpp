#pragma once

// Output files written safely: each file is written to a temporary name in its directory, flushed
// to disk and renamed into place only when complete, and the files of one run are put in place
// together after the stale files of an earlier run are removed, so that a directory never holds
// an incomplete file under a final name nor files of two runs side by side.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace mirelc {

// A file being written under a temporary name. Throws json::UsageError when writing fails.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path final_path);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Buffered: small pieces are gathered into large writes.
  void write(std::span<const std::byte> bytes);
  void write(std::string_view text) { write(std::as_bytes(std::span(text.data(), text.size()))); }
  // Writes the buffer out, flushes the file to disk and closes it.
  void close();
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& temporary() const { return temporary_; }
  const std::filesystem::path& final_path() const { return final_; }
  // Whether the file was closed complete. A file not renamed into place (`forget`) is removed on
  // destruction, or by SIGINT and SIGTERM.
  bool complete() const { return complete_; }
  // The file was renamed into place: nothing to remove any more.
  void forget();

 private:
  void flush_buffer();
  void write_out(std::span<const std::byte> bytes);

  std::filesystem::path final_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  std::vector<std::byte> buffer_;
  std::uint64_t size_ = 0;
  bool complete_ = false;
  std::size_t pending_ = 0;
};

// The files of one run in one directory. The directory is created and checked writable on
// construction, before any long work; `commit` puts the files in place.
class OutputSet {
 public:
  // `members` names every file a run may write there, so that stale ones are removed.
  OutputSet(std::filesystem::path directory, std::vector<std::string> members);

  // Starts a file of the set; it goes in place on `commit`.
  TempFile& add(const std::string& name);
  // Removes the members this run did not write, renames the written ones into place and prints
  // each with its size.
  void commit(std::ostream& report);

 private:
  std::filesystem::path directory_;
  std::vector<std::string> members_;
  std::vector<std::unique_ptr<TempFile>> files_;
};

// "12.3 MB", "512 bytes".
std::string size_text(std::uint64_t bytes);

}  // namespace mirelc
