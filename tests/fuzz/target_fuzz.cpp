// Request targets as a client may send them: the split into path and query, percent- and form-decoding,
// the path segments the routes see for GET and POST, and the query parameters.

#include <cstdlib>

#include "desk/http_parse.h"
#include "fuzz/fuzz_support.h"
#include "library/utf8_fix.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view target) {
  std::fprintf(stderr, "%s for target \"%.*s\"\n", what, static_cast<int>(target.size()), target.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view target = fuzz::as_text(data, size);

  TargetParts parts = split_target(target);
  // Both parts are views into the target; a view outside it would dangle once the request is gone.
  auto within = [&](std::string_view part) {
    return part.empty() || (part.data() >= target.data() && part.data() + part.size() <= target.data() + size);
  };
  if (!within(parts.path) || !within(parts.query)) fail("split_target points outside the target", target);

  // The decoded text is promised to be UTF-8, invalid bytes replaced: the routes compare it with names.
  for (bool plus : {false, true}) {
    std::string decoded = percent_decode(target, plus);
    if (utf8_replace_invalid(decoded) != decoded) fail("percent_decode leaves invalid UTF-8", target);
  }
  split_path(parts.path, true);
  split_path(parts.path, false);
  parse_query(parts.query);

  for (const RoutePath& route : {route_path_get(target), route_path_raw(target)}) {
    if (route.segments.empty()) fail("a route path without segments", target);
    route.at(0);
    route.at(route.segments.size());
  }
  return 0;
}
