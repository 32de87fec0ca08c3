// JSON forms of the schedule model.

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "json/codec.hpp"
#include "mirel/overloaded.hpp"

namespace mirel::json {

namespace {

// Names of the Sharding values in enum order: write indexes this array by the enum's integer
// value, and read casts a matched index back to Sharding, so both rely on this order matching the
// enum's.
constexpr std::array<std::string_view, 4> SHARDING_NAMES = {"Replicated", "Rows", "Columns",
                                                            "Heads"};

}  // namespace

void write(Writer& writer, const Layout& layout) {
  writer.begin_object();
  write_field(writer, "tensor", layout.tensor);
  write_list_field(writer, "tiles", layout.tiles);
  // The sharding is written as its name rather than its number, so the lookup in read(Reader&,
  // Sharding&) is the exact inverse of this line.
  writer.key("sharding");
  writer.value(SHARDING_NAMES[static_cast<std::size_t>(layout.sharding)]);
  write_field(writer, "alignment", layout.alignment);
  writer.end_object();
}

void read(Reader& in, Sharding& out) {
  const std::string_view name = in.string();
  // Exact, case-sensitive search over the four names: "Columns" matches at index 2 and becomes
  // Sharding value 2, while "columns" matches nothing and falls through to the error.
  for (std::size_t i = 0; i < SHARDING_NAMES.size(); ++i) {
    if (name == SHARDING_NAMES[i]) {
      out = static_cast<Sharding>(i);
      return;
    }
  }
  // The unknown name is quoted via append_string before it goes into the message; fail reports it
  // at the path of the sharding value and does not return.
  std::string quoted;
  append_string(quoted, name);
  in.fail("unknown sharding " + quoted + " (expected one of Replicated, Rows, Columns, Heads)");
}

// Every field here is required, since field defaults `required` to true; members may come in any
// order, but an unknown or repeated member is an error.
void read(Reader& in, Layout& out) {
  read_fields(in, {field("tensor", out.tensor), field("tiles", out.tiles),
                   field("sharding", out.sharding), field("alignment", out.alignment)});
}

void write(Writer& writer, const Transfer& transfer) {
  writer.begin_object();
  write_field(writer, "source_tile", transfer.source_tile);
  write_field(writer, "destination_tile", transfer.destination_tile);
  write_field(writer, "tensor", transfer.tensor);
  write_field(writer, "bytes", transfer.bytes);
  write_field(writer, "staging_address", transfer.staging_address);
  writer.end_object();
}

// Same rules as for Layout: all five members are required, and their order in the document is
// free.
void read(Reader& in, Transfer& out) {
  read_fields(in, {field("source_tile", out.source_tile),
                   field("destination_tile", out.destination_tile), field("tensor", out.tensor),
                   field("bytes", out.bytes), field("staging_address", out.staging_address)});
}

void write(Writer& writer, const Phase& phase) {
  // The kind member is written first in each branch, so variant_kind's look-ahead on reading meets
  // it at the first member.
  writer.begin_object(Style::Block);
  std::visit(Overloaded{
                 [&](const Phase::Exchange& exchange) {
                   writer.key("kind");
                   writer.value(std::string_view("Exchange"));
                   write_list_field(writer, "transfers", exchange.transfers, Style::Block);
                 },
                 [&](const Phase::Compute& compute) {
                   writer.key("kind");
                   writer.value(std::string_view("Compute"));
                   write_field(writer, "op", compute.op);
                   write_list_field(writer, "commands", compute.commands, Style::Block);
                 },
             },
             phase.value);
  writer.end_object();
}

void read(Reader& in, Phase& out) {
  // variant_kind leaves the object unread and returns the kind's position in this list: 0 for
  // "Exchange", 1 for "Compute". Any other kind fails inside that call, so the else branch is
  // reached only for "Compute". kind_field then lets read_fields accept the already checked kind
  // member.
  if (variant_kind(in, {"Exchange", "Compute"}) == 0) {
    Phase::Exchange exchange;
    read_fields(in, {kind_field(), field("transfers", exchange.transfers)});
    out.value = std::move(exchange);
  } else {
    Phase::Compute compute;
    read_fields(in, {kind_field(), field("op", compute.op), field("commands", compute.commands)});
    // Commands of one kind repeat one set of metadata keys: their maps refer to one copy of it.
    constexpr std::size_t MAXIMUM_KINDS = 16;
    std::vector<Metadata> kinds;
    for (KernelCommand& command : compute.commands) {
      if (command.metadata.empty()) continue;
      const bool shared = std::ranges::any_of(
          kinds, [&](const Metadata& kind) { return command.metadata.share_keys_with(kind); });
      if (!shared && kinds.size() < MAXIMUM_KINDS) kinds.push_back(command.metadata);
    }
    out.value = std::move(compute);
  }
}

void write(Writer& writer, const AllocationKind& kind) {
  writer.begin_object();
  writer.key("kind");
  // Home carries no member besides kind; the other two alternatives each add one member after it.
  std::visit(Overloaded{
                 [&](const AllocationKind::Home&) { writer.value(std::string_view("Home")); },
                 [&](const AllocationKind::HomeAlias& alias) {
                   writer.value(std::string_view("HomeAlias"));
                   write_field(writer, "source", alias.source);
                 },
                 [&](const AllocationKind::ExchangeStaging& staging) {
                   writer.value(std::string_view("ExchangeStaging"));
                   write_field(writer, "phase", staging.phase);
                 },
             },
             kind.value);
  writer.end_object();
}

void read(Reader& in, AllocationKind& out) {
  // variant_kind rejects names outside the list, so its result is 0, 1 or 2, and default handles
  // exactly "ExchangeStaging".
  switch (variant_kind(in, {"Home", "HomeAlias", "ExchangeStaging"})) {
    case 0: {
      // A Home object may contain only kind; any other member is an error in read_fields.
      read_fields(in, {kind_field()});
      out = AllocationKind::home();
      break;
    }
    case 1: {
      TensorId source;
      read_fields(in, {kind_field(), field("source", source)});
      out = AllocationKind::home_alias(source);
      break;
    }
    default: {
      // The phase index is read as std::size_t, so the unsigned template checks it against
      // std::numeric_limits<std::size_t>::max() and rejects negatives.
      std::size_t phase = 0;
      read_fields(in, {kind_field(), field("phase", phase)});
      out = AllocationKind::exchange_staging(phase);
    }
  }
}

void write(Writer& writer, const Allocation& allocation) {
  writer.begin_object();
  write_field(writer, "tensor", allocation.tensor);
  write_field(writer, "tile", allocation.tile);
  write_field(writer, "address", allocation.address);
  write_field(writer, "size", allocation.size);
  write_field(writer, "live_from", allocation.live_from);
  write_field(writer, "live_until", allocation.live_until);
  write_field(writer, "kind", allocation.kind);
  writer.end_object();
}

void read(Reader& in, Allocation& out) {
  read_fields(in,
              {field("tensor", out.tensor), field("tile", out.tile), field("address", out.address),
               field("size", out.size), field("live_from", out.live_from),
               field("live_until", out.live_until), field("kind", out.kind)});
}

void write(Writer& writer, const Schedule& schedule) {
  writer.begin_object(Style::Block);
  write_list_field(writer, "layouts", schedule.layouts, Style::Block);
  write_list_field(writer, "phases", schedule.phases, Style::Block);
  write_list_field(writer, "allocations", schedule.allocations, Style::Block);
  write_field(writer, "tile_count", schedule.tile_count);
  writer.key("peak_sram");
  // peak_sram goes through a write overload that takes a Style, rather than write_field, so its
  // contents are laid out in block style.
  write(writer, schedule.peak_sram, Style::Block);
  writer.end_object();
}

void read(Reader& in, Schedule& out) {
  read_fields(in, {field("layouts", out.layouts), field("phases", out.phases),
                   field("allocations", out.allocations), field("tile_count", out.tile_count),
                   field("peak_sram", out.peak_sram)});
}

std::size_t estimated_json_size(const Schedule& schedule) {
  // Each record's member names and punctuation, and 12 bytes for each number.
  std::size_t size = 256 + 32 * schedule.peak_sram.size() + 192 * schedule.allocations.size();
  for (const Layout& layout : schedule.layouts) size += 96 + 8 * layout.tiles.size();
  for (const Phase& phase : schedule.phases) {
    size += 64;
    // An Exchange phase costs 160 bytes per transfer; any other phase is taken as Compute by
    // std::get below.
    if (const auto* exchange = std::get_if<Phase::Exchange>(&phase.value)) {
      size += 160 * exchange->transfers.size();
      continue;
    }
    for (const KernelCommand& command : std::get<Phase::Compute>(phase.value).commands) {
      size += 256 + command.specialization.operation.size() + command.specialization.role.size() +
              12 * (command.inputs.size() + command.arguments.size() +
                    command.specialization.shape.size());
      // Each metadata entry costs 8 bytes of quotes and punctuation plus the lengths of its key
      // and value.
      for (const auto& [key, value] : command.metadata) size += 8 + key.size() + value.size();
    }
  }
  return size;
}

std::string to_json(const Schedule& schedule) {
  Writer writer;
  // The writer receives the estimate before any output is written to it.
  writer.reserve(estimated_json_size(schedule));
  write(writer, schedule);
  return writer.take();
}

void write(Writer& writer, const exchange::Topology& topology) {
  // The topology equal to exchange::Topology::vantor() is written as the bare string "vantor"; any
  // other is written as an object holding its logical_to_physical list. read accepts both forms.
  if (topology == exchange::Topology::vantor()) {
    writer.value(std::string_view("vantor"));
    return;
  }
  writer.begin_object();
  write_list_field(writer, "logical_to_physical", topology.logical_to_physical);
  writer.end_object();
}

void read(Reader& in, exchange::Topology& out) {
  // peek leaves the cursor on the value, so string() or read_fields below reads that same value.
  if (in.peek() == ValueType::String) {
    const std::string_view name = in.string();
    if (name != "vantor") {
      std::string quoted;
      append_string(quoted, name);
      in.fail("unknown topology " + quoted + " (expected \"vantor\" or an object)");
    }
    out = exchange::Topology::vantor();
    return;
  }
  std::vector<std::uint16_t> logical_to_physical;
  read_fields(in, {field("logical_to_physical", logical_to_physical)});
  auto topology = exchange::Topology::from_logical_to_physical(std::move(logical_to_physical));
  // The object has already been read by this point, so fail_member attributes the topology's
  // validation error to its logical_to_physical member path.
  if (!topology) in.fail_member("logical_to_physical", exchange::to_string(topology.error()));
  // This line is reached only on success, because fail_member does not return.
  out = std::move(*topology);
}

}  // namespace mirel::json
