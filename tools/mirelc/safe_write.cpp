#include "mirelc/safe_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "json/reader.hpp"

namespace mirelc {

using mirel::json::UsageError;

namespace {

constexpr std::size_t BUFFER_BYTES = std::size_t{4} << 20;

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
  throw UsageError("cannot " + what + " " + path.string() + ": " + std::strerror(error));
}

// ".NAME.partial-PID": hidden, and never a name of the set.
std::filesystem::path temporary_for(const std::filesystem::path& path) {
  std::string name(".");
  name.append(path.filename().string()).append(".partial-").append(std::to_string(::getpid()));
  return path.parent_path() / name;
}

// The temporary files of this process, removed by the handler of SIGINT and SIGTERM so that an
// interrupted run leaves nothing behind. Fixed storage: a signal handler may only call
// async-signal-safe functions and read what is already in place.
constexpr std::size_t MAX_PENDING = 16;
constexpr std::size_t MAX_PENDING_PATH = 4096;
char pending_paths[MAX_PENDING][MAX_PENDING_PATH];
std::atomic<bool> pending_used[MAX_PENDING];

extern "C" void remove_pending(int signal) {
  for (std::size_t i = 0; i < MAX_PENDING; ++i) {
    if (pending_used[i].load()) ::unlink(pending_paths[i]);
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// The slot a temporary file is registered in, or MAX_PENDING when there is no room (the file is
// then left behind by an interruption, never at a final name).
std::size_t register_pending(const std::filesystem::path& path) {
  static const bool installed = [] {
    std::signal(SIGINT, remove_pending);
    std::signal(SIGTERM, remove_pending);
    return true;
  }();
  (void)installed;
  const std::string& text = path.native();
  if (text.size() >= MAX_PENDING_PATH) return MAX_PENDING;
  for (std::size_t i = 0; i < MAX_PENDING; ++i) {
    if (pending_used[i].load()) continue;
    std::memcpy(pending_paths[i], text.c_str(), text.size() + 1);
    pending_used[i].store(true);
    return i;
  }
  return MAX_PENDING;
}

void unregister_pending(std::size_t slot) {
  if (slot < MAX_PENDING) pending_used[slot].store(false);
}

}  // namespace

TempFile::TempFile(std::filesystem::path final_path)
    : final_(std::move(final_path)), temporary_(temporary_for(final_)) {
  pending_ = register_pending(temporary_);
  fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    const int error = errno;
    temporary_.clear();
    unregister_pending(pending_);
    fail("write", final_, error);
  }
  buffer_.reserve(BUFFER_BYTES);
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  unregister_pending(pending_);
}

void TempFile::forget() {
  temporary_.clear();
  unregister_pending(pending_);
  pending_ = MAX_PENDING;
}

void TempFile::flush_buffer() {
  write_out(buffer_);
  buffer_.clear();
}

void TempFile::write_out(std::span<const std::byte> bytes) {
  const std::byte* at = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, at, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("write", final_, errno);
    }
    at += written;
    left -= static_cast<std::size_t>(written);
  }
}

void TempFile::write(std::span<const std::byte> bytes) {
  size_ += bytes.size();
  if (buffer_.size() + bytes.size() > BUFFER_BYTES) flush_buffer();
  // Large pieces go to the file as they are, without a copy.
  if (bytes.size() >= BUFFER_BYTES) {
    write_out(bytes);
    return;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void TempFile::close() {
  flush_buffer();
  if (::fsync(fd_) != 0) fail("flush", final_, errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail("close", final_, errno);
  complete_ = true;
}

OutputSet::OutputSet(std::filesystem::path directory, std::vector<std::string> members)
    : directory_(std::move(directory)), members_(std::move(members)) {
  std::error_code error;
  std::filesystem::create_directories(directory_, error);
  if (error) throw UsageError("cannot create " + directory_.string() + ": " + error.message());
  if (!std::filesystem::is_directory(directory_)) {
    throw UsageError("cannot write into " + directory_.string() + ": not a directory");
  }
  // Writable: a probe file is created and removed now, before the long work.
  TempFile probe(directory_ / ".mirelc-probe");
}

TempFile& OutputSet::add(const std::string& name) {
  files_.push_back(std::make_unique<TempFile>(directory_ / name));
  return *files_.back();
}

void OutputSet::commit(std::ostream& report) {
  for (const auto& file : files_) {
    if (!file->complete()) file->close();
  }
  // Old files go first, so that an interruption below leaves part of this run's set, never a mix.
  for (const std::string& member : members_) {
    std::error_code ignored;
    std::filesystem::remove(directory_ / member, ignored);
  }
  for (const auto& file : files_) {
    if (::rename(file->temporary().c_str(), file->final_path().c_str()) != 0) {
      fail("rename into", file->final_path(), errno);
    }
    file->forget();
  }
  for (const auto& file : files_) {
    report << "wrote " << file->final_path().string() << " (" << size_text(file->size()) << ")\n";
  }
  files_.clear();
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  char buffer[32];
  const double value = static_cast<double>(bytes);
  if (bytes < 1000000) {
    std::snprintf(buffer, sizeof buffer, "%.1f kB", value / 1e3);
  } else if (bytes < 1000000000) {
    std::snprintf(buffer, sizeof buffer, "%.1f MB", value / 1e6);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f GB", value / 1e9);
  }
  return buffer;
}

}  // namespace mirelc
