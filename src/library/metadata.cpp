/*
 * Turns what ffprobe, a photo's EXIF block and a file name say into plain JSON records and a
 * shooting time. For videos, `probe_video` runs ffprobe through `run_json` and `probe_from_json`
 * reduces the answer; for photos, `read_exif` loads the start of the file and `read_exif_bytes`
 * walks its JPEG segments. `times_for` then picks the date texts out of both records and tries its
 * sources in a fixed order down to the file's mtime. Input that cannot be read mostly shows up as
 * null, missing or default fields, not as an error.
 */
#include "library/metadata.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>

#include "core/regex.h"
#include "core/text.h"

namespace montra {

namespace {

// A rotation in whole degrees, cut toward zero; nothing when unreadable or beyond what a rotation could
// mean.
std::optional<long long> rotation_of(const Json& v) {
  auto d = loose_number(v);
  if (!d || std::fabs(*d) >= 2147483648.0) return std::nullopt;
  return static_cast<long long>(std::trunc(*d));
}

}  // namespace

// A failed run, empty output, broken JSON and JSON that is no object all come back as {}, so
// callers read fields without handling errors. The last argument must be the media path, because
// its file name becomes the run's label.
Json run_json(const std::vector<std::string>& argv, const RunPlace& place) {
  try {
    const std::string label =
        argv.empty() ? std::string() : std::filesystem::path(argv.back()).filename().string();
    FfmpegRunOptions o = run_options(argv, "probe", label, std::chrono::seconds(60), place);
    o.capture_stdout = true;
    const FfmpegRunResult r = run_ffmpeg(o);
    // Only a negative exit code discards the run; with a positive one the output still counts if
    // it parses to an object.
    if (r.exit_code < 0 || trim(r.out).empty()) return Json::object();
    auto j = try_parse_json(r.out);
    if (!j || !j->is_object()) return Json::object();
    return std::move(*j);
  } catch (...) {
    return Json::object();
  }
}

std::string_view upright_filters(std::optional<int> orient) {
  if (!orient) return "";
  // The returned view is the table row's own text. A value without a row gives "", just as a
  // missing orientation does.
  for (const Orientation& o : ORIENTATIONS)
    if (o.orient == *orient) return o.filters;
  return "";
}

// Reads "30000/1001" as about 29.97 and "25" as 25. The result 0 stands for unknown: it covers
// unreadable text, a second slash and a zero denominator such as "0/0".
double parse_rate(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return decimal_text(text).value_or(0.0);
  if (text.find('/', slash + 1) != std::string_view::npos) return 0.0;
  auto n = decimal_text(text.substr(0, slash));
  auto d = decimal_text(text.substr(slash + 1));
  if (!n || !d) return 0.0;
  if (*d == 0) return 0.0;
  double r = *n / *d;
  return std::isfinite(r) ? r : 0.0;
}

// The record with its full set of keys before anything is known. `probe_from_json` starts from it,
// so a probe that failed has the same shape as one that worked.
Json empty_probe() {
  Json r = Json::object();
  r["dur"] = nullptr;
  r["w"] = nullptr;
  r["h"] = nullptr;
  r["fps"] = nullptr;
  r["vcodec"] = nullptr;
  r["pix"] = nullptr;
  r["audio"] = false;
  r["rot"] = 0;
  r["hdr"] = false;
  r["creation"] = nullptr;
  return r;
}

Json probe_from_json(const Json& ff) {
  Json r = empty_probe();
  const Json& streams = get_or_null(ff, "streams");
  const Json& format = get_or_null(ff, "format");

  const Json* video = nullptr;
  bool audio = false;
  // The loop runs on after the picture stream is found, because an audio stream may come later.
  // The first video stream that is no cover art wins.
  for (const Json& s : array_or_empty(streams)) {
    const std::string type = text_of(get_or_null(s, "codec_type"));
    if (type == "audio") audio = true;
    if (type != "video" || video) continue;
    // Cover art is a "video" stream too; it says nothing about the footage.
    const Json& flag = get_or_null(get_or_null(s, "disposition"), "attached_pic");
    const bool cover = flag.is_boolean() ? flag.get<bool>() : number_or(flag, 0) != 0;
    if (!cover) video = &s;
  }
  r["audio"] = audio;
  // Without a picture stream this stands for an empty object, so the duration lookups below need
  // no check of their own.
  const Json& vstream = video ? *video : object_or_empty(Json());

  const Json* dur_src = &get_or_null(format, "duration");
  if (!filled(*dur_src)) dur_src = &get_or_null(vstream, "duration");
  if (filled(*dur_src)) {
    auto d = loose_number(*dur_src);
    // A container whose first timestamp is late (a camera's time of day, an export's timecode) may count
    // its duration from zero, so a 2-second clip starting at 10 h reads 36,002 s. What plays is the
    // duration past that start: the video stream's own duration says so where it is given.
    const auto start = loose_number(get_or_null(format, "start_time"));
    if (d && start && *start > 0 && *d > *start) {
      // With duration 36002, start 36000 and a stream of 2, the rest is 2 and fits the stream
      // better, so 2 is kept. With duration 12, start 10 and a stream of 12, the full value fits
      // better and stays. Without a stream duration the start must be at least as long as the
      // rest: start 0.5 of duration 10 leaves 10 unchanged.
      const double rest = *d - *start;
      const auto stream = loose_number(get_or_null(vstream, "duration"));
      const bool from_zero =
          stream && *stream > 0 ? std::abs(rest - *stream) < std::abs(*d - *stream) : *start >= rest;
      if (from_zero) d = rest;
    }
    // A duration of zero is left as null, the same as an unknown one.
    if (d && *d != 0) r["dur"] = *d;
  }

  r["creation"] = json_or_null(text_or_null(get_or_null(get_or_null(format, "tags"), "creation_time")));

  // A file with sound only leaves here with its duration, creation time and audio flag; size,
  // codec and rate stay null.
  if (!video) return r;

  Json w = json_or_null(integer_or_null<int64_t>(get_or_null(vstream, "width")));
  Json h = json_or_null(integer_or_null<int64_t>(get_or_null(vstream, "height")));
  r["vcodec"] = json_or_null(text_or_null(get_or_null(vstream, "codec_name")));
  r["pix"] = json_or_null(text_or_null(get_or_null(vstream, "pix_fmt")));

  // An avg_frame_rate of "0/0" is ffprobe saying "unknown"; only a missing one defers to r_frame_rate.
  const Json* rate = &get_or_null(vstream, "avg_frame_rate");
  if (!filled(*rate)) rate = &get_or_null(vstream, "r_frame_rate");
  if (rate->is_string()) {
    // Three decimals turn 30000/1001 into 29.97. An unknown rate arrives as 0 and leaves `fps`
    // null.
    double fps = round_half_even(parse_rate(rate->get_ref<const std::string&>()), 3);
    if (fps != 0) r["fps"] = fps;
  }

  long long rot = 0;
  // The "rotate" tag is read first and the stream's side data after it, so a readable side data
  // rotation overrides the tag. With several such entries the last one wins.
  if (auto v = rotation_of(get_or_null(get_or_null(vstream, "tags"), "rotate"))) rot = *v;
  for (const Json& entry : array_or_empty(get_or_null(vstream, "side_data_list"))) {
    const Json& rotation = get_or_null(entry, "rotation");
    if (rotation.is_null()) continue;
    if (auto v = rotation_of(rotation)) rot = *v;
  }
  r["rot"] = rot;
  // The record holds the size as displayed: a 1920x1080 stream with rotation 90 or -90 is stored
  // as 1080x1920. With 180 nothing changes, and the swap needs both values.
  if (rot % 180 != 0 && !w.is_null() && !h.is_null()) std::swap(w, h);
  r["w"] = std::move(w);
  r["h"] = std::move(h);

  // These are ffprobe's names for the HLG and PQ transfer curves.
  const std::string transfer = text_of(get_or_null(*video, "color_transfer"));
  r["hdr"] = transfer == "arib-std-b67" || transfer == "smpte2084";
  return r;
}

// The path goes last because `run_json` takes its label from the last argument.
Json probe_video(const std::filesystem::path& path, const RunPlace& place) {
  return probe_from_json(run_json(
      {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path.string()},
      place));
}

// ---------------------------------------------------------------------------------------------------
// EXIF

namespace {

// Bounds both the read from disk and the parse, so metadata past the first 256 KiB of a photo is
// not seen.
constexpr size_t EXIF_READ_LIMIT = 262144;

// Any read outside the TIFF block ends the TIFF walk; what was found before it stays.
struct OutOfRange {};

// A view of one TIFF block with its byte order. Offsets count from the start of the block, and the
// bytes belong to the caller, who must keep them alive during the walk.
struct Tiff {
  std::string_view d;
  bool le = false;

