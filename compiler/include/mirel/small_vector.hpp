#pragma once

// A vector of trivially copyable values that keeps up to `N` of them inline. Kernel commands
// carry a few inputs, arguments and shape sizes each, and exist in the hundreds of thousands:
// holding those short lists inline saves a heap block per list.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

namespace mirel {

template <typename T, std::size_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T>, "SmallVector holds trivially copyable values");
  static_assert(N > 0, "SmallVector keeps at least one value inline");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = T*;
  using const_iterator = const T*;

  SmallVector() = default;
  SmallVector(std::initializer_list<T> values) { assign(values.begin(), values.size()); }
  // From any contiguous range of T, such as a std::vector or a span.
  template <typename Range>
  requires std::is_convertible_v<decltype(std::data(std::declval<const Range&>())), const T*> &&
      (!std::is_same_v<std::remove_cvref_t<Range>, SmallVector>)
          SmallVector(const Range& values) {  // NOLINT(google-explicit-constructor)
    assign(std::data(values), std::size(values));
  }
  SmallVector(std::size_t count, const T& value) {
    reserve(count);
    std::fill_n(data(), count, value);
    size_ = static_cast<std::uint32_t>(count);
  }

  SmallVector(const SmallVector& other) { assign(other.data(), other.size()); }
  SmallVector(SmallVector&& other) noexcept { take(other); }
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) {
      size_ = 0;
      assign(other.data(), other.size());
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~SmallVector() { release(); }

  T* data() { return is_inline() ? inline_data() : heap_; }
  const T* data() const { return is_inline() ? inline_data() : heap_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  const T* cbegin() const { return begin(); }
  const T* cend() const { return end(); }

  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  operator std::span<const T>() const { return {data(), size_}; }  // NOLINT
  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  void reserve(std::size_t count) {
    if (count <= capacity_) return;
    if (count > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    T* grown = static_cast<T*>(::operator new(count * sizeof(T)));
    if (size_ != 0) std::memcpy(grown, data(), size_ * sizeof(T));
    release();
    heap_ = grown;
    capacity_ = static_cast<std::uint32_t>(count);
  }
  void push_back(const T& value) {
    if (size_ == capacity_) {
      const T copy = value;  // `value` may live in this vector.
      reserve(std::size_t{capacity_} * 2);
      data()[size_++] = copy;
      return;
    }
    data()[size_++] = value;
  }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    push_back(T{std::forward<Args>(args)...});
    return back();
  }
  void pop_back() { --size_; }
  void clear() { size_ = 0; }
  void resize(std::size_t count, const T& value = T{}) {
    reserve(count);
    if (count > size_) std::fill(data() + size_, data() + count, value);
    size_ = static_cast<std::uint32_t>(count);
  }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const SmallVector& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  // Element by element, then by length: std::lexicographical_compare_three_way, spelled out for
  // standard libraries that do not have it yet.
  friend std::compare_three_way_result_t<T> operator<=>(const SmallVector& a,
                                                        const SmallVector& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
      if (const auto order = a[i] <=> b[i]; order != 0) return order;
    }
    return a.size() <=> b.size();
  }

 private:
  bool is_inline() const { return capacity_ == N; }
  T* inline_data() { return reinterpret_cast<T*>(inline_); }
  const T* inline_data() const { return reinterpret_cast<const T*>(inline_); }

  void assign(const T* values, std::size_t count) {
    reserve(count);
    if (count != 0) std::memcpy(data(), values, count * sizeof(T));
    size_ = static_cast<std::uint32_t>(count);
  }
  void take(SmallVector& other) noexcept {
    size_ = other.size_;
    capacity_ = other.capacity_;
    if (other.is_inline()) {
      std::memcpy(inline_, other.inline_, sizeof(inline_));
    } else {
      heap_ = other.heap_;
      other.capacity_ = N;
    }
    other.size_ = 0;
  }
  void release() {
    if (!is_inline()) ::operator delete(heap_);
    capacity_ = N;
  }

  // The pointer starts null so that no path reads it unset (GCC's sanitizer builds cannot see
  // that `release` reads it only for heap storage).
  union {
    alignas(T) unsigned char inline_[N * sizeof(T)];
    T* heap_ = nullptr;
  };
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = N;
};

}  // namespace mirel
