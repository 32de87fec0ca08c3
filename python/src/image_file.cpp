/*
 * Writes and maps files with POSIX calls, and turns every failure into a FileError holding the
 * errno value and the path. OutputFile gathers pieces in a buffer of up to BUFFER_BYTES and writes
 * them to an exclusive temporary file in the target's directory. commit() writes out what is
 * buffered, fsyncs, closes and renames the file over the target; without commit the destructor
 * deletes the temporary file. MappedFile maps a regular file read-only for as long as the object
 * lives.
 */
#include "image_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "bindings.hpp"

namespace mirel::python {

namespace {

// 4 << 20 bytes is 4 MiB.
constexpr std::size_t BUFFER_BYTES = std::size_t{4} << 20;

// Numbers the temporary files of the process, so that threads writing to one directory never
// share a name.
std::atomic<std::uint64_t> next_temporary{0};

[[noreturn]] void fail(int error, const std::string& path) { throw FileError{error, path}; }

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  const std::filesystem::path final_path(path_);
  // The name is built beside the target so the temporary file is on the same file system and
  // rename() can move it into place. A bare file name has an empty parent, so the temporary lands
  // in the current directory.
  const std::string prefix = (final_path.parent_path() / ("." + final_path.filename().string() +
                                                          ".partial-" + std::to_string(::getpid())))
                                 .string();
  do {
    temporary_ = prefix + "-" + std::to_string(next_temporary.fetch_add(1));
    // O_EXCL makes creation fail rather than reuse an existing file. On EEXIST, for example a file
    // left by an earlier process with the same PID, the next counter value is tried.
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  } while (fd_ < 0 && errno == EEXIST);
  if (fd_ < 0) {
    const int error = errno;
    // Cleared so that the destructor does not unlink a name this object never created.
    temporary_.clear();
    fail(error, path_);
  }
  buffer_.reserve(BUFFER_BYTES);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void OutputFile::flush_buffer() {
  const std::byte* at = buffer_.data();
  std::size_t left = buffer_.size();
  while (left > 0) {
    // The loop is needed because write may accept fewer bytes than asked for; EINTR retries the
    // same range.
    const ssize_t written = ::write(fd_, at, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno, path_);
    }
    at += written;
    left -= static_cast<std::size_t>(written);
  }
  buffer_.clear();
}

void OutputFile::write(std::span<const std::byte> bytes) {
  size_ += bytes.size();
  // Example: 3 MiB buffered plus a 2 MiB piece exceeds 4 MiB, so the 3 MiB go out first and the
  // piece is then buffered.
  if (buffer_.size() + bytes.size() > BUFFER_BYTES) flush_buffer();
  // A piece of 4 MiB or more is copied into the emptied buffer and written out at once, so the
  // buffer never keeps it.
  if (bytes.size() >= BUFFER_BYTES) {
    buffer_.assign(bytes.begin(), bytes.end());
    flush_buffer();
    return;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void OutputFile::commit() {
  flush_buffer();
  if (::fsync(fd_) != 0) fail(errno, path_);
  const int fd = fd_;
  // fd_ is reset before close so that the destructor never closes the descriptor again, even when
  // close fails.
  fd_ = -1;
  if (::close(fd) != 0) fail(errno, path_);
  // temporary_ is cleared only after rename succeeds, so on any failure here the destructor
  // deletes the temporary file.
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) fail(errno, path_);
  temporary_.clear();
}

MappedFile::MappedFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno, path);
  struct stat status {};
  int error = ::fstat(fd, &status) != 0 ? errno : 0;
  // A directory reports EISDIR and any other non-regular file EINVAL.
  if (error == 0 && !S_ISREG(status.st_mode)) error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
  if (error != 0) {
    ::close(fd);
    fail(error, path);
  }
  size_ = static_cast<std::size_t>(status.st_size);
  // An empty file is not mapped: data_ stays null and bytes() is an empty span.
  if (size_ > 0) {
    // The mapping stays valid after the descriptor is closed below.
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data_ == MAP_FAILED) {
      error = errno;
      data_ = nullptr;
      ::close(fd);
      fail(error, path);
    }
  }
  ::close(fd);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace mirel::python
