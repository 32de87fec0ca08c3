#include "catalogue.hpp"

namespace mirel::check {

Catalogue encoder_checks() { return {}; }

}  // namespace mirel::check
