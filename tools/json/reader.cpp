#include "json/reader.hpp"

#include <algorithm>
#include <cmath>

#include "json/writer.hpp"

namespace mirel::json {

namespace {

bool is_plain_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

void append_key(std::string& out, std::string_view key) {
  if (is_plain_key(key)) {
    if (!out.empty()) out.push_back('.');
    out.append(key);
  } else {
    out.push_back('[');
    append_string(out, key);
    out.push_back(']');
  }
}

void append_index(std::string& out, std::size_t index) {
  out.push_back('[');
  out.append(std::to_string(index));
  out.push_back(']');
}

std::string type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_float:
      return "a number with a fraction or exponent";
    default:
      return "an integer";
  }
}

// Builds the DOM through nlohmann's own DOM builder while tracking the path of the value being
// read, so that duplicate keys and syntax errors are reported where they occur.
class CheckingSax {
 public:
  explicit CheckingSax(Json& root) : dom_(root, true) {}

  bool null() {
    step();
    return dom_.null();
  }
  bool boolean(bool value) {
    step();
    return dom_.boolean(value);
  }
  bool number_integer(Json::number_integer_t value) {
    step();
    return dom_.number_integer(value);
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    step();
    return dom_.number_unsigned(value);
  }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    step();
    return dom_.number_float(value, text);
  }
  bool string(Json::string_t& value) {
    step();
    return dom_.string(value);
  }
  bool binary(Json::binary_t& value) {
    step();
    return dom_.binary(value);
  }
  bool start_object(std::size_t size) {
    step();
    push(true);
    return dom_.start_object(size);
  }
  bool key(Json::string_t& key) {
    Frame& frame = frames_[depth_ - 1];
    if (std::find(frame.keys.begin(), frame.keys.end(), key) != frame.keys.end()) {
      frame.current_key = key;
      throw UsageError(path() + ": duplicate field");
    }
    frame.keys.push_back(key);
    frame.current_key = key;
    return dom_.key(key);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) {
    step();
    push(false);
    return dom_.start_array(size);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    std::string_view what = error.what();
    if (const auto end = what.find("] "); end != std::string_view::npos)
      what.remove_prefix(end + 2);
    const std::string where = path();
    throw UsageError("malformed JSON" + (where.empty() ? std::string() : " in " + where) + ": " +
                     std::string(what));
  }

 private:
  struct Frame {
    bool object = false;
    std::size_t index = 0;
    bool started = false;
    std::string current_key;
    std::vector<std::string> keys;
  };

  // A value starts: in an array it is the next element.
  void step() {
    if (depth_ == 0) return;
    Frame& frame = frames_[depth_ - 1];
    if (!frame.object) {
      if (frame.started) ++frame.index;
      frame.started = true;
    }
  }

  void push(bool object) {
    if (frames_.size() == depth_) frames_.emplace_back();
    Frame& frame = frames_[depth_++];
    frame.object = object;
    frame.index = 0;
    frame.started = false;
    frame.current_key.clear();
    frame.keys.clear();
  }

  std::string path() const {
    std::string out;
    for (std::size_t i = 0; i < depth_; ++i) {
      const Frame& frame = frames_[i];
      if (frame.object) {
        if (!frame.keys.empty() || !frame.current_key.empty()) append_key(out, frame.current_key);
      } else if (frame.started) {
        append_index(out, frame.index);
      }
    }
    return out;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
};

}  // namespace

Json parse_document(std::string_view text) {
  Json root;
  CheckingSax sax(root);
  Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  return root;
}

void Node::append_path(std::string& out) const {
  if (parent_ == nullptr) return;
  parent_->append_path(out);
  if (parent_->value_->is_array()) {
    append_index(out, index_);
  } else {
    append_key(out, key_);
  }
}

std::string Node::path() const {
  std::string out;
  append_path(out);
  return out;
}

void Node::fail(std::string_view message) const {
  const std::string where = path();
  throw UsageError(where.empty() ? std::string(message) : where + ": " + std::string(message));
}

std::size_t Node::array_size() const {
  if (!value_->is_array()) fail("expected an array, got " + type_name(*value_));
  return value_->size();
}

void Node::expect_object() const {
  if (!value_->is_object()) fail("expected an object, got " + type_name(*value_));
}

