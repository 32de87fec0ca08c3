#pragma once

// An ordered map of disjoint half-open ranges [start, end) of 64-bit positions, each holding a
// value, kept in one sorted array. Writing a range replaces whatever it covers; reading visits a
// range piece by piece. Finding a position is a binary search; a write moves the entries after
// it at most once, and rewriting exactly one stored range (the common case: storage written
// again) changes it in place.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace mirel::verify {

template <typename Value>
class IntervalMap {
 public:
  // Replaces everything in [start, end) with one range holding `value`. `removed(start, end,
  // value)` sees the part inside [start, end) of every stored range it meets, before it goes;
  // ranges crossing either bound keep their parts outside it.
  template <typename Removed>
  void assign(std::uint64_t start, std::uint64_t end, Value value, Removed&& removed) {
    if (start >= end) return;
    const std::size_t first = first_ending_after(start);
    std::size_t last = first;
    while (last < entries_.size() && entries_[last].start < end) ++last;
    if (last == first + 1 && entries_[first].start == start && entries_[first].end == end) {
      removed(start, end, std::as_const(entries_[first].value));
      entries_[first].value = std::move(value);
      return;
    }
    if (last == first) {
      entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(first),
                      Entry{start, end, std::move(value)});
      return;
    }
    for (std::size_t k = first; k < last; ++k) {
      const Entry& entry = entries_[k];
      removed(std::max(entry.start, start), std::min(entry.end, end), entry.value);
    }
    // At most three entries replace the ones met: the part of the first before `start`, the
    // new range, and the part of the last after `end`.
    Entry replacement[3];
    std::size_t count = 0;
    if (entries_[first].start < start) {
      replacement[count++] = Entry{entries_[first].start, start, entries_[first].value};
    }
    replacement[count++] = Entry{start, end, std::move(value)};
    if (entries_[last - 1].end > end) {
      replacement[count++] = Entry{end, entries_[last - 1].end, entries_[last - 1].value};
    }
    const std::size_t met = last - first;
    const std::size_t kept = std::min(met, count);
    std::move(replacement, replacement + kept,
              entries_.begin() + static_cast<std::ptrdiff_t>(first));
    const auto after = entries_.begin() + static_cast<std::ptrdiff_t>(first + kept);
    if (met > count) {
      entries_.erase(after, entries_.begin() + static_cast<std::ptrdiff_t>(last));
    } else if (count > met) {
      entries_.insert(after, std::make_move_iterator(replacement + kept),
                      std::make_move_iterator(replacement + count));
    }
  }

  // Visits [start, end) in ascending order: every stored range that meets it, as (start, end)
  // clipped to [start, end) and a pointer to the range's whole value, and every gap between them
  // as (start, end, nullptr). Stops early when `visit` returns false.
  template <typename Visit>
  void visit(std::uint64_t start, std::uint64_t end, Visit&& visit) {
    if (start >= end) return;
    std::uint64_t position = start;
    for (std::size_t k = first_ending_after(start); k < entries_.size() && entries_[k].start < end;
         ++k) {
      Entry& entry = entries_[k];
      if (entry.start > position && !visit(position, entry.start, static_cast<Value*>(nullptr))) {
        return;
      }
      const std::uint64_t piece_end = std::min(entry.end, end);
      if (!visit(std::max(entry.start, start), piece_end, &entry.value)) return;
      position = piece_end;
    }
    if (position < end) visit(position, end, static_cast<Value*>(nullptr));
  }

  // Every stored range in ascending order, as (start, end, value).
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (const Entry& entry : entries_) visit(entry.start, entry.end, entry.value);
  }

  std::size_t size() const { return entries_.size(); }

  // Starts loading the entries a search visits first.
  void prefetch() const {
    if (entries_.empty()) return;
    __builtin_prefetch(entries_.data());
    __builtin_prefetch(entries_.data() + entries_.size() / 2);
  }

 private:
  struct Entry {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    Value value{};
  };

  // The first stored range ending after `position`; ranges are disjoint, so ends ascend too.
  std::size_t first_ending_after(std::uint64_t position) const {
    return static_cast<std::size_t>(
        std::ranges::partition_point(entries_,
                                     [&](const Entry& entry) { return entry.end <= position; }) -
        entries_.begin());
  }

  std::vector<Entry> entries_;
};

}  // namespace mirel::verify
