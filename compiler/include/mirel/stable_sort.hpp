#pragma once

// A stable sort for the many short lists planners and lowering sort one by one: short lists are
// sorted in place by insertion, without the buffer a library stable sort allocates on every call.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <ranges>
#include <utility>

namespace mirel {

template <std::ranges::random_access_range Range, typename Compare = std::ranges::less,
          typename Projection = std::identity>
void stable_sort_short(Range&& range, Compare compare = {}, Projection projection = {}) {
  constexpr std::ptrdiff_t INSERTION_LIMIT = 32;
  const auto first = std::ranges::begin(range);
  const auto last = std::ranges::end(range);
  if (last - first > INSERTION_LIMIT) {
    std::ranges::stable_sort(range, compare, projection);
    return;
  }
  for (auto current = first; current != last; ++current) {
    auto moving = std::move(*current);
    auto hole = current;
    // Strictly before: equal elements keep their order.
    while (hole != first && std::invoke(compare, std::invoke(projection, moving),
                                        std::invoke(projection, *std::prev(hole)))) {
      *hole = std::move(*std::prev(hole));
      --hole;
    }
    *hole = std::move(moving);
  }
}

}  // namespace mirel