const std::string& Node::string() const {
  if (!value_->is_string()) fail("expected a string, got " + type_name(*value_));
  return value_->get_ref<const std::string&>();
}

std::uint64_t Node::unsigned_in(std::uint64_t maximum) const {
  const std::string range = " is out of range (0 to " + std::to_string(maximum) + ")";
  if (value_->is_number_unsigned()) {
    const auto number = value_->get<std::uint64_t>();
    if (number > maximum) fail(std::to_string(number) + range);
    return number;
  }
  if (value_->is_number_integer()) fail(std::to_string(value_->get<std::int64_t>()) + range);
  if (value_->is_number_float()) {
    const double number = value_->get<double>();
    // An integer too large for 64 bits arrives as a floating-point number.
    if (std::isfinite(number) && std::trunc(number) == number) fail(value_->dump() + range);
  }
  fail("expected an unsigned integer, got " + type_name(*value_));
}

std::int64_t Node::signed_in(std::int64_t minimum, std::int64_t maximum) const {
  const std::string range =
      " is out of range (" + std::to_string(minimum) + " to " + std::to_string(maximum) + ")";
  if (value_->is_number_unsigned()) {
    const auto number = value_->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(maximum)) fail(std::to_string(number) + range);
    return static_cast<std::int64_t>(number);
  }
  if (value_->is_number_integer()) {
    const auto number = value_->get<std::int64_t>();
    if (number < minimum || number > maximum) fail(std::to_string(number) + range);
    return number;
  }
  if (value_->is_number_float()) {
    const double number = value_->get<double>();
    if (std::isfinite(number) && std::trunc(number) == number) fail(value_->dump() + range);
  }
  fail("expected an integer, got " + type_name(*value_));
}

Object::Object(const Node& node, std::initializer_list<std::string_view> fields, bool required)
    : node_(node), required_(required) {
  node.expect_object();
  for (const auto& [key, value] : node.value().items()) {
    if (std::find(fields.begin(), fields.end(), std::string_view(key)) == fields.end()) {
      node.member(key, value).fail("unknown field");
    }
  }
}

std::optional<Node> Object::find(std::string_view field) const {
  const auto it = node_.value().find(field);
  if (it == node_.value().end()) return std::nullopt;
  return node_.member(field, *it);
}

Node Object::operator[](std::string_view field) const {
  if (auto found = find(field)) return *found;
  std::string where = node_.path();
  append_key(where, field);
  throw UsageError(where + ": missing field");
}

void read(const Node& node, bool& out) {
  if (!node.value().is_boolean()) node.fail("expected a boolean, got " + type_name(node.value()));
  out = node.value().get<bool>();
}

void read(const Node& node, std::string& out) { out = node.string(); }

void read(const Node& node, TensorId& out) { read(node, out.value); }

void read(const Node& node, OpId& out) { read(node, out.value); }

std::uint16_t tile_key(const Node& member, const std::string& key) {
  const bool canonical =
      !key.empty() && key.size() <= 5 &&
      std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      (key.size() == 1 || key[0] != '0');
  if (!canonical) member.fail("expected a tile number in decimal as the key");
  const unsigned long number = std::stoul(key);
  if (number > std::numeric_limits<std::uint16_t>::max()) {
    member.fail("tile " + key + " is out of range (0 to 65535)");
  }
  return static_cast<std::uint16_t>(number);
}

std::size_t variant_kind(const Node& node, std::initializer_list<std::string_view> kinds) {
  node.expect_object();
  const auto it = node.value().find("kind");
  if (it == node.value().end()) {
    std::string where = node.path();
    append_key(where, "kind");
    throw UsageError(where + ": missing field");
  }
  const Node kind = node.member("kind", *it);
  const std::string& name = kind.string();
  const auto found = std::find(kinds.begin(), kinds.end(), std::string_view(name));
  if (found == kinds.end()) {
    std::string expected;
    for (const std::string_view k : kinds) {
      if (!expected.empty()) expected.append(", ");
      expected.append(k);
    }
    std::string quoted;
    append_string(quoted, name);
    kind.fail("unknown kind " + quoted + " (expected one of " + expected + ")");
  }
  return static_cast<std::size_t>(found - kinds.begin());
}

}  // namespace mirel::json
