#pragma once

#include <utility>

#include "mirel/back_end.hpp"

namespace mirel::pipeline {

// Runs one back-end stage between its start and finish events.
template <typename Work>
auto observed(const BackEndObserver& observer, BackEndStage stage, Work&& work) {
  if (observer) observer(BackEndEvent{stage, false});
  auto result = std::forward<Work>(work)();
  if (observer) observer(BackEndEvent{stage, true});
  return result;
}

}  // namespace mirel::pipeline
