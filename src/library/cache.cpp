/*
 * Reads the metadata index in one pass over its text, without building a document, and writes
 * canonical records by copying raw tokens. Scanner checks the grammar and hands the members of the
 * outermost object to a callback as views into the text. CacheIndex::load_text keeps those views
 * in a map, and reusable scans a single entry again to match signature and version before giving
 * out its record. FlatRecord splits a record into tokens, which the append functions test for type
 * and copy. The views own no bytes, so the text behind them must outlive them.
 */
#include "library/cache.h"

#include <charconv>
#include <cmath>

#include "core/fs.h"
#include "core/json.h"
#include "library/utf8_fix.h"

namespace montra {

namespace {

// Nesting deeper than this is no cache of ours; refusing it keeps hostile files from exhausting the
// stack.
constexpr int MAX_DEPTH = 64;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A strict validating reader of JSON text that reports the members of objects as raw spans.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  // The whole text is one object (blanks around it allowed); `member(raw_key_body, raw_value)`.
  template <class F>
  bool top_object(F&& member) {
    ws();
    if (!at('{')) return false;
    if (!object(member, 0)) return false;
    ws();
    // Anything but blanks after the closing brace fails the scan, even though the callback has by
    // then seen every member.
    return p_ == t_.size();
  }

 private:
  bool at(char c) const { return p_ < t_.size() && t_[p_] == c; }
  void ws() {
    while (p_ < t_.size() && is_ws(t_[p_])) ++p_;
  }

  // At '"'; on success past the closing quote with [b, e) the body.
  bool string(size_t& b, size_t& e) {
    ++p_;
    b = p_;
    while (p_ < t_.size()) {
      char c = t_[p_];
      if (c == '"') {
        e = p_++;
        return true;
      }
      // JSON allows control characters in a string only as escapes.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        // The character after a backslash is consumed together with it, so an escaped quote does
        // not end the string.
        if (++p_ >= t_.size()) return false;
        char x = t_[p_];
        if (x == 'u') {
          // p_ stands on the u, so five bytes must remain: the u and its four hex digits. p_ then
          // moves to the last digit, and the ++p_ below steps past it.
          if (t_.size() - p_ < 5) return false;
          for (size_t k = 1; k <= 4; ++k)
            if (!is_hex(t_[p_ + k])) return false;
          p_ += 4;
        } else if (x != '"' && x != '\\' && x != '/' && x != 'b' && x != 'f' && x != 'n' && x != 'r' &&
                   x != 't') {
          return false;
        }
      }
      ++p_;
    }
    return false;
  }

  bool digits() {
    size_t start = p_;
    while (p_ < t_.size() && is_digit(t_[p_])) ++p_;
    return p_ > start;
  }

