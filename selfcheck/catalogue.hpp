#pragma once

// Each module's checks, defined beside the module's code.

#include "check.hpp"

namespace mirel::check {

Catalogue encoder_checks();
Catalogue compile_checks();
Catalogue memory_checks();
Catalogue placement_checks();
Catalogue lowering_checks();
Catalogue gemm_checks();
Catalogue attention_checks();
Catalogue rowwise_checks();
Catalogue mlp_checks();

}  // namespace mirel::check
