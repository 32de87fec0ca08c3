/*
 * gtest printers for the compiler's types, so that failed EXPECT_EQ checks and SCOPED_TRACE show
 * schedules, phases, allocations and errors as text rather than raw bytes. Composite values print
 * by calling the printers of their parts. Lists go through print_list on one line, or through
 * print_lines one entry per line, cut after SHOWN entries. Errors, block placements and arenas
 * reuse debug_string, and phases dispatch on the kind of phase they hold.
 */
#include "print.hpp"

#include <cstddef>
#include <span>
#include <string_view>
#include <variant>

#include "mirel/text.hpp"

namespace mirel {

namespace {

// Lists longer than this print their first entries and a count of the rest.
constexpr std::size_t SHOWN = 32;

// Writes the value with a 0x prefix and returns the stream, so calls can chain onto other output.
std::ostream& hex(std::ostream& out, std::uint64_t value) {
  return out << "0x" << text::hex(value);
}

// Open-ended ranges read as [0, forever).
std::ostream& until(std::ostream& out, std::size_t live_until) {
  if (live_until == LIVE_FOREVER) return out << "forever";
  return out << live_until;
}

// "[a, b, c]" of any range whose elements have a PrintTo or an ostream form.
template <typename Range>
void print_list(const Range& range, std::ostream* out) {
  *out << '[';
  bool first = true;
  for (const auto& value : range) {
    if (!first) *out << ", ";
    first = false;
    // Prefers a PrintTo overload for the element and falls back to the stream operator; unary +
    // makes byte-sized integers print as numbers, not characters.
    if constexpr (requires { PrintTo(value, out); }) {
      PrintTo(value, out);
    } else {
      *out << +value;
    }
  }
  *out << ']';
}

// Entries of a list one a line, indented, each after its position; long lists show their first
// entries and a count of the rest.
template <typename T, typename Print>
void print_lines(std::string_view what, std::span<const T> values, std::ostream* out, Print print) {
  // With SHOWN at 32, a list of 40 phases prints entries 0 to 31, then "... 8 more phases".
  const std::size_t shown = values.size() > SHOWN ? SHOWN : values.size();
  for (std::size_t index = 0; index < shown; ++index) {
    *out << "\n  " << what << ' ' << index << ": ";
    print(values[index], out);
  }
  if (shown < values.size()) *out << "\n  ... " << values.size() - shown << " more " << what << 's';
}

template <typename T>
void print_lines(std::string_view what, std::span<const T> values, std::ostream* out) {
  // The default form prints each entry with its own PrintTo.
  print_lines(what, values, out, [](const T& value, std::ostream* to) { PrintTo(value, to); });
}

// A phase in one line: its kind and size.
void print_summary(const Phase::Exchange& exchange, std::ostream* out) {
  *out << "Exchange of " << exchange.transfers.size() << " transfers";
}
void print_summary(const Phase::Compute& compute, std::ostream* out) {
  *out << "Compute of op " << compute.op.value << " with " << compute.commands.size()
       << " commands";
}
void print_phase_summary(const Phase& phase, std::ostream* out) {
  // std::visit calls the print_summary overload for whichever alternative the phase holds.
  std::visit([out](const auto& value) { print_summary(value, out); }, phase.value);
}

}  // namespace

// Printed errors read the same as the debug_string text in assertion messages.
void PrintTo(const CompileError& error, std::ostream* out) { *out << debug_string(error); }

void PrintTo(TensorId id, std::ostream* out) { *out << "tensor " << id.value; }

void PrintTo(OpId id, std::ostream* out) { *out << "op " << id.value; }

void PrintTo(const Layout& layout, std::ostream* out) {
  *out << '{';
  PrintTo(layout.tensor, out);
  *out << " on tiles ";
  print_list(layout.tiles, out);
  *out << ", " << to_string(layout.sharding) << ", alignment " << layout.alignment << '}';
}

void PrintTo(const SpecializationKey& key, std::ostream* out) {
  *out << key.operation.view();
  print_list(key.shape, out);
  *out << " workers " << unsigned{key.worker_count} << " role " << text::quoted(key.role.view())
       << " alignment " << key.alignment;
}

void PrintTo(const KernelCommand& command, std::ostream* out) {
  *out << "{tile " << command.tile << ": ";
  PrintTo(command.specialization, out);
  *out << ", output ";
  PrintTo(command.output, out);
  *out << ", inputs ";
  print_list(command.inputs, out);
  *out << ", arguments ";
  print_list(command.arguments, out);
  *out << ", metadata {";
  bool first = true;
  // Metadata entries print as key: "value", separated by commas.
  for (const auto& [key, value] : command.metadata) {
    *out << (first ? "" : ", ") << key << ": " << text::quoted(value);
    first = false;
  }
  *out << "}}";
}

void PrintTo(const Transfer& transfer, std::ostream* out) {
  *out << "{tile " << transfer.source_tile << " -> tile " << transfer.destination_tile << ", ";
  PrintTo(transfer.tensor, out);
  *out << ", " << transfer.bytes << " bytes, ";
  // A transfer without an explicit address prints that it lands in its staging allocation.
  if (transfer.staging_address) {
    hex(*out << "received at ", *transfer.staging_address);
  } else {
    *out << "received into its staging allocation";
  }
  *out << '}';
}

void PrintTo(const Phase::Exchange& exchange, std::ostream* out) {
  print_summary(exchange, out);
  print_lines("transfer", std::span<const Transfer>(exchange.transfers), out);
}

void PrintTo(const Phase::Compute& compute, std::ostream* out) {
  print_summary(compute, out);
  print_lines("command", std::span<const KernelCommand>(compute.commands), out);
}

void PrintTo(const Phase& phase, std::ostream* out) {
  // Each accessor yields a pointer only for its own kind of phase, so the phase prints through the
  // matching overload.
  if (const auto* exchange = phase.exchange()) PrintTo(*exchange, out);
  if (const auto* compute = phase.compute()) PrintTo(*compute, out);
}

void PrintTo(const AllocationKind& kind, std::ostream* out) {
  if (kind.is_home()) *out << "Home";
  // Only an alias prints its source tensor; staging prints its exchange phase.
  if (const auto* alias = kind.home_alias_of()) {
    *out << "HomeAlias of ";
    PrintTo(alias->source, out);
  }
  if (const auto* staging = kind.staging()) *out << "ExchangeStaging of phase " << staging->phase;
}

void PrintTo(const Allocation& allocation, std::ostream* out) {
  *out << '{';
  PrintTo(allocation.tensor, out);
  hex(*out << " on tile " << allocation.tile << " at ", allocation.address);
  // Prints the half-open live range, with forever in place of LIVE_FOREVER.
  until(*out << ", " << allocation.size << " bytes, phases [" << allocation.live_from << ", ",
        allocation.live_until);
  *out << "), ";
  PrintTo(allocation.kind, out);
  *out << '}';
}

void PrintTo(const Schedule& schedule, std::ostream* out) {
  *out << "Schedule of " << schedule.tile_count << " tiles, " << schedule.phases.size()
       << " phases, " << schedule.allocations.size() << " allocations, " << schedule.layouts.size()
       << " layouts, peak_sram {";
  bool first = true;
  // Per-tile peak bytes print as tile: bytes pairs.
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    *out << (first ? "" : ", ") << tile << ": " << bytes;
    first = false;
  }
  *out << '}';
  print_lines("layout", std::span<const Layout>(schedule.layouts), out);
  // Phases print as one-line summaries inside a schedule to keep it short; a phase printed on its
  // own also lists its transfers or commands.
  print_lines("phase", std::span<const Phase>(schedule.phases), out, print_phase_summary);
  print_lines("allocation", std::span<const Allocation>(schedule.allocations), out);
}

void PrintTo(const BlockPlacement& placement, std::ostream* out) {
  *out << debug_string(placement);
}

void PrintTo(const PhaseRange& range, std::ostream* out) {
  *out << "phases [" << range.begin << ", " << range.end << ')';
}

void PrintTo(const MemoryArena& arena, std::ostream* out) { *out << debug_string(arena); }

void PrintTo(const EncoderLayerStep& step, std::ostream* out) {
  *out << '{' << step.name << ": ";
  PrintTo(step.phases, out);
  *out << ", " << step.transfers << " transfers, " << step.commands << " commands, peak "
       << step.peak_sram_bytes << " bytes on tile " << step.peak_tile << '}';
}

namespace rowwise {

// Declared in rowwise so gtest finds it through argument-dependent lookup on the shard's type.
void PrintTo(const RowShardPlacement& shard, std::ostream* out) {
  *out << "{tile " << shard.tile << ", rows " << shard.row_start << " + " << shard.rows << " of "
       << shard.columns << " columns, ";
  mirel::PrintTo(shard.tensor, out);
  // hex returns the stream, so the closing brace chains onto it.
  hex(*out << " at ", shard.address) << '}';
}

}  // namespace rowwise

}  // namespace mirel