  bool number() {
    if (at('-')) ++p_;
    // A leading zero stands alone: of 012 only the 0 is read, and the caller then fails on the 1,
    // which is neither a comma nor a closing bracket.
    if (at('0')) {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (at('.')) {
      ++p_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (t_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool value(std::string_view& raw, int depth) {
    if (p_ >= t_.size()) return false;
    size_t start = p_;
    bool ok = false;
    switch (t_[p_]) {
      case '{':
        // Members of nested objects are validated but not reported; the caller gets the whole
        // object as one raw value.
        ok = object([](std::string_view, std::string_view) {}, depth + 1);
        break;
      case '[':
        ok = array(depth + 1);
        break;
      case '"': {
        size_t b, e;
        ok = string(b, e);
        break;
      }
      case 't':
        ok = literal("true");
        break;
      case 'f':
        ok = literal("false");
        break;
      case 'n':
        ok = literal("null");
        break;
      default:
        ok = (t_[p_] == '-' || is_digit(t_[p_])) && number();
        break;
    }
    // The span keeps its quotes or brackets, so its first character tells the type of the value.
    // The token helpers and reusable rely on that.
    if (ok) raw = t_.substr(start, p_ - start);
    return ok;
  }

  template <class F>
  bool object(F&& member, int depth) {
    // The outermost object has depth 0 and each object or array inside adds one, so a value at
    // depth 65 is refused.
    if (depth > MAX_DEPTH) return false;
    ++p_;  // '{'
    ws();
    if (at('}')) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!at('"')) return false;
      size_t b, e;
      if (!string(b, e)) return false;
      ws();
      if (!at(':')) return false;
      ++p_;
      ws();
      std::string_view raw;
      if (!value(raw, depth)) return false;
      // This runs before the rest of the object is checked, so members may already be stored when
      // the scan fails. Callers that keep them must clear them on false.
      member(t_.substr(b, e - b), raw);
      ws();
      // After a comma the loop demands another key, so {"a":1,} is refused.
      if (at(',')) {
        ++p_;
        ws();
        continue;
      }
      if (at('}')) {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool array(int depth) {
    if (depth > MAX_DEPTH) return false;
    ++p_;  // '['
    ws();
    if (at(']')) {
      ++p_;
      return true;
    }
    for (;;) {
      std::string_view raw;
      if (!value(raw, depth)) return false;
      ws();
      if (at(',')) {
        ++p_;
        ws();
        continue;
      }
      if (at(']')) {
        ++p_;
        return true;
      }
      return false;
    }
  }

  std::string_view t_;
  // The cursor only moves forward and stays where a failed read stopped, so each scan starts with
  // a new Scanner.
  size_t p_ = 0;
};

// The first character is enough because the scanner has already accepted the whole token. The
// empty view of a missing member is no number.
bool is_number_token(std::string_view raw) { return !raw.empty() && (raw[0] == '-' || is_digit(raw[0])); }
bool is_string_token(std::string_view raw) { return raw.size() >= 2 && raw[0] == '"'; }
// Judged by spelling, not by value: 30 passes, 30.0 and 3e1 do not.
bool is_integer_token(std::string_view raw) {
  return is_number_token(raw) && raw.find_first_of(".eE") == std::string_view::npos;
}

// A string body without escapes is its own text, but only when it is UTF-8: the scanner passes any byte
// from 0x20 up, and a record copied on with invalid bytes would make index.json unreadable to every
// other JSON reader.
bool plain_text_body(std::string_view body) {
  // ASCII needs no check. At the first byte from 0x80 up the whole body is compared with its
  // repaired copy, and a difference means it was not valid UTF-8.
  for (char c : body)
    if (static_cast<unsigned char>(c) >= 0x80) return utf8_replace_invalid(body) == body;
  return true;
}

}  // namespace

std::optional<std::string> json_unescape(std::string_view body) {
  if (body.find('\\') == std::string_view::npos) {
    if (!plain_text_body(body)) return std::nullopt;
    return std::string(body);
  }
  // A body with escapes is put back between quotes, so that the JSON parser can decode it as a
  // complete document.
  std::string quoted;
  quoted.reserve(body.size() + 2);
  quoted += '"';
  quoted += body;
  quoted += '"';
  auto j = try_parse_json(quoted);
  if (!j || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

void append_json_string(std::string& out, std::string_view s) {
  // Printable ASCII without quotes or backslashes is copied as it stands. The first other
  // character hands the whole string to dump_compact; nothing has been appended by then, so no
  // half token is left in the output.
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') {
      out += dump_compact(Json(std::string(s)));
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

// Keys are copied, but values stay views into `text`, so the caller must keep that buffer alive
// while the record is in use. A key whose escapes cannot be decoded is left out without failing
// the record.
bool FlatRecord::parse(std::string_view text) {
  members_.clear();
  bool ok = Scanner(text).top_object([this](std::string_view key, std::string_view raw) {
    if (key.find('\\') == std::string_view::npos) {
      members_.emplace_back(std::string(key), raw);
    } else if (auto k = json_unescape(key)) {
      members_.emplace_back(std::move(*k), raw);
    }
  });
  if (!ok) members_.clear();
  return ok;
}

std::string_view FlatRecord::raw(std::string_view key) const {
  // The last of duplicate members counts, as for any JSON reader that builds a map.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->first == key) return it->second;
  // Cannot be confused with an empty text, whose token still has its two quotes.
  return {};
}

std::optional<double> FlatRecord::number(std::string_view key) const {
  std::string_view r = raw(key);
  if (!is_number_token(r)) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(r.data(), r.data() + r.size(), v);
  // A token must be read to its end and fit a double; 1e999 is out of range and counts as missing.
  if (ec != std::errc() || end != r.data() + r.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int64_t> FlatRecord::integer(std::string_view key) const {
  std::string_view r = raw(key);
  if (!is_integer_token(r)) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(r.data(), r.data() + r.size(), v);
  // A value outside int64_t, such as 9223372036854775808, gives nothing instead of a clipped
  // number.
  if (ec != std::errc() || end != r.data() + r.size()) return std::nullopt;
  return v;
}

std::optional<bool> FlatRecord::boolean(std::string_view key) const {
  std::string_view r = raw(key);
  if (r == "true") return true;
  if (r == "false") return false;
  return std::nullopt;
}

bool FlatRecord::has_text(std::string_view key) const {
  std::string_view r = raw(key);
  if (!is_string_token(r)) return false;
  // Must agree with text(), since put_text copies the token on the strength of this answer. Only a
  // body with escapes has to be decoded to find out.
  if (r.find('\\') == std::string_view::npos) return plain_text_body(r.substr(1, r.size() - 2));
  return text(key).has_value();
}

std::optional<std::string> FlatRecord::text(std::string_view key) const {
  std::string_view r = raw(key);
  if (!is_string_token(r)) return std::nullopt;
  return json_unescape(r.substr(1, r.size() - 2));
}

namespace {

// The token is copied as written, so 29.970 stays 29.970 and is not reformatted through a double.
// `key` and `fallback` go out unescaped and must already be valid JSON.
void put(std::string& out, const FlatRecord& r, std::string_view key, bool ok, std::string_view fallback) {
  out += '"';
  out += key;
  out += "\":";
  out += ok ? r.raw(key) : fallback;
}
void put_number(std::string& out, const FlatRecord& r, std::string_view key) {
  put(out, r, key, r.number(key).has_value(), "null");
}
void put_integer(std::string& out, const FlatRecord& r, std::string_view key, std::string_view fallback) {
  put(out, r, key, r.integer(key).has_value(), fallback);
}
void put_text(std::string& out, const FlatRecord& r, std::string_view key) {
  put(out, r, key, r.has_text(key), "null");
}
void put_bool(std::string& out, const FlatRecord& r, std::string_view key) {
  put(out, r, key, r.boolean(key).has_value(), "false");
}

}  // namespace

// Every member is written even when the record lacks it, with null, false or 0 in its place, so
// the layout stays the same for all videos.
void append_probe_record(std::string& out, const FlatRecord& r) {
  out += '{';
  put_number(out, r, "dur");
  out += ',';
  put_integer(out, r, "w", "null");
  out += ',';
  put_integer(out, r, "h", "null");
  out += ',';
  put_number(out, r, "fps");
  out += ',';
  put_text(out, r, "vcodec");
  out += ',';
  put_text(out, r, "pix");
  out += ',';
  put_bool(out, r, "audio");
  out += ',';
  put_integer(out, r, "rot", "0");
  out += ',';
  put_bool(out, r, "hdr");
  out += ',';
  put_text(out, r, "creation");
  out += '}';
}

void append_exif_record(std::string& out, const FlatRecord& r) {
  out += '{';
  put_integer(out, r, "orient", "1");
  // Width and height go out only as a pair; a record with just one of them loses it.
  if (r.integer("w") && r.integer("h")) {
    out += ',';
    put_integer(out, r, "w", "null");
    out += ',';
    put_integer(out, r, "h", "null");
  }
  // Unlike the texts of the probe record, these are left out when missing, not written as null.
  for (std::string_view key : {"dto", "offset"}) {
    if (r.has_text(key)) {
      out += ',';
      put_text(out, r, key);
    }
  }
  out += '}';
}

void CacheIndex::load(const std::filesystem::path& path) {
  auto text = read_file(path);
  load_text(text ? std::move(*text) : std::string());
}

void CacheIndex::load_text(std::string text) {
  // The map goes first, because its views point into the text that is about to be replaced.
  entries_.clear();
  decoded_keys_.clear();
  // The text must be in its final place before the scan, since the map keeps views into this
  // buffer.
  text_ = std::move(text);
  if (text_.empty()) return;
  // Only a guess at the number of entries to save rehashing: 1,280,000 bytes reserve room for
  // 10,000.
  entries_.reserve(text_.size() / 128);
  bool ok = Scanner(text_).top_object([this](std::string_view key, std::string_view raw) {
    if (key.find('\\') == std::string_view::npos) {
      entries_.insert_or_assign(key, raw);
    } else if (auto k = json_unescape(key)) {
      // A deque leaves its existing strings in place on push_back. A growing vector would move
      // them, and the map's views of short keys would dangle.
      decoded_keys_.push_back(std::move(*k));
      entries_.insert_or_assign(std::string_view(decoded_keys_.back()), raw);
    }
  });
  // Entries read before the damage are dropped too, so the index is either complete or empty.
  if (!ok) {
    entries_.clear();
    decoded_keys_.clear();
    text_.clear();
  }
}

std::string_view CacheIndex::reusable(std::string_view id, std::string_view sig, std::string_view version,
                                      std::string_view record_member) const {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.empty() || it->second[0] != '{') return {};
  std::string_view sig_raw, v_raw, meta_raw;
  // The result needs no check, because load_text has already validated every entry. The returned
  // record is a view into text_ and lasts until the next load.
  Scanner(it->second).top_object([&](std::string_view key, std::string_view raw) {
    if (key == "sig")
      sig_raw = raw;
    else if (key == "v")
      v_raw = raw;
    else if (key == "meta")
      meta_raw = raw;
  });
  // The signature and version are written without escapes; anything else is no match.
  if (sig_raw.size() != sig.size() + 2 || sig_raw.substr(1, sig.size()) != sig) return {};
  if (v_raw.size() != version.size() + 2 || v_raw.substr(1, version.size()) != version) return {};
  if (meta_raw.empty() || meta_raw[0] != '{') return {};
  std::string_view record;
  Scanner(meta_raw).top_object([&](std::string_view key, std::string_view raw) {
    if (key == record_member) record = raw;
  });
  if (record.empty() || record[0] != '{') return {};
  return record;
}

}  // namespace montra
