// JSON forms of kernel commands: the only place that knows how a command stores its lists,
// its specialisation strings and its metadata.

#include <span>
#include <vector>

#include "json/codec.hpp"
#include "json/lowered.hpp"

namespace mirel::json {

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

void read(const Node& node, SpecializationKey& out) {
  const Object object(node, {"operation", "shape", "worker_count", "role", "alignment"});
  out.operation = object["operation"].string();
  read_field(object, "shape", out.shape);
  read_field(object, "worker_count", out.worker_count);
  out.role = object["role"].string();
  read_field(object, "alignment", out.alignment);
}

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

void read(const Node& node, KernelCommand& out) {
  const Object object(node,
                      {"tile", "output", "inputs", "arguments", "specialization", "metadata"});
  read_field(object, "tile", out.tile);
  read_field(object, "output", out.output);
  read_field(object, "inputs", out.inputs);
  read_field(object, "arguments", out.arguments);
  read_field(object, "specialization", out.specialization);
  // The entries borrow the document's strings until the map copies them.
  std::vector<Metadata::Entry> entries;
  object["metadata"].for_each_member(
      [&](std::string_view key, const Node& value) { entries.emplace_back(key, value.string()); });
  out.metadata = Metadata(std::span<const Metadata::Entry>(entries));
}

}  // namespace mirel::json

namespace mirel::json {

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
