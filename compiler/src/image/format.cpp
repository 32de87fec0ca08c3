/*
 * Names image sections for messages and wraps every image decoding problem in a graph CompileError
 * whose text starts with "program image".
 */
#include "format.hpp"

namespace mirel::image {

// Only Tile uses the tile number, and the manifest uses neither the segment nor the tile.
std::string section_name(SectionKind kind, std::uint32_t segment, std::uint32_t tile) {
  switch (kind) {
    case SectionKind::Manifest:
      return "manifest";
    case SectionKind::Strings:
      return text::concat("strings of segment ", segment);
    case SectionKind::Words:
      return text::concat("words of segment ", segment);
    case SectionKind::Kernels:
      return text::concat("kernels of segment ", segment);
    case SectionKind::Commands:
      return text::concat("commands of segment ", segment);
    case SectionKind::Exchanges:
      return text::concat("exchanges of segment ", segment);
    case SectionKind::Tile:
      return text::concat("tile ", tile, " of segment ", segment);
  }
  // Reached for a kind outside the enumerators, such as one taken from a raw index value; the
  // number is printed instead.
  return text::concat("section of kind ", static_cast<std::uint32_t>(kind));
}

CompileError image_error(std::string_view section, std::string_view problem) {
  return CompileError::graph(text::concat("program image ", section, ": ", problem));
}

}  // namespace mirel::image
