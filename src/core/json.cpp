#include "core/json.h"

#include "core/fs.h"
#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_set>
#include <vector>

namespace montra {

std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_indent1(const Json& j) { return j.dump(1, ' ', false, Json::error_handler_t::replace); }

namespace {

// Builds an ordered_json tree from parser events. The library's own builder inserts each member of
// an object through a linear search for an earlier member of the same name, which makes an object of
// n members cost n² comparisons (a 6,000-clip project took 150 ms to parse). Here members are appended
// as they come and checked for repeated names once per object.
class OrderedBuilder {
 public:
  using Object = Json::object_t;
  using Members = std::vector<std::pair<const std::string, Json>>;

  Json root;
  std::string error;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    Frame& f = stack_.back();
    // The object's own member list holds its keys as const, so growing it would copy every member
    // with everything below it; it is filled once, at its final size, from the movable pending list.
    Members& members = f.node->get_ref<Object&>();
    members.reserve(f.pending.size());
    for (auto& [k, v] : f.pending) members.emplace_back(std::move(k), std::move(v));
    Json* obj = f.node;
    stack_.pop_back();
    dedupe(*obj);
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

 private:
  // An open container; an object collects its members in `pending` until it closes.
  struct Frame {
    Json* node;
    std::vector<std::pair<std::string, Json>> pending;
  };
  std::vector<Frame> stack_;
  std::string key_;

  // Appends a value to the open container (or makes it the root); the place it landed. A container
  // stays open while its own members arrive and its parent gets no new member until it closes, so the
  // place stays valid; moving a frame keeps its pending list's storage where it is.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& top = stack_.back();
    if (top.node->is_array()) {
      auto& arr = top.node->get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    top.pending.emplace_back(std::move(key_), std::move(v));
    return &top.pending.back().second;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& empty) {
    // Copying, comparing, dumping and destroying a tree all recurse once per level: a text nested
    // tens of thousands deep would overflow the stack long after it was accepted.
    if (stack_.size() >= JSON_MAX_DEPTH) {
      error = "nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels";
      return false;
    }
    Json* node = place(std::move(empty));
    stack_.push_back(Frame{node, {}});
    return true;
  }
  // Repeated names keep the place of the first and the value of the last, as the library's parser does.
  static void dedupe(Json& obj) {
    Members& members = obj.get_ref<Object&>();
    if (members.size() < 2) return;
    std::unordered_set<std::string_view> seen;
    seen.reserve(members.size());
    bool repeated = false;
    for (auto& m : members)
      if (!seen.insert(m.first).second) {
        repeated = true;
        break;
      }
    if (!repeated) return;
    Json fixed = Json::object();
    for (auto& m : members) fixed[m.first] = std::move(m.second);
    obj = std::move(fixed);
  }
};

// Parses into `out`; the parser's message when the text is not JSON.
std::optional<std::string> parse_into(std::string_view text, Json& out) {
  OrderedBuilder b;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &b);
  } catch (const nlohmann::json::exception& e) {
    return std::string(e.what());
  }
  if (!ok) return b.error.empty() ? std::string("not JSON") : b.error;
  out = std::move(b.root);
  return std::nullopt;
}

}  // namespace

Json parse_json(std::string_view text) {
  Json j;
  if (auto err = parse_into(text, j)) throw JsonError(*err);
  return j;
}

std::optional<Json> try_parse_json(std::string_view text) {
  Json j;
  if (parse_into(text, j)) return std::nullopt;
  return j;
}

Json read_json_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) throw JsonError(path.string() + ": cannot be read");
  Json j;
  if (auto err = parse_into(*text, j)) throw JsonError(path.string() + ": " + *err);
  return j;
}

std::optional<Json> try_read_json_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return try_parse_json(*text);
}

size_t json_depth(const Json& j) {
  // An explicit stack: the point is to measure trees that may be too deep to recurse over.
  size_t deepest = 0;
  std::vector<std::pair<const Json*, size_t>> todo{{&j, 0}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node)
      if (child.is_structured()) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return v.get<double>() != 0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

const Json& get_or_null(const Json& obj, std::string_view key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

const Json& object_or_empty(const Json& v) {
  static const Json empty = Json::object();
  return v.is_object() ? v : empty;
}

const Json& array_or_empty(const Json& v) {
  static const Json empty = Json::array();
  return v.is_array() ? v : empty;
}

std::string text_or(const Json& v, std::string_view fallback, Missing when) {
  if (!v.is_string() || (when == Missing::Falsy && !truthy(v))) return std::string(fallback);
  return v.get<std::string>();
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::optional<std::string> text_or_null(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

bool filled(const Json& v) {
  return !v.is_null() && !(v.is_string() && v.get_ref<const std::string&>().empty());
}

double number_or(const Json& v, double fallback, Missing when) {
  if (!v.is_number() || (when == Missing::Falsy && !truthy(v))) return fallback;
  return v.get<double>();
}

std::optional<double> number_or_null(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

std::optional<double> decimal_text(std::string_view text) {
  const std::string t = trim(text);
  std::string_view v = t;
  const size_t digits_at = !v.empty() && (v[0] == '+' || v[0] == '-') ? 1 : 0;
  // A digit or the point must follow the one sign: "inf", "nan" and a second sign are not numbers a
  // person or a tool writes for a time or a size.
  if (v.size() == digits_at ||
      !(std::isdigit(static_cast<unsigned char>(v[digits_at])) || v[digits_at] == '.'))
    return std::nullopt;
  // from_chars takes a leading "-" but no "+".
  if (v[0] == '+') v.remove_prefix(1);
  double d = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::general);
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<double> loose_number(const Json& v) {
  if (v.is_number()) return number_or_null(v);
  if (v.is_string()) return decimal_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

double to_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto d = decimal_text(v.get_ref<const std::string&>())) return *d;
    throw JsonError("could not convert string to float: '" + v.get<std::string>() + "'");
  }
  throw JsonError("float() argument must be a string or a number, not '" + std::string(v.type_name()) + "'");
}

double to_number_or(const Json& v, double fallback, Missing when) {
  if (v.is_null() || (when == Missing::Falsy && !truthy(v))) return fallback;
  const double d = to_number(v);
  return when == Missing::Falsy && d == 0.0 ? fallback : d;
}

}  // namespace montra
