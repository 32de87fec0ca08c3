#include "image_codec/zstd_codec.hpp"

#include <zstd.h>

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace mirel::image_codec {

// Zstandard at its first fast level (-1): the sections are highly regular, so even the fastest
// levels shrink them four to six times; level -1 compresses the sequence-4096 layer's sections
// about 30% faster than level 1 for an image about 15% larger (35 MB instead of 30 MB). One
// compression context serves every section, and large sections are compressed by two worker
// threads; the output goes to scratch space first so that only the compressed bytes are copied.
ImageCodec zstd_codec() {
  struct Compressor {
    std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> context{ZSTD_createCCtx(),
                                                                    ZSTD_freeCCtx};
    std::unique_ptr<std::byte[]> scratch;
    std::size_t scratch_size = 0;
  };
  auto compressor = std::make_shared<Compressor>();
  if (compressor->context) {
    ZSTD_CCtx_setParameter(compressor->context.get(), ZSTD_c_compressionLevel, -1);
    // Fails without effect when the library is built without threads.
    ZSTD_CCtx_setParameter(compressor->context.get(), ZSTD_c_nbWorkers, 2);
  }
  ImageCodec codec;
  codec.id = ZSTD_CODEC_ID;
  codec.compress = [compressor](std::span<const std::span<const std::byte>> pieces)
      -> std::optional<std::vector<std::byte>> {
    ZSTD_CCtx* context = compressor->context.get();
    if (context == nullptr) return std::nullopt;
    std::size_t length = 0;
    for (const auto& piece : pieces) length += piece.size();
    const std::size_t bound = ZSTD_compressBound(length);
    if (bound > compressor->scratch_size) {
      compressor->scratch = std::make_unique_for_overwrite<std::byte[]>(bound);
      compressor->scratch_size = bound;
    }
    ZSTD_CCtx_reset(context, ZSTD_reset_session_only);
    ZSTD_CCtx_setPledgedSrcSize(context, length);
    ZSTD_outBuffer out{compressor->scratch.get(), bound, 0};
    for (std::size_t i = 0; i <= pieces.size(); ++i) {
      // The last call, with no input left, ends the frame.
      const bool last = i == pieces.size();
      ZSTD_inBuffer in{last ? nullptr : pieces[i].data(), last ? 0 : pieces[i].size(), 0};
      const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
      std::size_t left = 0;
      do {
        left = ZSTD_compressStream2(context, &out, &in, mode);
        if (ZSTD_isError(left) != 0) return std::nullopt;
      } while (last ? left != 0 : in.pos < in.size);
    }
    return std::vector<std::byte>(compressor->scratch.get(), compressor->scratch.get() + out.pos);
  };
  codec.decompress = [](std::span<const std::byte> bytes,
                        std::size_t size) -> std::optional<std::vector<std::byte>> {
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
