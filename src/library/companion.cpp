/*
 * Decides whether a camera's small companion file can stand in for a clip. companion_fit pairs the
 * two by name, probe_companion runs ffprobe over the opening part of the companion, and
 * companion_from_json reduces the report to a CompanionProbe with codec, size, duration and key
 * frame spacing. judge_companion turns that probe and the clip's own duration into a verdict with
 * a reason. Values that could not be read stay empty or 0, and the verdict depends on telling them
 * apart.
 */
#include "library/companion.h"

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "library/media_types.h"
#include "library/metadata.h"

namespace montra {

namespace {

// Cuts at the last dot only: "a.b.mp4" gives "a.b", and a name that is just an extension gives an
// empty stem.
std::string_view stem_of(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A count ffprobe wrote as a number or as a text; 0 for anything else and anything no count could be.
int64_t whole_in(const Json& v) {
  auto d = loose_number(v);
  // The range is tested before the cast, since converting a double too large for int64_t is
  // undefined. A fraction is cut off: 2.9 gives 2.
  if (!d || *d < 0 || *d > 1e9) return 0;
  return static_cast<int64_t>(*d);
}

}  // namespace

bool is_companion_name(std::string_view name) {
  const std::string ext = lower_extension(name);
  return std::find(std::begin(COMPANION_EXTS), std::end(COMPANION_EXTS), ext) != std::end(COMPANION_EXTS);
}

// A higher result is a closer match: 2 for equal stems, 1 for a GoPro pair, 0 for no match. The
// stems GX010042 and GL010042 give 1, because the prefixes are gx and gl and both end in 010042.
int companion_fit(std::string_view clip_name, std::string_view companion_name) {
  if (!is_companion_name(companion_name)) return 0;
  const std::string_view clip = stem_of(clip_name), lrv = stem_of(companion_name);
  if (clip.empty() || media_kind_of(clip_name, FOOTAGE) != MediaKind::Video) return 0;
  if (clip == lrv) return 2;
  // GoPro: "G" + the encoding letter (H for H.264, X for HEVC; L for the low-resolution copy) + two
  // digits of the chapter + four of the file number.
  if (clip.size() != 8 || lrv.size() != 8) return 0;
  // Only the two letters are compared without regard to case; the equal-stem test above is exact.
  const std::string a = to_lower_ascii(clip.substr(0, 2)), b = to_lower_ascii(lrv.substr(0, 2));
  if ((a != "gh" && a != "gx") || b != "gl") return 0;
  if (!all_digits(clip.substr(2)) || clip.substr(2) != lrv.substr(2)) return 0;
  return 1;
}

CompanionProbe companion_from_json(const Json& ff) {
  CompanionProbe p;
  const Json& streams = array_or_empty(get_or_null(ff, "streams"));
  std::optional<int64_t> video_index;
  const Json* video = nullptr;
  for (const Json& s : streams) {
    if (!s.is_object()) continue;
    const std::string type = text_of(get_or_null(s, "codec_type"));
    // The first video and the first audio stream count; later ones are ignored.
    if (type == "video" && !video) {
      video = &s;
      if (auto i = loose_number(get_or_null(s, "index"))) video_index = static_cast<int64_t>(*i);
    } else if (type == "audio" && !p.audio) {
      p.audio = true;
      p.acodec = text_of(get_or_null(s, "codec_name"));
      p.channels = whole_in(get_or_null(s, "channels"));
    }
  }
  const Json& format = object_or_empty(get_or_null(ff, "format"));
  std::optional<double> dur = loose_number(get_or_null(format, "duration"));
  // The container's duration comes first, the stream's own is the substitute. Zero or negative
  // durations leave p.dur empty, which judge_companion treats as unknown.
  if (!dur && video) dur = loose_number(get_or_null(*video, "duration"));
  if (dur && *dur > 0) p.dur = dur;
  // Without a picture vcodec stays empty, and judge_companion ignores the file on that sign.
  if (!video) return p;

  p.vcodec = text_of(get_or_null(*video, "codec_name"));
  p.pix = text_of(get_or_null(*video, "pix_fmt"));
  p.w = whole_in(get_or_null(*video, "width"));
  p.h = whole_in(get_or_null(*video, "height"));
  p.has_b_frames = whole_in(get_or_null(*video, "has_b_frames"));

  // Key frames of the video stream in the order read; packets of other streams are passed over.
  std::optional<double> first, last, last_key;
  double gap = 0;
  for (const Json& pk : array_or_empty(get_or_null(ff, "packets"))) {
    if (!pk.is_object()) continue;
    // When the stream reported no index, packets cannot be told apart and all of them are counted.
    if (video_index) {
      auto i = loose_number(get_or_null(pk, "stream_index"));
      if (!i || static_cast<int64_t>(*i) != *video_index) continue;
    }
    auto t = loose_number(get_or_null(pk, "pts_time"));
    if (!t) t = loose_number(get_or_null(pk, "dts_time"));
    // Times no file of a camera has would only turn the distances into nonsense.
    if (!t || std::abs(*t) > 1e7) continue;
    first = first ? std::min(*first, *t) : *t;
    last = last ? std::max(*last, *t) : *t;
    const std::string flags = text_of(get_or_null(pk, "flags"));
    if (!flags.empty() && flags[0] == 'K') {
      // The gap is the longest stretch without a key frame. With frames from 0 to 5 s and key
      // frames at 0.5, 1.5 and 4 s, the distances are 0.5, 1 and 2.5, the tail adds 1, and the
      // result is 2.5.
      if (last_key) gap = std::max(gap, *t - *last_key);
      else gap = std::max(gap, *t - *first);  // frames before the first key frame cannot be reached
      last_key = t;
    }
  }
  // The tail after the last key frame counts as well; otherwise a file with a single key frame at
  // its start would show a gap of 0.
  if (last_key) p.max_key_gap = std::max(gap, *last - *last_key);
  if (first) p.read_span = *last - *first;
  return p;
}

// The interval "%+20.0" makes ffprobe read 20 seconds from the start. The entries listed must
// cover each field companion_from_json reads. The "file:" prefix keeps a name with a colon from
// being taken for a protocol.
std::vector<std::string> companion_probe_command(const std::filesystem::path& file, double seconds) {
  return {"ffprobe",
          "-v",
          "error",
          "-print_format",
          "json",
          "-show_entries",
          "format=duration:stream=index,codec_type,codec_name,pix_fmt,width,height,has_b_frames,"
          "channels,duration:packet=stream_index,pts_time,dts_time,flags",
          "-read_intervals",
          "%+" + fmt_fixed(seconds, 1),
          "file:" + std::filesystem::absolute(file).string()};
}

CompanionProbe probe_companion(const std::filesystem::path& file, const RunPlace& place) {
  return companion_from_json(run_json(companion_probe_command(file, COMPANION_READ_SECONDS), place));
}

// An unknown channel count is 0 and therefore does not fit.
bool companion_audio_fits(const CompanionProbe& probe) {
  return probe.audio && probe.acodec == "aac" && probe.channels >= 1 && probe.channels <= 2;
}

// The order of the tests matters: first those that rule the file out, then those that allow it
// only as Input, and Proxy when none applies. The first test that fails supplies the reason.
CompanionVerdict judge_companion(const CompanionProbe& p, std::optional<double> original_dur) {
  if (p.vcodec.empty()) return {CompanionUse::Ignore, "no picture in it"};
  if (!p.dur) return {CompanionUse::Ignore, "its duration is unknown"};
  if (!original_dur || *original_dur <= 0) return {CompanionUse::Ignore, "the clip's duration is unknown"};
  if (std::abs(*p.dur - *original_dur) > COMPANION_DUR_TOLERANCE)
    return {CompanionUse::Ignore,
            "it lasts " + fmt_fixed(*p.dur, 2) + " s, the clip " + fmt_fixed(*original_dur, 2) + " s"};
  if (p.vcodec != "h264") return {CompanionUse::Input, "coded as " + p.vcodec};
  if (p.pix != "yuv420p" && p.pix != "yuvj420p") return {CompanionUse::Input, "pixels in " + p.pix};
  // The longer side is measured, so an upright 1080×1920 picture passes like a 1920×1080 one.
  if (std::max(p.w, p.h) > 1920) return {CompanionUse::Input, "larger than 1920"};
  if (p.has_b_frames > 0) return {CompanionUse::Input, "frames out of order (B-frames)"};
  // Must come before the comparison below, which reads the value.
  if (!p.max_key_gap) return {CompanionUse::Input, "no key frame found"};
  // A little slack for time stamps that do not fall on the exact second.
  if (*p.max_key_gap > COMPANION_MAX_KEY_GAP + 0.01)
    return {CompanionUse::Input, "key frames " + fmt_fixed(*p.max_key_gap, 2) + " s apart"};
  return {CompanionUse::Proxy, ""};
}

}  // namespace montra
