#pragma once

// The input-scale range the A16 reblock argument word can carry, shared by the packing and by the
// planners that reject an unencodable scale before they change a schedule.

#include <cstdint>
#include <string>

namespace mirel {

inline constexpr std::int8_t A16_INPUT_SCALE_MIN = -32;
inline constexpr std::int8_t A16_INPUT_SCALE_MAX = 31;

// The scale fits the signed six-bit field.
bool a16_input_scale_encodable(std::int8_t scale);

// "A16 reblocking input scale {} is outside the signed six-bit range".
std::string a16_input_scale_message(std::int8_t scale);

}  // namespace mirel
