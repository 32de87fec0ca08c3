/*
 * Gives each Sharding its display name; debug_string returns the same text as to_string.
 */
#include "mirel/schedule.hpp"

namespace mirel {

std::string to_string(Sharding sharding) {
  switch (sharding) {
    case Sharding::Replicated:
      return "Replicated";
    case Sharding::Rows:
      return "Rows";
    case Sharding::Columns:
      return "Columns";
    case Sharding::Heads:
      return "Heads";
  }
  // Reached only for a value outside the four listed.
  return "?";
}

std::string debug_string(Sharding sharding) { return to_string(sharding); }

}  // namespace mirel
