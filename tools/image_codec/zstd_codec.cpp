#include "image_codec/zstd_codec.hpp"

#include <zstd.h>

#include <optional>
#include <span>
#include <vector>

namespace mirel::image_codec {

ImageCodec zstd_codec() {
  ImageCodec codec;
  codec.id = ZSTD_CODEC_ID;
  codec.compress = [](std::span<const std::byte> bytes) -> std::optional<std::vector<std::byte>> {
    std::vector<std::byte> out(ZSTD_compressBound(bytes.size()));
    const std::size_t size = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1);
    if (ZSTD_isError(size) != 0) return std::nullopt;
    out.resize(size);
    return out;
  };
  codec.decompress = [](std::span<const std::byte> bytes,
                        std::size_t size) -> std::optional<std::vector<std::byte>> {
    // The frame must say how many bytes it holds, and exactly the section's length.
    const unsigned long long content = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
    if (content != size) return std::nullopt;
    std::vector<std::byte> out(size);
    const std::size_t written = ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size());
    if (ZSTD_isError(written) != 0 || written != size) return std::nullopt;
    return out;
  };
  return codec;
}

}  // namespace mirel::image_codec
