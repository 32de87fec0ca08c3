#pragma once

// Shorthand for the library's Schedule errors, whose texts are static.

#include <expected>
#include <string_view>

#include "mirel/exchange/error.hpp"

namespace mirel::exchange::detail {

// Reported wherever a total advance does not fit 32 bits.
inline constexpr std::string_view PLAN_EVENT_HORIZON_OVERFLOW = "plan event horizon overflow";

inline std::unexpected<ExchangeError> schedule_error(std::string_view field) {
  return std::unexpected(ExchangeError{ExchangeError::Schedule{field}});
}

}  // namespace mirel::exchange::detail