  uint8_t byte(uint64_t off) const {
    if (off >= d.size()) throw OutOfRange{};
    return static_cast<uint8_t>(d[off]);
  }
  uint16_t u16(uint64_t off) const {
    // The offset is compared first so that the unsigned subtraction cannot wrap; adding 2 to the
    // offset instead could overflow for a huge one.
    if (off > d.size() || d.size() - off < 2) throw OutOfRange{};
    uint16_t a = byte(off), b = byte(off + 1);
    return le ? static_cast<uint16_t>(a | (b << 8)) : static_cast<uint16_t>((a << 8) | b);
  }
  uint32_t u32(uint64_t off) const {
    if (off > d.size() || d.size() - off < 4) throw OutOfRange{};
    uint32_t v = 0;
    // The bytes 01 02 03 04 give 0x04030201 in little-endian order and 0x01020304 otherwise.
    for (int i = 0; i < 4; ++i) {
      uint32_t b = byte(off + static_cast<uint64_t>(i));
      v |= le ? b << (8 * i) : b << (8 * (3 - i));
    }
    return v;
  }
  // A text value: short ones sit in the entry's value field, longer ones at the offset held there.
  std::string text(uint64_t entry) const {
    // An entry is 12 bytes: tag at 0, type at 2, count at 4 and value or offset at 8. A date such
    // as "2024:05:06 07:08:09" counts 20 bytes with its closing NUL, so it is found through the
    // offset.
    uint32_t count = u32(entry + 4);
    uint64_t at = count <= 4 ? entry + 8 : u32(entry + 8);
    if (at > d.size() || d.size() - at < count) throw OutOfRange{};
    std::string out;
    // Copying ends at the first NUL, and bytes outside ASCII are dropped.
    for (uint64_t i = 0; i < count; ++i) {
      auto c = static_cast<unsigned char>(d[at + i]);
      if (c == 0) break;
      if (c < 0x80) out += static_cast<char>(c);
    }
    return out;
  }
};

struct ExifFields {
  std::optional<int> orient;
  std::optional<std::string> dto, offset;
};

// Fills `out` as it goes, so fields found before an OutOfRange is thrown remain with the caller.
// The first directory yields the orientation and the place of the Exif directory, which holds the
// capture date and its UTC offset.
void parse_tiff(std::string_view block, ExifFields& out) {
  Tiff t{block, block.size() >= 2 && block[0] == 'I' && block[1] == 'I'};
  uint64_t ifd0 = t.u32(4);
  uint16_t n0 = t.u16(ifd0);
  std::optional<uint32_t> exif_ifd;
  std::optional<std::string> date_time;
  for (uint32_t i = 0; i < n0; ++i) {
    // A directory opens with a 2-byte count, so entry 2 starts 26 bytes in. The 64-bit arithmetic
    // keeps a large directory offset from wrapping before the bounds check sees it.
    uint64_t e = ifd0 + 2 + 12ull * i;
    uint16_t tag = t.u16(e);
    if (tag == 274)
      out.orient = t.u16(e + 8);
    else if (tag == 34665)
      exif_ifd = t.u32(e + 8);
    else if (tag == 306)
      date_time = t.text(e);
  }
  if (!exif_ifd) return;
  uint16_t n1 = t.u16(*exif_ifd);
  bool has_dto = false;
  for (uint32_t i = 0; i < n1; ++i) {
    uint64_t e = *exif_ifd + 2 + 12ull * i;
    uint16_t tag = t.u16(e);
    if (tag == 36867) {
      out.dto = t.text(e);
      has_dto = true;
    } else if (tag == 36881) {
      out.offset = t.text(e);
    }
  }
  // Tag 306 stands in for the capture date only after the Exif directory was walked to its end
  // without tag 36867. A missing directory or a read outside the block ends the walk before this
  // point.
  if (!has_dto && date_time) out.dto = date_time;
}

uint16_t be16(std::string_view d, size_t at) {
  // Does no bounds check; the caller must make sure that `at + 1` lies inside the data.
  return static_cast<uint16_t>((static_cast<uint8_t>(d[at]) << 8) | static_cast<uint8_t>(d[at + 1]));
}

}  // namespace

// Data that does not begin with the JPEG start marker gives just `orient` 1. Otherwise the header
// segments are walked for an Exif block and the frame size; `w`, `h`, `dto` and `offset` are left
// out of the record when not found.
Json read_exif_bytes(std::string_view d) {
  if (d.size() > EXIF_READ_LIMIT) d = d.substr(0, EXIF_READ_LIMIT);
  ExifFields f;
  std::optional<uint16_t> w, h;
  if (d.size() >= 2 && static_cast<uint8_t>(d[0]) == 0xFF && static_cast<uint8_t>(d[1]) == 0xD8) {
    // The length is spelled out because the header holds two NUL bytes, at which a plain C string
    // would end.
    static constexpr std::string_view EXIF_HEAD("Exif\0\0", 6);
    size_t pos = 2;
    // A segment may claim to reach past the data, so `pos` is compared before the subtraction,
    // which would otherwise wrap.
    while (pos < d.size() && d.size() - pos >= 5) {
      if (static_cast<uint8_t>(d[pos]) != 0xFF) break;
      uint8_t marker = static_cast<uint8_t>(d[pos + 1]);
      size_t len = be16(d, pos + 2);
      if (marker == 0xE1 && d.size() - pos >= 10 && d.substr(pos + 4, 6) == EXIF_HEAD) {
        // The TIFF block ends with its segment (or with what was read of it).
        size_t begin = pos + 10;
        size_t end = std::min(d.size(), pos + 2 + len);
        // A segment too short for its Exif header puts `end` before `begin`; the empty block then
        // makes the first TIFF read throw, which is caught below.
        std::string_view block = end > begin ? d.substr(begin, end - begin) : std::string_view();
        try {
          parse_tiff(block, f);
        } catch (const OutOfRange&) {
        }
      } else if (marker >= 0xC0 && marker <= 0xC2) {
        // In a frame header the height comes before the width, after marker, length and one
        // precision byte. The first frame header found sets the size.
        if (d.size() - pos >= 10 && !w) {
          h = be16(d, pos + 5);
          w = be16(d, pos + 7);
        }
      } else if (marker == 0xDA) {
        // Compressed image data follows the start-of-scan marker, so the walk by segment lengths
        // cannot go on.
        break;
      }
      // The length counts its own two bytes but not the marker's. Even a length of 0 moves on by
      // 2, so the loop ends.
      pos += 2 + len;
    }
  }
  int orient = f.orient.value_or(1);
  // Orientations 5 to 8 include a quarter turn: a 4000x3000 frame with orientation 6 is recorded
  // as 3000x4000. This waits until after the walk because the frame size and the orientation come
  // from different segments.
  if (w && orient >= 5 && orient <= 8) std::swap(w, h);
  Json r = Json::object();
  r["orient"] = orient;
  if (w) {
    r["w"] = *w;
    r["h"] = *h;
  }
  if (f.dto) r["dto"] = *f.dto;
  if (f.offset) r["offset"] = *f.offset;
  return r;
}

Json read_exif(const std::filesystem::path& path) {
  std::string data;
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer, and O_CLOEXEC keeps
  // the descriptor out of child programs. A file that cannot be opened goes on as empty data.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    data.resize(EXIF_READ_LIMIT);
    size_t got = 0;
    while (got < data.size()) {
      // One read may return less than asked, so reading goes on to the limit or the end of the
      // file. An interrupted call is repeated; another error keeps what was read so far.
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    // Cuts off the zero bytes that the first resize added beyond what was read.
    data.resize(got);
  }
  return read_exif_bytes(data);
}

// ---------------------------------------------------------------------------------------------------
// Shooting time

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year.
  y -= m <= 2;
  // The shift by 399 makes the division round down for negative years as well.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4 and `doe` is 135080: 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Expects ASCII digits and no more than fit an int; the callers here pass at most four.
int digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::string local_text(std::string_view y, std::string_view mo, std::string_view d, std::string_view h,
                       std::string_view mi, std::string_view s) {
  std::string t;
  t.reserve(19);
  t.append(y).append("-").append(mo).append("-").append(d);
  t.append("T").append(h).append(":").append(mi).append(":").append(s);
  return t;
}

// Captures are ASCII digits only, so that every captured group converts to a number; the look-arounds
// of the dated-name rule still see any Unicode digit as a digit.
const Regex& re_exif_time() {
  static const Regex r("([0-9]{4}):([0-9]{2}):([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2})");
  return r;
}
const Regex& re_offset() {
  static const Regex r("([+-])([0-9]{2}):([0-9]{2})");
  return r;
}
const Regex& re_pxl() {
  static const Regex r("PXL_([0-9]{8})_([0-9]{6})");
  return r;
}
const Regex& re_dated() {
  // Matches "IMG_20240506_070809.jpg" and also the fourteen digits without a separator, but not a
  // stretch inside a longer run of digits.
  static const Regex r("(?<!\\d)(20[0-9]{6})[_-]?([0-9]{6})(?!\\d)");
  return r;
}
const Regex& re_creation() {
  static const Regex r("([0-9]{4})-([0-9]{2})-([0-9]{2})[T ]([0-9]{2}):([0-9]{2}):([0-9]{2})");
  return r;
}

// 8 date digits and 6 time digits → the instant they name as UTC, when valid.
std::optional<double> compact_utc(std::string_view date, std::string_view time) {
  return utc_seconds(digits(date.substr(0, 4)), digits(date.substr(4, 2)), digits(date.substr(6, 2)),
                     digits(time.substr(0, 2)), digits(time.substr(2, 2)), digits(time.substr(4, 2)));
}

}  // namespace

