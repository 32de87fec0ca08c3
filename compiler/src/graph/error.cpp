/*
 * Renders a CompileError, which holds a graph, memory or exchange error, as text in three forms:
 * the bare message, a user-facing line prefixed by the failing stage, and a debug form naming the
 * alternative. Exchange errors are rendered through exchange's own to_string and debug_string.
 */
#include "mirel/error.hpp"

#include "mirel/overloaded.hpp"
#include "mirel/text.hpp"

namespace mirel {

// Just the message, without prefix; exchange errors are converted to text.
std::string CompileError::message() const {
  return std::visit(Overloaded{
                        [](const Graph& e) { return e.message; },
                        [](const Memory& e) { return e.message; },
                        [](const Exchange& e) { return exchange::to_string(e.error); },
                    },
                    value);
}

std::string to_string(const CompileError& error) {
  return std::visit(
      Overloaded{
          [](const CompileError::Graph& e) { return text::concat("invalid graph: ", e.message); },
          [](const CompileError::Memory& e) {
            return text::concat("SRAM allocation failed: ", e.message);
          },
          [](const CompileError::Exchange& e) {
            return text::concat("exchange lowering failed: ", exchange::to_string(e.error));
          },
      },
      error.value);
}

// Quotes graph and memory messages so their boundaries show in debug output.
std::string debug_string(const CompileError& error) {
  return std::visit(Overloaded{
                        [](const CompileError::Graph& e) {
                          return text::concat("Graph(", text::quoted(e.message), ")");
                        },
                        [](const CompileError::Memory& e) {
                          return text::concat("Memory(", text::quoted(e.message), ")");
                        },
                        [](const CompileError::Exchange& e) {
                          return text::concat("Exchange(", exchange::debug_string(e.error), ")");
                        },
                    },
                    error.value);
}

}  // namespace mirel
