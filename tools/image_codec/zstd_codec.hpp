#pragma once

// Zstandard compression of program image sections: the codec every program image written by
// the project's front ends uses, and that their readers need.

#include <cstdint>

#include "mirel/image.hpp"

namespace mirel::image_codec {

// The codec number recorded in the index of each Zstandard-compressed section.
inline constexpr std::uint16_t ZSTD_CODEC_ID = 1;

// Compresses at level -1 with two worker threads (see the definition); copies of the codec share
// one compression context, so one codec serves one writer at a time.
ImageCodec zstd_codec();

}  // namespace mirel::image_codec
