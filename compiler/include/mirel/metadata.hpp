#pragma once

// The descriptive metadata of a kernel command: an ordered map from string keys to string values,
// held flat in one immutable block (the value characters back to back after a table of end
// offsets) that every copy shares. The keys are not stored per map: a block refers to a sorted key
// list, either one that a planner declares once as a constant (MetadataKeys) or one built from the
// entries and kept in the first block made with it. Iteration is in key order, as in a std::map,
// and equality compares entries.

#include <algorithm>
#include <array>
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
#include <vector>

namespace mirel {

namespace metadata_detail {

struct Block;

// Distinct keys in byte order. `owner` is the block that stores a list built at run time (a map
// that shares the list keeps that block alive); null for a list declared as a constant.
struct KeyList {
  const std::string_view* keys = nullptr;
  std::uint32_t count = 0;
  Block* owner = nullptr;
};

// Reference count, the number of value characters and the key list, then per key the end offset
// of its value, then the value characters. Offsets are 16-bit while the characters fit 16 bits,
// else 32-bit. A block that owns its key list stores it after the characters.
struct Block {
  std::atomic<std::uint32_t> references;
  std::uint32_t characters;
  const KeyList* keys;
};

}  // namespace metadata_detail

// The keys of one kind of command's metadata, declared once by the planner that writes them, in
// the order it gives the values: `static constexpr MetadataKeys<2> KEYS{"label", "rows"};` then
// `Metadata(KEYS, {label, rows})`. Declared constexpr with static storage duration: every map made
// with it refers to it instead of copying its keys, and a repeated key fails to compile.
template <std::size_t N>
class MetadataKeys {
 public:
  template <typename... Keys>
  requires(sizeof...(Keys) == N) constexpr explicit MetadataKeys(const Keys&... keys)
      : declared_{std::string_view(keys)...}, list_{sorted_.data(), N, nullptr} {
    static_assert(N > 0 && N < 256, "a key list holds 1 to 255 keys");
    for (std::size_t i = 0; i < N; ++i) order_[i] = static_cast<std::uint8_t>(i);
    std::sort(order_.begin(), order_.end(),
              [&](std::uint8_t a, std::uint8_t b) { return declared_[a] < declared_[b]; });
    for (std::size_t i = 0; i < N; ++i) {
      sorted_[i] = declared_[order_[i]];
      if (i > 0 && sorted_[i - 1] == sorted_[i]) throw "metadata keys must be distinct";
    }
  }
  MetadataKeys(const MetadataKeys&) = delete;
  MetadataKeys& operator=(const MetadataKeys&) = delete;

  const metadata_detail::KeyList& list() const { return list_; }
  // For the i-th key in byte order, the position of its value in the declared order.
  std::size_t declared_position(std::size_t i) const { return order_[i]; }

 private:
  std::array<std::string_view, N> declared_;
  std::array<std::string_view, N> sorted_{};
  std::array<std::uint8_t, N> order_{};
  metadata_detail::KeyList list_;
};

class Metadata {
 public:
  using key_type = std::string_view;
  using mapped_type = std::string_view;
  using value_type = std::pair<std::string_view, std::string_view>;

  // A value to build a map from: a text or a decimal number.
  class Value {
   public:
    Value(std::string_view value) : text_(value) {}    // NOLINT(google-explicit-constructor)
    Value(const std::string& value) : text_(value) {}  // NOLINT(google-explicit-constructor)
    Value(const char* value) : text_(value) {}         // NOLINT(google-explicit-constructor)
    template <std::integral Number>
    requires(!std::same_as<Number, bool> && !std::same_as<Number, char>)
        Value(Number value)  // NOLINT(google-explicit-constructor)
        : number_(static_cast<std::uint64_t>(value)), is_number_(true) {
      static_assert(std::is_unsigned_v<Number>, "metadata numbers are unsigned");
    }

   private:
    friend class Metadata;
    std::string_view text_;
    std::uint64_t number_ = 0;
    bool is_number_ = false;
  };

  // One entry to build a map from: a key and a value.
  class Entry {
   public:
    template <typename Text>
    requires std::constructible_from<Value, const Text&> Entry(std::string_view key,
                                                               const Text& value)
        : key_(key), value_(value) {}

    std::string_view key() const { return key_; }

   private:
    friend class Metadata;
    std::string_view key_;
    Value value_;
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
  // The values of a planner's declared keys, in the order it declared them.
  template <std::size_t N>
  Metadata(const MetadataKeys<N>& keys, const Value (&values)[N]) {
    const Value* ordered[N];
    for (std::size_t i = 0; i < N; ++i) ordered[i] = &values[keys.declared_position(i)];
    build(keys.list(), ordered);
  }
  // Entries in any order; of entries with equal keys the first is kept, as inserting them into a
  // std::map one by one does.
  Metadata(std::initializer_list<Entry> entries)
      : Metadata(std::span<const Entry>(entries.begin(), entries.size())) {}
  explicit Metadata(std::span<const Entry> entries) : Metadata(entries, Metadata()) {}
  // As above, sharing the key list of `same_keys` when the distinct keys are the same: a caller
  // making many maps with one set of keys keeps one copy of them.
  Metadata(std::span<const Entry> entries, const Metadata& same_keys);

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

  std::size_t size() const { return block_ == nullptr ? 0 : keys().count; }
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

  // Whether both maps refer to one key list (then their keys are equal).
  bool shares_keys_with(const Metadata& other) const;
  // When this map's keys equal `other`'s, makes it refer to `other`'s key list instead of its own
  // (a map read from text holds its own) and returns true.
  bool share_keys_with(const Metadata& other);

  // Starts loading the shared block, which a copy writes to (its reference count).
  void prefetch() const {
    if (block_ != nullptr) __builtin_prefetch(block_, 1);
  }

 private:
  using Block = metadata_detail::Block;
  using KeyList = metadata_detail::KeyList;

  // One block for these values (pointers in key order) of the keys in `keys`; with `own_keys`
  // the block stores a copy of the list, else it refers to the list (and keeps its owner alive).
  void build(const KeyList& keys, std::span<const Value* const> values, bool own_keys = false);
  const KeyList& keys() const { return *block_->keys; }
  std::string_view value_of(std::size_t i) const;
  value_type entry(std::size_t i) const { return {keys().keys[i], value_of(i)}; }
  void retain() const noexcept {
    if (block_ != nullptr) block_->references.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  Block* block_ = nullptr;
};

std::ostream& operator<<(std::ostream& out, const Metadata& metadata);

// Builds maps derived one by one from many maps of a few kinds (another key added, say): maps
// derived from maps of one key list share one key list of their own.
class DerivedMetadata {
 public:
  // A map of `entries`, sharing the key list of an earlier one derived from a map with `source`'s
  // key list when its keys are the same.
  Metadata make(const Metadata& source, std::span<const Metadata::Entry> entries);

 private:
  // Per source, the first map derived from it.
  std::vector<std::pair<Metadata, Metadata>> made_;
};

}  // namespace mirel
