#pragma once

// Exchange instruction words and their limits.

#include <cstdint>

namespace mirel::exchange {

// One exchange carries at most this many 32-bit words.
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;

}  // namespace mirel::exchange
