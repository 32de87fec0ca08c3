#include "mirel/log.hpp"

namespace mirel::log {

namespace {
// Per-thread sink slot: a caller's sink never receives events from another thread.
thread_local Sink* installed_sink = nullptr;
}  // namespace

Sink* current_sink() noexcept { return installed_sink; }

ScopedSink::ScopedSink(Sink& sink) noexcept : previous_(installed_sink) { installed_sink = &sink; }

ScopedSink::~ScopedSink() { installed_sink = previous_; }

}  // namespace mirel::log
