#pragma once

// An immutable string whose copies share one buffer. Kernel operation names and roles repeat
// across thousands of commands: a string literal is held without any copy, and a built string is
// held once and shared by every copy of it.

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "mirel/text.hpp"

namespace mirel {

class SharedString {
 public:
  constexpr SharedString() = default;
  // A string literal, held by address: no copy, no allocation.
  template <std::size_t N>
  consteval SharedString(const char (&literal)[N])  // NOLINT(google-explicit-constructor)
      : data_(literal), size_(static_cast<std::uint32_t>(N - 1)) {}
  // Copies the characters into one shared buffer.
  SharedString(std::string_view text);   // NOLINT(google-explicit-constructor)
  SharedString(const std::string& text)  // NOLINT(google-explicit-constructor)
      : SharedString(std::string_view(text)) {}

  // Text with static storage duration (a literal reached through a view), held by address.
  static SharedString from_static(std::string_view text) {
    SharedString shared;
    shared.data_ = text.data();
    shared.size_ = static_cast<std::uint32_t>(text.size());
    return shared;
  }

  // Concatenates strings and integers into one shared buffer.
  template <typename... Parts>
  static SharedString concat(const Parts&... parts) {
    // Short texts (names and roles) are put together on the stack: one allocation, the buffer's.
    constexpr std::size_t STACK_BYTES = 192;
    if ((std::size_t{0} + ... + text::detail::size_bound(parts)) <= STACK_BYTES) {
      char buffer[STACK_BYTES];
      char* end = buffer;
      ((end = text::detail::write(end, parts)), ...);
      return SharedString(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
    }
    return SharedString(std::string_view(text::concat(parts...)));
  }

  constexpr SharedString(const SharedString& other) noexcept
      : data_(other.data_), size_(other.size_), owned_(other.owned_) {
    if (owned_) retain();
  }
  constexpr SharedString(SharedString&& other) noexcept
      : data_(std::exchange(other.data_, "")),
        size_(std::exchange(other.size_, 0u)),
        owned_(std::exchange(other.owned_, false)) {}
  SharedString& operator=(const SharedString& other) noexcept {
    SharedString copy(other);
    swap(copy);
    return *this;
  }
  SharedString& operator=(SharedString&& other) noexcept {
    SharedString moved(std::move(other));
    swap(moved);
    return *this;
  }
  constexpr ~SharedString() {
    if (owned_) release();
  }

  void swap(SharedString& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(owned_, other.owned_);
  }

  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view()); }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* begin() const { return data_; }
  const char* end() const { return data_ + size_; }
  char operator[](std::size_t i) const { return data_[i]; }

  std::size_t find(std::string_view piece, std::size_t from = 0) const {
    return view().find(piece, from);
  }
  bool starts_with(std::string_view prefix) const { return view().starts_with(prefix); }
  bool ends_with(std::string_view suffix) const { return view().ends_with(suffix); }
  bool contains(std::string_view piece) const {
    return view().find(piece) != std::string_view::npos;
  }

  // Starts loading an owned buffer's header, which a copy writes to (its reference count).
  void prefetch() const {
    if (owned_) __builtin_prefetch(header(), 1);
  }

  friend bool operator==(const SharedString& a, const SharedString& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const SharedString& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedString& a, const std::string& b) { return a.view() == b; }
  template <std::size_t N>
  friend bool operator==(const SharedString& a, const char (&b)[N]) {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedString& a, const SharedString& b) {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SharedString& a, std::string_view b) {
    return a.view() <=> b;
  }

 private:
  // The buffer of an owned string: a reference count followed by the characters.
  struct Header {
    std::atomic<std::uint32_t> references;
  };
  Header* header() const {
    return reinterpret_cast<Header*>(const_cast<char*>(data_) - sizeof(Header));
  }
  void retain() const noexcept { header()->references.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept;

  const char* data_ = "";
  std::uint32_t size_ = 0;
  bool owned_ = false;
};

std::string operator+(std::string_view a, const SharedString& b);
std::ostream& operator<<(std::ostream& out, const SharedString& text);

}  // namespace mirel

template <>
struct std::hash<mirel::SharedString> {
  std::size_t operator()(const mirel::SharedString& text) const noexcept {
    return std::hash<std::string_view>{}(text.view());
  }
};
