#pragma once

// The descriptive metadata of a kernel command: an ordered map from string keys to string values,
// held flat in one immutable block (the key and value characters back to back after a table of
// end offsets) that every copy shares. Iteration is in key order, as in a std::map, and equality
// compares entries.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace mirel {

class Metadata {
 public:
  using key_type = std::string_view;
  using mapped_type = std::string_view;
  using value_type = std::pair<std::string_view, std::string_view>;

  // One entry to build a map from: a key and a text or a decimal number.
  class Entry {
   public:
    Entry(std::string_view key, std::string_view value) : key_(key), text_(value) {}
    Entry(std::string_view key, const std::string& value) : key_(key), text_(value) {}
    Entry(std::string_view key, const char* value) : key_(key), text_(value) {}
    template <std::integral Number>
    requires(!std::same_as<Number, bool> && !std::same_as<Number, char>)
        Entry(std::string_view key, Number value)
        : key_(key), number_(static_cast<std::uint64_t>(value)), is_number_(true) {
      static_assert(std::is_unsigned_v<Number>, "metadata numbers are unsigned");
    }

    std::string_view key() const { return key_; }

   private:
    friend class Metadata;
    std::string_view key_;
    std::string_view text_;
    std::uint64_t number_ = 0;
    bool is_number_ = false;
  };

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Metadata::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type entry;
      const value_type* operator->() const { return &entry; }
    };

    const_iterator() = default;
    value_type operator*() const { return map_->entry(index_); }
    pointer operator->() const { return {map_->entry(index_)}; }
    value_type operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    const_iterator& operator--() {
      --index_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator before = *this;
      --index_;
      return before;
    }
    const_iterator& operator+=(difference_type n) {
      index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.index_ == b.index_;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.index_ <=> b.index_;
    }

   private:
    friend class Metadata;
    const_iterator(const Metadata* map, std::size_t index) : map_(map), index_(index) {}
    const Metadata* map_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;

  Metadata() = default;
  // Entries in any order; of entries with equal keys the first is kept, as inserting them into a
  // std::map one by one does.
  Metadata(std::initializer_list<Entry> entries)
      : Metadata(std::span<const Entry>(entries.begin(), entries.size())) {}
  explicit Metadata(std::span<const Entry> entries);

  Metadata(const Metadata& other) noexcept : block_(other.block_) { retain(); }
  Metadata(Metadata&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Metadata& operator=(const Metadata& other) noexcept {
    Metadata copy(other);
    std::swap(block_, copy.block_);
    return *this;
  }
  Metadata& operator=(Metadata&& other) noexcept {
    Metadata moved(std::move(other));
    std::swap(block_, moved.block_);
    return *this;
  }
  ~Metadata() { release(); }

  std::size_t size() const { return block_ == nullptr ? 0 : block_->count; }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // The value of a key that is present; throws std::out_of_range otherwise, as std::map::at.
  std::string_view at(std::string_view key) const;

  // Copy-on-write edits: each builds a new block and leaves other copies untouched.
  void insert_or_assign(std::string_view key, std::string_view value);
  bool erase(std::string_view key);
  void clear() { *this = Metadata(); }

  friend bool operator==(const Metadata& a, const Metadata& b);

  // Starts loading the shared block, which a copy writes to (its reference count).
  void prefetch() const {
    if (block_ != nullptr) __builtin_prefetch(block_, 1);
  }

 private:
  // Reference count, entry count and character count, then per entry a key word and the end
  // offset of its value, then the characters. A key word is either the end offset of the key's
  // characters or, with its top bit set, the number of a well-known key whose characters are not
  // stored. Offsets are 16-bit while the characters fit 15 bits, else 32-bit.
  struct Block {
    std::atomic<std::uint32_t> references;
    std::uint32_t count;
    std::uint32_t characters;
  };

  bool wide() const;
  std::string_view key_of(std::size_t i) const;
  value_type entry(std::size_t i) const;
  void retain() const noexcept {
    if (block_ != nullptr) block_->references.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  Block* block_ = nullptr;
};

std::ostream& operator<<(std::ostream& out, const Metadata& metadata);

}  // namespace mirel
