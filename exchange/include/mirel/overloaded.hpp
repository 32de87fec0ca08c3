#pragma once

namespace mirel {

// Builds one visitor out of several lambdas for std::visit.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

}  // namespace mirel
