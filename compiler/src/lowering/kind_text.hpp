#pragma once

// Debug form of an allocation kind inside lowering messages.

#include <string>

#include "mirel/schedule.hpp"
#include "mirel/text.hpp"

namespace mirel::lowering {

inline std::string kind_text(const AllocationKind& kind) {
  if (kind.is_home()) return "Home";
  if (const auto* alias = kind.home_alias_of()) {
    return text::concat("HomeAlias { source: ", alias->source.value, " }");
  }
  return text::concat("ExchangeStaging { phase: ", kind.staging()->phase, " }");
}

}  // namespace mirel::lowering
