#include "catalogue.hpp"

namespace mirel::check {

Catalogue compile_checks() { return {}; }

}  // namespace mirel::check
