#pragma once

#include <mutex>
#include <shared_mutex>

#include "bindings.hpp"
#include "mirel/layer.hpp"

namespace mirel::python {

// A layer as Python sees it: the layer's records and the schedule that holds it.
struct EncoderLayer {
  SharedSchedule schedule;
  AppendedEncoderLayer layer;
};

// The schedule's lock taken shared, waited for with the interpreter lock released. Called with
// the interpreter lock held.
std::shared_lock<std::shared_mutex> read_lock(const ScheduleHandle& handle);

}  // namespace mirel::python
