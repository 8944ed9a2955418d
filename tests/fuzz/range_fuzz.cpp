// Range headers of media requests against files of several sizes. What is sent must lie inside the file,
// so an answer that points outside it is a finding even without a crash.

#include <cstdlib>
#include <optional>

#include "desk/http_parse.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view header = fuzz::as_text(data, size);
  for (uint64_t file_size : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, uint64_t{1} << 40, UINT64_MAX}) {
    ByteRange r = parse_range(header, file_size);
    bool inside = r.start <= file_size && r.length <= file_size - r.start;
    bool known_status = r.status == 200 || r.status == 206 || r.status == 416;
    if (!inside || !known_status || (r.status == 416 && r.length != 0)) {
      std::fprintf(stderr, "Range \"%.*s\" of %llu bytes: status %d, start %llu, length %llu\n",
                   static_cast<int>(header.size()), header.data(), static_cast<unsigned long long>(file_size),
                   r.status, static_cast<unsigned long long>(r.start), static_cast<unsigned long long>(r.length));
      std::abort();
    }
  }
  parse_range(std::nullopt, 10);
  return 0;
}
