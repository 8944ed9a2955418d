#include "core/json.h"

#include "core/fs.h"

#include <algorithm>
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

std::string json_str(const Json& obj, std::string_view key, std::string_view fallback) {
  if (!obj.is_object()) return std::string(fallback);
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

std::optional<double> json_num(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace montra
