#pragma once

// An ordered map of disjoint half-open ranges [start, end) of 64-bit positions, each holding a
// value. Writing a range replaces whatever it covers; reading visits a range piece by piece.
// Every operation costs O(log n) plus the pieces it touches.

#include <cstdint>
#include <iterator>
#include <map>
#include <utility>

namespace mirel::verify {

template <typename Value>
class IntervalMap {
 public:
  // Replaces everything in [start, end) with one range holding `value`. `removed(start, end,
  // value)` sees every stored piece inside the range before it goes; ranges crossing either
  // bound keep their parts outside it.
  template <typename Removed>
  void assign(std::uint64_t start, std::uint64_t end, Value value, Removed&& removed) {
    if (start >= end) return;
    split_at(start);
    split_at(end);
    auto first = ranges_.lower_bound(start);
    auto last = first;
    for (; last != ranges_.end() && last->first < end; ++last) {
      removed(last->first, last->second.end, std::as_const(last->second.value));
    }
    const auto hint = ranges_.erase(first, last);
    ranges_.emplace_hint(hint, start, Range{end, std::move(value)});
  }

  // Visits [start, end) in ascending order: every stored range clipped to it, as (start, end,
  // pointer to its value), and every gap between them as (start, end, nullptr). Ranges crossing
  // either bound are split there first, so the visitor may change the value of exactly the
  // visited positions. Stops early when `visit` returns false.
  template <typename Visit>
  void visit(std::uint64_t start, std::uint64_t end, Visit&& visit) {
    if (start >= end) return;
    split_at(start);
    split_at(end);
    std::uint64_t position = start;
    for (auto it = ranges_.lower_bound(start); position < end; ++it) {
      if (it == ranges_.end() || it->first >= end) {
        visit(position, end, static_cast<Value*>(nullptr));
        return;
      }
      if (it->first > position && !visit(position, it->first, static_cast<Value*>(nullptr))) {
        return;
      }
      if (!visit(it->first, it->second.end, &it->second.value)) return;
      position = it->second.end;
    }
  }

  // Every stored range in ascending order, as (start, end, value).
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (const auto& [start, range] : ranges_) visit(start, range.end, range.value);
  }

  std::size_t size() const { return ranges_.size(); }

 private:
  struct Range {
    std::uint64_t end = 0;
    Value value;
  };

  // Splits the range that strictly contains `point` into the parts below and from it.
  void split_at(std::uint64_t point) {
    auto it = ranges_.upper_bound(point);
    if (it == ranges_.begin()) return;
    const auto containing = std::prev(it);
    if (containing->first < point && point < containing->second.end) {
      ranges_.emplace_hint(it, point, Range{containing->second.end, containing->second.value});
      containing->second.end = point;
    }
  }

  std::map<std::uint64_t, Range> ranges_;
};

}  // namespace mirel::verify
