#include "render/filters.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/process.h"
#include "core/regex.h"
#include "core/text.h"
#include "project/views.h"

namespace montra {

namespace {

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(what, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(with);
    pos = at + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string f3(double x) { return fmt_fixed(x, 3); }

double to_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = trim(v.get<std::string>());
    if (!s.empty()) {
      errno = 0;
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // strtod also reads hexadecimal forms; a decimal number is all the page ever sends.
      bool hex = s.find_first_of("xX") != std::string::npos;
      if (end == s.c_str() + s.size() && !hex) return d;
    }
    throw std::runtime_error("could not convert string to float: '" + v.get<std::string>() + "'");
  }
  throw std::runtime_error("float() argument must be a string or a number, not '" +
                           std::string(v.type_name()) + "'");
}

double num_or(const Json& obj, std::string_view key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !truthy(*it)) return fallback;
  double d = to_number(*it);
  return d == 0.0 ? fallback : d;
}

double num_or_null(const Json& obj, std::string_view key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return fallback;
  return to_number(*it);
}

std::string str_or(const Json& obj, std::string_view key, std::string_view fallback) {
  if (!obj.is_object()) return std::string(fallback);
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string() || it->get<std::string>().empty()) return std::string(fallback);
  return it->get<std::string>();
}

RenderSettings read_settings(const Json& spec) {
  RenderSettings s;
  const bool final = str_or(spec, "kind", "") == "final";
  s.kind = final ? "final" : "preview";
  auto whole = [&](std::string_view key, int fallback) {
    return static_cast<int>(std::trunc(num_or(spec, key, fallback)));
  };
  auto even = [](int v) { return v - (((v % 2) + 2) % 2); };  // rounds down, also below zero
  s.width = even(whole("width", final ? 1920 : 1280));
  s.height = even(whole("height", final ? 1080 : 720));
  s.fps = whole("fps", 30);
  s.fit = str_or(spec, "fit", "blur");
  s.quality = str_or(spec, "quality", final ? "standard" : "draft");
  s.h265 = final && str_or(spec, "codec", "") == "h265";
  s.abr = whole("abr", final ? 192 : 128);
  return s;
}

std::vector<Json> read_items(const Json& spec) {
  std::vector<Json> out;
  if (!spec.is_object()) return out;
  auto it = spec.find("items");
  if (it == spec.end() || !it->is_array()) return out;
  for (const Json& item : *it)
    if (truthy(item)) out.push_back(item);
  return out;
}

const std::map<std::string, std::string, std::less<>>& XFADE() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"dissolve", "fade"}, {"black", "fadeblack"}, {"white", "fadewhite"},
      {"wipe", "wipeleft"}, {"slide", "slideleft"}, {"zoom", "zoomin"}};
  return table;
}

const std::map<std::string, std::string, std::less<>>& EASE_IN() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"linear", "({q})"},
      {"sine", "(1-cos(({q})*PI/2))"},
      {"quad", "pow({q},2)"},
      {"cubic", "pow({q},3)"},
      {"expo", "if(lte({q},0),0,pow(2,10*({q})-10))"},
      {"back", "(2.70158*pow({q},3)-1.70158*pow({q},2))"}};
  return table;
}

const std::map<int, std::string>& ROT() {
  static const std::map<int, std::string> table{{2, "hflip"},       {3, "hflip,vflip"}, {4, "vflip"},
                                                {5, "transpose=0"}, {6, "transpose=1"}, {7, "transpose=3"},
                                                {8, "transpose=2"}};
  return table;
}

