#pragma once

// The fixed parts of the image format and the little-endian byte writer and reader the encoder and
// decoder share.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/text.hpp"

namespace mirel::image {

static_assert(std::endian::native == std::endian::little,
              "the image is written and read with the host's little-endian byte order");

inline constexpr std::array<char, 8> HEADER_MAGIC = {'M', 'I', 'R', 'E', 'L', 'I', 'M', 'G'};
inline constexpr std::array<char, 8> TRAILER_MAGIC = {'M', 'I', 'R', 'E', 'L', 'E', 'N', 'D'};
inline constexpr std::size_t HEADER_BYTES = 16;
inline constexpr std::size_t TRAILER_BYTES = 32;
inline constexpr std::size_t INDEX_ENTRY_BYTES = 40;
// Sections shorter than this are stored as is.
inline constexpr std::size_t COMPRESS_MIN_BYTES = 256;
// A section never decompresses to more than this.
inline constexpr std::uint64_t MAX_SECTION_BYTES = std::uint64_t{1} << 32;
inline constexpr std::size_t SECTION_ALIGNMENT = 8;
inline constexpr std::uint32_t NO_TILE = 0xFFFFFFFFu;
inline constexpr std::uint32_t NO_SEGMENT = 0xFFFFFFFFu;
// A command record: nine words, then its inputs, input addresses and arguments.
inline constexpr std::size_t COMMAND_HEAD_WORDS = 9;
inline constexpr std::size_t GROUP_RECORD_BYTES = 28;
inline constexpr std::size_t STEP_RECORD_BYTES = 8;
inline constexpr unsigned STEP_KIND_SHIFT = 30;
inline constexpr std::uint32_t STEP_PAYLOAD_MASK = (1u << STEP_KIND_SHIFT) - 1;

enum class SectionKind : std::uint16_t {
  Manifest = 1,
  Strings = 2,
  Words = 3,
  Kernels = 4,
  Commands = 5,
  Exchanges = 6,
  Tile = 7,
};

enum class StepKind : std::uint32_t { Exchange = 0, Compute = 1, Idle = 2, EpochExchange = 3 };

// "tile 3 of segment 0", "words of segment 1", "manifest".
std::string section_name(SectionKind kind, std::uint32_t segment, std::uint32_t tile);

// Every decoding failure: "program image <section>: <problem>".
CompileError image_error(std::string_view section, std::string_view problem);

// Appends little-endian fixed-width values to a growing buffer. The buffer only grows (clearing
// keeps its capacity), so that a writer reused across sections stops allocating after the first;
// growing copies only the bytes written and leaves the new space unwritten, so that a section
// sized up front with `reserve` costs one allocation and no pass over memory before it is filled.
class ByteWriter {
 public:
  void u8(std::uint8_t value) { raw(&value, sizeof value); }
  void u16(std::uint16_t value) { raw(&value, sizeof value); }
  void u32(std::uint32_t value) { raw(&value, sizeof value); }
  void u64(std::uint64_t value) { raw(&value, sizeof value); }
  void u32s(std::span<const std::uint32_t> values) { raw(values.data(), values.size_bytes()); }
  void bytes(std::span<const std::byte> data) { raw(data.data(), data.size()); }
  void text(std::string_view value) {
    u32(static_cast<std::uint32_t>(value.size()));
    raw(value.data(), value.size());
  }
  void raw(const void* data, std::size_t size) {
    if (size > capacity_ - size_) grow(size);
    if (size != 0) std::memcpy(bytes_.get() + size_, data, size);
    size_ += size;
  }
  // Overwrites a u32 written earlier at `at`.
  void patch_u32(std::size_t at, std::uint32_t value) {
    std::memcpy(bytes_.get() + at, &value, sizeof value);
  }

  std::size_t size() const { return size_; }
  std::span<const std::byte> view() const { return {bytes_.get(), size_}; }
  void clear() { size_ = 0; }
  // Makes room for `size` more bytes without further allocation.
  void reserve(std::size_t size) {
    if (size > capacity_ - size_) grow(size);
  }

 private:
  void grow(std::size_t more) {
    const std::size_t capacity = std::max(capacity_ * 2, std::max<std::size_t>(size_ + more, 4096));
    auto bytes = std::make_unique_for_overwrite<std::byte[]>(capacity);
    if (size_ != 0) std::memcpy(bytes.get(), bytes_.get(), size_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }

  std::unique_ptr<std::byte[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Reads little-endian fixed-width values from one section. Reading past the end sets a sticky
// failure and yields zeros, so that a caller checks once after a record; counts that size a loop
// are checked against the bytes left first (`fits`).
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::byte> bytes) : bytes_(bytes) {}

  std::uint8_t u8() { return load<std::uint8_t>(); }
  std::uint16_t u16() { return load<std::uint16_t>(); }
  std::uint32_t u32() { return load<std::uint32_t>(); }
  std::uint64_t u64() { return load<std::uint64_t>(); }
  std::span<const std::byte> bytes(std::size_t size) {
    if (failed_ || size > remaining()) {
      failed_ = true;
      return {};
    }
    const auto out = bytes_.subspan(at_, size);
    at_ += size;
    return out;
  }
  std::string_view text() {
    const auto data = bytes(u32());
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }

  // Whether `count` records of at least `record_bytes` each can still be read.
  bool fits(std::uint64_t count, std::size_t record_bytes) const {
    return !failed_ && count <= remaining() / record_bytes;
  }
  std::size_t remaining() const { return failed_ ? 0 : bytes_.size() - at_; }
  bool failed() const { return failed_; }
  bool at_end() const { return !failed_ && at_ == bytes_.size(); }

 private:
  template <typename T>
  T load() {
    T value{};
    if (failed_ || sizeof(T) > remaining()) {
      failed_ = true;
      return value;
    }
    std::memcpy(&value, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }

  std::span<const std::byte> bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

}  // namespace mirel::image
