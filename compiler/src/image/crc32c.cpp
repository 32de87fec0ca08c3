#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "mirel/image.hpp"

namespace mirel {
namespace {

// Reflected Castagnoli polynomial.
constexpr std::uint32_t POLYNOMIAL = 0x82F63B78u;

// Slicing-by-8 tables: table[0] is the byte-wise table; table[k][b] is the CRC of byte b followed
// by k zero bytes, so eight bytes are folded in with eight look-ups and no dependency chain.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables tables{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) != 0 ? POLYNOMIAL : 0u);
    tables[0][byte] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t byte = 0; byte < 256; ++byte) {
      const std::uint32_t previous = tables[k - 1][byte];
      tables[k][byte] = (previous >> 8) ^ tables[0][previous & 0xFFu];
    }
  }
  return tables;
}

constexpr Tables TABLES = make_tables();

std::uint32_t load_le32(const std::byte* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint32_t>(at[i]);
  return value;
}

// On the inverted register.
std::uint32_t crc_tables(const std::byte* at, std::size_t left, std::uint32_t crc) {
  while (left >= 8) {
    const std::uint32_t low = load_le32(at) ^ crc;
    const std::uint32_t high = load_le32(at + 4);
    crc = TABLES[7][low & 0xFFu] ^ TABLES[6][(low >> 8) & 0xFFu] ^ TABLES[5][(low >> 16) & 0xFFu] ^
          TABLES[4][low >> 24] ^ TABLES[3][high & 0xFFu] ^ TABLES[2][(high >> 8) & 0xFFu] ^
          TABLES[1][(high >> 16) & 0xFFu] ^ TABLES[0][high >> 24];
    at += 8;
    left -= 8;
  }
  for (; left > 0; --left, ++at) {
    crc = (crc >> 8) ^ TABLES[0][(crc ^ std::to_integer<std::uint32_t>(*at)) & 0xFFu];
  }
  return crc;
}

#if defined(__x86_64__)
// The processor's CRC-32C instruction (SSE 4.2) computes the same polynomial, eight bytes per
// instruction: several times the tables' speed.
__attribute__((target("sse4.2"))) std::uint32_t crc_instruction(const std::byte* at,
                                                                std::size_t left,
                                                                std::uint32_t crc) {
  std::uint64_t value = crc;
  for (; left >= 8; at += 8, left -= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, 8);
    value = __builtin_ia32_crc32di(value, word);
  }
  auto crc32 = static_cast<std::uint32_t>(value);
  for (; left > 0; --left, ++at)
    crc32 = __builtin_ia32_crc32qi(crc32, std::to_integer<std::uint8_t>(*at));
  return crc32;
}

const bool HAS_CRC_INSTRUCTION = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

std::uint32_t crc32c(std::span<const std::byte> bytes, std::uint32_t crc) {
#if defined(__x86_64__)
  if (HAS_CRC_INSTRUCTION) return ~crc_instruction(bytes.data(), bytes.size(), ~crc);
#endif
  return ~crc_tables(bytes.data(), bytes.size(), ~crc);
}

}  // namespace mirel
