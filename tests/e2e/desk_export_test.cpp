// The storyboard for other editors through the desk: POST /api/export/timeline writes an MLT project
// and an EDL into the export folder, and the MLT project, rendered by melt as an editor would, plays the
// film the built-in renderer plans: its length, its cut points and its dissolve.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "e2e/desk_process.h"

namespace montra::test {
namespace {

struct Rgb {
  int r, g, b;
};

// The mean colour of each listed frame of a film, in order.
std::vector<Rgb> frame_colours(const fs::path& film, const std::vector<int>& frames) {
  std::string select;
  for (int f : frames)
    select += (select.empty() ? "" : "+") + std::string("eq(n\\,") + std::to_string(f) + ")";
  ProcessOptions o;
  o.argv = {"ffmpeg",    "-nostdin",    "-v",    "error",
            "-i",        film.string(), "-vf",   "select=" + select + ",scale=1:1:flags=area",
            "-fps_mode", "passthrough", "-f",    "rawvideo",
            "-pix_fmt",  "rgb24",       "pipe:1"};
  o.timeout = std::chrono::minutes(2);
  const ProcessResult r = run_process(o);
  if (!r.ok() || r.out.size() != 3 * frames.size())
    throw std::runtime_error("cannot read frames of " + film.string() + ": " + r.err);
  std::vector<Rgb> out;
  for (size_t i = 0; i < frames.size(); ++i) {
    auto at = [&](size_t k) { return static_cast<int>(static_cast<unsigned char>(r.out[3 * i + k])); };
    out.push_back({at(0), at(1), at(2)});
  }
  return out;
}

// The picture stream's frame count and length and whether there is a sound stream.
struct Probe {
  long frames = 0;
  double seconds = 0;
  bool sound = false;
};
Probe probe(const fs::path& film) {
  ProcessOptions o;
  o.argv = {"ffprobe",       "-v",
            "error",         "-count_frames",
            "-show_entries", "stream=codec_type,nb_read_frames,duration",
            "-of",           "json",
            film.string()};
  o.timeout = std::chrono::minutes(2);
  const ProcessResult r = run_process(o);
  if (!r.ok()) throw std::runtime_error("ffprobe failed on " + film.string() + ": " + r.err);
  Probe p;
  const Json doc = parse_json(r.out);
  for (const Json& s : doc["streams"]) {
    if (s["codec_type"] == "audio") p.sound = true;
    if (s["codec_type"] != "video") continue;
    p.frames = std::atol(s.value("nb_read_frames", "0").c_str());
    p.seconds = std::atof(s.value("duration", "0").c_str());
  }
  return p;
}

class DeskExport : public DeskTest {
 protected:
  HttpResponse post(const std::string& body, const std::string& lang = "en") {
    return http_request(port, "POST", "/api/export/timeline",
                        {{"Content-Type", "application/json"}, {"X-Lang", lang}}, body);
  }
};

TEST_F(DeskExport, TheMltProjectPlaysTheStoryboardAsPlanned) {
  // Three clips of one colour each, with a tone of their own.
  for (auto [name, colour, tone] : {std::tuple{"a.mp4", "red", "330"}, std::tuple{"b.mp4", "lime", "440"},
                                    std::tuple{"c.mp4", "blue", "550"}}) {
    ffmpeg({"-f", "lavfi", "-i", std::string("color=c=") + colour + ":size=320x180:rate=30:duration=3", "-f",
            "lavfi", "-i", std::string("sine=frequency=") + tone + ":sample_rate=48000:duration=3", "-c:v",
            "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
            (trip / name).string()});
  }
  // Music from beside the project, shorter than the film: brought in and looped as the render would.
  ffmpeg(
      {"-f", "lavfi", "-i", "sine=frequency=220:sample_rate=48000:duration=2", (tmp / "song.wav").string()});
  open();

  // a for 3 s; a half-second dissolve into b at double speed (3 s of it in 1.5 s); a cut to 2 s of c.
  // The film: a over 0–2.5 s, the dissolve 2.5–3 s, b to 4 s, c to 6 s; at 30 fps frames 75, 90, 120, 180.
  const auto r = post(R"({"kind":"final","width":320,"height":180,"fps":"30","items":[
      {"src":{"clip":"a.mp4"},"kind":"video","in":0,"out":3},
      {"src":{"clip":"b.mp4"},"kind":"video","in":0,"out":3,"speed":2,"tr":{"type":"dissolve","dur":0.5}},
      {"src":{"clip":"c.mp4"},"kind":"video","in":"0.5","out":2.5,"tr":{"type":"cut"}}],
    "music":{"path":")" +
                      (tmp / "song.wav").string() + R"("}})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json answer = parse_json(r.body);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["dur"], 6.0);
  const fs::path work = trip / "_montra";
  EXPECT_EQ(answer["dir"], (work / "export").string());
  const std::string mlt = answer["mlt"].get<std::string>(), edl = answer["edl"].get<std::string>();
  EXPECT_TRUE(mlt.starts_with("export/trip-") && mlt.ends_with(".mlt")) << mlt;
  EXPECT_EQ(edl, mlt.substr(0, mlt.size() - 4) + ".edl");

  // The EDL names the original files, the dissolve in frames and the speed.
  const std::string list = read_file_or_throw(work / edl);
  EXPECT_NE(list.find("* SOURCE FILE: " + (trip / "a.mp4").string() + "\n"), std::string::npos) << list;
  EXPECT_NE(list.find("002  B        B     D    015 00:00:00:00 00:00:01:15 00:00:02:15 00:00:04:00\n"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("M2   B              060.0"), std::string::npos) << list;

  const std::string project = read_file_or_throw(work / mlt);
  EXPECT_NE(
      project.find("<property name=\"resource\">" + (work / "audio" / "song.wav").string() + "</property>"),
      std::string::npos)
      << project;
  EXPECT_NE(project.find("<entry producer=\"sound1\" in=\"0\" out=\"59\"/>"), std::string::npos) << project;

  const fs::path film = tmp / "melt.mp4";
  ProcessOptions o;
  o.argv = {
      "melt",           "-quiet",           (work / mlt).string(), "-consumer",   "avformat:" + film.string(),
      "vcodec=libx264", "preset=ultrafast", "acodec=aac",          "real_time=-1"};
  o.timeout = std::chrono::minutes(5);
  const ProcessResult rendered = run_process(o);
  ASSERT_TRUE(rendered.ok()) << rendered.error << rendered.err;

  // Within a frame of the planned length for each of the two joins.
  const Probe p = probe(film);
  EXPECT_NEAR(p.frames, 180, 2);
  EXPECT_NEAR(p.seconds, 6.0, 2.0 / 30);
  EXPECT_TRUE(p.sound);

  const std::vector<int> frames = {2, 73, 82, 92, 118, 122, 177};
  const std::vector<Rgb> c = frame_colours(film, frames);
  auto red = [](Rgb x) { return x.r > 180 && x.g < 60 && x.b < 60; };
  auto green = [](Rgb x) { return x.g > 180 && x.r < 60 && x.b < 60; };
  auto blue = [](Rgb x) { return x.b > 180 && x.r < 60 && x.g < 60; };
  auto mixed = [](Rgb x) { return x.r > 60 && x.g > 60 && x.b < 60; };
  auto show = [&](size_t i) {
    return "frame " + std::to_string(frames[i]) + ": " + std::to_string(c[i].r) + "," +
           std::to_string(c[i].g) + "," + std::to_string(c[i].b);
  };
  EXPECT_TRUE(red(c[0])) << show(0);
  EXPECT_TRUE(red(c[1])) << show(1);    // before the dissolve
  EXPECT_TRUE(mixed(c[2])) << show(2);  // in the middle of it
  EXPECT_TRUE(green(c[3])) << show(3);  // after it
  EXPECT_TRUE(green(c[4])) << show(4);  // before the cut
  EXPECT_TRUE(blue(c[5])) << show(5);   // after it
  EXPECT_TRUE(blue(c[6])) << show(6);
}

