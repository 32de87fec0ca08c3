#pragma once

namespace mirel {

// Builds one visitor out of several lambdas for std::visit.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// Spelled out for compilers without deduction of aggregate class template arguments.
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace mirel
