#include "project/cut_findings.h"

#include <stdexcept>

#include "core/text.h"

namespace montra {

namespace {

// The text with every "{name}" replaced by its value; the values go in as they are, so a "{" in a
// clip's name or a caption is never read as a placeholder.
std::string fill(std::string_view text, std::initializer_list<TextValue> values) {
  std::string out;
  size_t from = 0;
  while (from < text.size()) {
    const size_t open = text.find('{', from);
    const size_t close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) break;
    out += text.substr(from, open - from);
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const TextValue* value = nullptr;
    for (const TextValue& v : values)
      if (v.first == name) value = &v;
    if (!value) throw std::logic_error("no value for {" + std::string(name) + "} in a cut finding");
    out += value->second;
    from = close + 1;
  }
  out += text.substr(std::min(from, text.size()));
  return out;
}

}  // namespace

std::string_view severity_name(Severity s) {
  switch (s) {
    case Severity::Error:
      return "error";
    case Severity::Warn:
      return "warn";
    case Severity::Info:
      return "info";
  }
  return "";
}

std::string finding_text(CutFinding f, std::initializer_list<TextValue> values) {
  const CutFindingRow& row = cut_finding(f);
  return tl(fill(row.ru, values), fill(row.en, values));
}

std::vector<std::string_view> placeholders(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    const size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    out.push_back(text.substr(open + 1, close - open - 1));
  }
  return out;
}

}  // namespace montra
