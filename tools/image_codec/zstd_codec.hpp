#pragma once

// Zstandard compression of program image sections: the codec every program image written by
// the project's front ends uses, and that their readers need.

#include <cstdint>

#include "mirel/image.hpp"

namespace mirel::image_codec {

// The codec number recorded in the index of each Zstandard-compressed section.
inline constexpr std::uint16_t ZSTD_CODEC_ID = 1;

// Compresses at level 1: the sections are highly regular, so the fastest level already shrinks
// them several times, at a small fraction of the encoding time.
ImageCodec zstd_codec();

}  // namespace mirel::image_codec