TEST_F(DeskExport, RequestsWithoutATimelineAreRefused) {
  open();
  const struct {
    const char* body;
    const char* lang;
    const char* error;
    const char* code;
    Json args;
  } cases[] = {
      // The page words the code in its own language; the English words are the same for every page.
      {R"({"items":[]})", "en", "The storyboard is empty", "render_export_empty", Json::object()},
      {R"({"items":[]})", "ru", "The storyboard is empty", "render_export_empty", Json::object()},
      {R"({"items":[{"src":{"clip":"gone.mp4"},"kind":"video","in":0,"out":1}]})", "en",
       "No file for piece 1", "render_export_no_file", Json{{"n", 1}}},
      {R"({"items":[{"src":{"clip":"gone.mp4"},"kind":"video","in":0,"out":1}]})", "ru",
       "No file for piece 1", "render_export_no_file", Json{{"n", 1}}},
      {R"({"items":[{"src":{"clip":"gone.mp4"},"kind":"video","out":1}]})", "en",
       "Piece 1: \"in\" is missing", "render_export_piece",
       Json{{"n", 1},
            {"detail", "\"in\" is missing"},
            {"detail_code", "request_field"},
            {"detail_args", {{"field", "in"}, {"problem", "missing"}}}}},
      {R"([{"items":[]}])", "en", "The export request must be a JSON object", "render_export_not_object",
       Json::object()},
      {R"("items")", "en", "The export request must be a JSON object", "render_export_not_object", Json::object()},
      {R"({"items":[],"music":{"path":"/no/such/song.mp3"}})", "en", "No music file: /no/such/song.mp3",
       "render_no_music", Json{{"path", "/no/such/song.mp3"}}},
  };
  for (const auto& c : cases) {
    const auto r = post(c.body, c.lang);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(parse_json(r.body), Json({{"error", c.error}, {"code", c.code}, {"args", c.args}})) << c.body;
  }
  EXPECT_FALSE(fs::exists(trip / "_montra" / "export"));
}

}  // namespace
}  // namespace montra::test