// Gives nothing for a date or time that does not exist, such as 30 February or second 60. The
// callers rely on this to pass over a bad date. Valid results are whole seconds, small enough for
// a double to hold exactly.
std::optional<double> utc_seconds(int year, int month, int day, int hour, int minute, int second) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return std::nullopt;
  int dim = DAYS[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  if (day > dim || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second);
}

ShootingTime times_for(std::string_view name, std::string_view kind, const Json& exif, const Json& probe,
                       double mtime) {
  (void)kind;  // photos have no probe record and videos no EXIF record; the rules need nothing else
  auto text = [](const Json& rec, std::string_view key) { return text_or_null(get_or_null(rec, key)); };
  return times_for_texts(name, text(exif, "dto"), text(exif, "offset"), text(probe, "creation"), mtime);
}

// Sources are tried in order: EXIF date, "PXL_" name read as UTC, dated name read as local time,
// the container's creation time, then mtime. The last text in each result names the source. An
// EXIF date with a UTC offset gives both an instant and a local time; the other results carry one
// of the two.
ShootingTime times_for_texts(std::string_view name, const std::optional<std::string>& dto,
                             const std::optional<std::string>& offset,
                             const std::optional<std::string>& creation, double mtime) {
  if (dto) {
    if (auto m = re_exif_time().match_at(*dto)) {
      std::string local = local_text(m->str(1), m->str(2), m->str(3), m->str(4), m->str(5), m->str(6));
      std::optional<Regex::Match> om;
      if (offset) om = re_offset().match_at(*offset);
      if (!om) return {std::nullopt, local, "exif"};
      auto as_utc = utc_seconds(digits(m->str(1)), digits(m->str(2)), digits(m->str(3)), digits(m->str(4)),
                                digits(m->str(5)), digits(m->str(6)));
      // A camera date that names no real day cannot become an instant; the next rule decides.
      if (as_utc) {
        // Local time minus offset is UTC: 07:08:09 at +02:00 becomes 05:08:09, and at -05:00 it
        // becomes 12:08:09.
        double shift = digits(om->str(2)) * 3600.0 + digits(om->str(3)) * 60.0;
        return {*as_utc - (om->str(1) == "-" ? -shift : shift), local, "exif"};
      }
    }
  }

  // Both name rules need fourteen ASCII digits, and the first one "PXL_": most names have neither, and a
  // large folder asks for every file's time at each opening.
  const bool enough_digits =
      std::count_if(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) >= 14;
  if (enough_digits && name.find("PXL_") != std::string_view::npos) {
    if (auto m = re_pxl().search(name)) {
      if (auto t = compact_utc(m->str(1), m->str(2))) return {*t, std::nullopt, "name-utc"};
    }
  }

  if (enough_digits) {
    if (auto m = re_dated().search(name)) {
      std::string d = m->str(1), t = m->str(2);
      // Used only to test that the date exists. The instant is dropped because the name does not
      // tell its time zone.
      if (compact_utc(d, t)) {
        return {std::nullopt,
                local_text(d.substr(0, 4), d.substr(4, 2), d.substr(6, 2), t.substr(0, 2), t.substr(2, 2),
                           t.substr(4, 2)),
                "name-local"};
      }
    }
  }

  if (creation) {
    // A creation year of 1970 is treated as no date, which leaves the decision to the file's
    // mtime.
    if (auto m = re_creation().match_at(*creation); m && m->str(1) != "1970") {
      auto t = utc_seconds(digits(m->str(1)), digits(m->str(2)), digits(m->str(3)), digits(m->str(4)),
                           digits(m->str(5)), digits(m->str(6)));
      if (t) return {*t, std::nullopt, "meta-utc"};
    }
  }

  return {mtime, std::nullopt, "mtime"};
}

}  // namespace montra