std::optional<std::string> env_expr(const Json& points) {
  if (!points.is_array() || points.empty()) return std::nullopt;
  std::vector<std::pair<double, double>> pts;
  try {
    for (const Json& p : points) {
      if (!p.is_array() || p.size() != 2) return std::nullopt;
      double t = to_number(p[0]);
      double v = std::max(0.0, to_number(p[1]));
      if (!std::isfinite(t) || !std::isfinite(v)) return std::nullopt;
      pts.emplace_back(t, v);
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::sort(pts.begin(), pts.end());
  if (std::all_of(pts.begin(), pts.end(), [](const auto& p) { return std::abs(p.second - 1.0) <= 0.001; }))
    return std::nullopt;
  std::string rest = f3(pts.back().second);
  for (size_t i = pts.size() - 1; i-- > 0;) {
    auto [ta, va] = pts[i];
    auto [tb, vb] = pts[i + 1];
    double span = std::max(0.001, tb - ta);
    rest = "if(lt(t," + f3(tb) + ")," + f3(va) + "+(" + f3(vb - va) + ")*(t-" + f3(ta) + ")/" + f3(span) + "," +
           rest + ")";
  }
  return "if(lt(t," + f3(pts.front().first) + ")," + f3(pts.front().second) + "," + rest + ")";
}

std::string ease_expr(std::string_view key, std::string_view q) {
  static const Regex pattern("^(inOut|in|out)(\\w+)$");
  std::string mode = "in";
  std::string family = "linear";
  if (auto m = pattern.search(key)) {
    std::string fam = to_lower(m->str(2));
    if (EASE_IN().count(fam)) {
      mode = m->str(1);
      family = fam;
    }
  }
  const std::string& form = EASE_IN().find(family)->second;
  auto f = [&](std::string_view x) { return replace_all(form, "{q}", x); };
  const std::string qs(q);
  if (family == "linear" || mode == "in") return f(qs);
  if (mode == "out") return "(1-" + f("(1-(" + qs + "))") + ")";
  return "if(lt(" + qs + ",0.5)," + f("(2*(" + qs + "))") + "/2,1-" + f("(2-2*(" + qs + "))") + "/2)";
}

std::string xfade_args(const Json& tr) {
  const std::string type = str_or(tr, "type", "");
  auto it = XFADE().find(type);
  if (it == XFADE().end()) throw std::invalid_argument("no xfade transition for type '" + type + "'");
  const std::string ease = str_or(tr, "ease", "linear");
  if (ease == "linear" || type == "slide" || type == "zoom") return "transition=" + it->second;
  const std::string q = "(1-P)";
  const std::string e = ease_expr(ease, q);
  if (type == "dissolve") return "transition=custom:expr='A*(1-" + e + ")+B*" + e + "'";
  if (type == "black" || type == "white") {
    const std::string k = type == "black" ? "if(eq(PLANE,0),16,128)" : "if(eq(PLANE,0),235,128)";
    const std::string e1 = ease_expr(ease, "(2*" + q + ")");
    const std::string e2 = ease_expr(ease, "(2*" + q + "-1)");
    return "transition=custom:expr='if(lt(" + q + ",0.5),A+(" + k + "-A)*" + e1 + "," + k + "+(B-" + k + ")*" +
           e2 + ")'";
  }
  if (type == "wipe") return "transition=custom:expr='if(lt(X,W*" + e + "),B,A)'";
  return "transition=" + it->second;
}

int parse_ffmpeg_major(std::string_view version_output) {
  static const Regex pattern("ffmpeg version n?(\\d+)\\.");
  if (auto m = pattern.search(version_output)) {
    const std::string digits = m->str(1);
    if (digits.size() <= 6) return std::stoi(digits);
  }
  return 6;
}

int ffmpeg_major() {
  static std::once_flag once;
  static int major = 6;
  std::call_once(once, [] {
    ProcessOptions o;
    o.argv = {"ffmpeg", "-version"};
    o.timeout = std::chrono::seconds(20);
    ProcessResult r = run_process(o);
    if (r.ok()) major = parse_ffmpeg_major(r.out);
  });
  return major;
}

std::vector<std::string> graph_file_args(const std::string& name, int major) {
  if (major >= 7) return {"-/filter_complex", name};
  return {"-filter_complex_script", name};
}

std::vector<std::string> graph_file_args(const std::string& name) { return graph_file_args(name, ffmpeg_major()); }

bool has_audio_stream(const std::filesystem::path& path) {
  ProcessOptions o;
  o.argv = {"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0",
            path.string()};
  o.timeout = std::chrono::seconds(20);
  o.stderr_mode = ProcessOptions::Out::Discard;
  ProcessResult r = run_process(o);
  return r.ok() && !trim(r.out).empty();
}

}  // namespace montra
