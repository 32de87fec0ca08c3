// JSON forms of kernel commands: the only place that knows how a command stores its lists,
// its specialisation strings and its metadata.

#include <span>
#include <vector>

#include "json/codec.hpp"
#include "json/lowered.hpp"

namespace mirel::json {

// Fields go out in a fixed order, which keeps the writing canonical. operation and role are
// written as string views instead of going through the generic write overloads.
void write(Writer& writer, const SpecializationKey& key) {
  writer.begin_object();
  writer.key("operation");
  writer.value(std::string_view(key.operation));
  write_list_field(writer, "shape", key.shape);
  write_field(writer, "worker_count", key.worker_count);
  writer.key("role");
  writer.value(std::string_view(key.role));
  write_field(writer, "alignment", key.alignment);
  writer.end_object();
}

void read(Reader& in, SharedString& out) { out = in.string(); }

// The field names here match those written above, so a written key reads back.
void read(Reader& in, SpecializationKey& out) {
  read_fields(in, {field("operation", out.operation), field("shape", out.shape),
                   field("worker_count", out.worker_count), field("role", out.role),
                   field("alignment", out.alignment)});
}

// Entries keep the document's key order; the Metadata is built in one step only after the whole
// object has been read.
void read(Reader& in, Metadata& out) {
  // The entries borrow the text's strings until the map copies them.
  std::vector<Metadata::Entry> entries;
  in.map([&](std::string_view key) { entries.emplace_back(key, in.string()); });
  // The span is taken while entries is still alive, which the borrowed strings need.
  out = Metadata(std::span<const Metadata::Entry>(entries));
}

// Metadata is written by write_metadata as an object of string values keyed by entry key, which is
// the form read of Metadata accepts.
void write(Writer& writer, const KernelCommand& command) {
  writer.begin_object();
  write_field(writer, "tile", command.tile);
  write_field(writer, "output", command.output);
  write_list_field(writer, "inputs", command.inputs);
  write_list_field(writer, "arguments", command.arguments);
  write_field(writer, "specialization", command.specialization);
  writer.key("metadata");
  write_metadata(writer, command.metadata);
  writer.end_object();
}

// Reads the same six names that write emits for a kernel command.
void read(Reader& in, KernelCommand& out) {
  read_fields(in, {field("tile", out.tile), field("output", out.output),
                   field("inputs", out.inputs), field("arguments", out.arguments),
                   field("specialization", out.specialization), field("metadata", out.metadata)});
}

}  // namespace mirel::json

namespace mirel::json {

// Beyond a kernel command's fields, a lowered compute command adds op, phase and the output and
// input addresses. Its specialization and metadata are written in the same forms.
void write(Writer& writer, const LoweredComputeCommand& command) {
  writer.begin_object();
  write_field(writer, "op", command.op);
  write_field(writer, "phase", command.phase);
  write_field(writer, "output", command.output);
  write_list_field(writer, "inputs", command.inputs);
  write_field(writer, "output_address", command.output_address);
  write_list_field(writer, "input_addresses", command.input_addresses);
  write_list_field(writer, "arguments", command.arguments);
  write_field(writer, "specialization", command.specialization);
  writer.key("metadata");
  write_metadata(writer, command.metadata);
  writer.end_object();
}

}  // namespace mirel::json
