#pragma once

// Structured diagnostic events. The libraries emit events; a caller that wants them installs a
// sink for its own thread with `ScopedSink`. With no sink installed nothing is built or allocated.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace mirel::log {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view COMPILER_TARGET = "mirel_compiler";
inline constexpr std::string_view EXCHANGE_TARGET = "mirel_exchange";

struct Field {
  std::string_view name;
  std::variant<std::uint64_t, std::int64_t, double, bool, std::string> value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void receive(const Event& event) = 0;
};

// The sink installed on the calling thread, or null.
Sink* current_sink() noexcept;

// Installs a sink on the calling thread for the guard's lifetime; restores the previous one after.
class ScopedSink {
 public:
  explicit ScopedSink(Sink& sink) noexcept;
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  Sink* previous_;
};

// Emits an event whose fields are built by `make_fields` only when a sink is installed.
// `make_fields` returns something that converts to std::span<const Field> (an array or vector).
template <typename MakeFields>
void emit(Level level, std::string_view target, std::string_view message,
          MakeFields&& make_fields) {
  Sink* sink = current_sink();
  if (sink == nullptr) return;
  const auto fields = make_fields();
  sink->receive(Event{level, target, message, std::span<const Field>(fields)});
}

}  // namespace mirel::log
