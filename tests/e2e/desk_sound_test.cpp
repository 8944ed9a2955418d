// Sound and assets through the desk: bringing a file in by path or by upload, its description and
// waveform, assets' descriptions, and music the user picked from outside the project reaching the film.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "e2e/desk_process.h"

namespace montra::test {
namespace {

class DeskSound : public DeskTest {
 protected:
  fs::path work = trip / "_montra";

  void SetUp() override {
    // A clip without sound, so that anything heard in the film comes from the music.
    ffmpeg({"-f", "lavfi", "-i", "color=c=green:size=320x180:rate=30:duration=2", "-c:v", "libx264",
            "-preset", "ultrafast", "-pix_fmt", "yuv420p", (trip / "quiet.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180", "-frames:v", "1", (trip / "map.png").string()});
    tone(tmp / "song.mp3", 3);
    open();
  }

  void tone(const fs::path& out, int seconds) {
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100:duration=" + std::to_string(seconds),
            "-c:a", "libmp3lame", out.string()});
  }
  HttpResponse post(const std::string& target, const std::string& body) {
    return http_request(port, "POST", target, {{"Content-Type", "application/json"}}, body);
  }
  std::pair<int, Json> get(const std::string& target) {
    auto r = http_request(port, "GET", target);
    return {r.status, Json::parse(r.body)};
  }
};

TEST_F(DeskSound, FilesComeInByPathOrUploadAndAreDescribed) {
  const std::string song = (tmp / "song.mp3").string();
  const std::string bytes = read_file_or_throw(tmp / "song.mp3");

  // By path: an outside file is copied into audio/, once; the source stays.
  auto imported = post("/api/audio/import", Json{{"path", song}}.dump());
  ASSERT_EQ(imported.status, 200) << imported.body;
  Json first = Json::parse(imported.body);
  EXPECT_EQ(first["path"], "audio/song.mp3");
  EXPECT_EQ(first["name"], "song.mp3");
  EXPECT_NEAR(first["dur"].get<double>(), 3.0, 0.1);
  EXPECT_EQ(Json::parse(post("/api/audio/import", Json{{"path", song}}.dump()).body)["path"],
            "audio/song.mp3");
  EXPECT_TRUE(fs::exists(tmp / "song.mp3"));

  // Uploads never replace a file: the same name gets the next number, no name means audio.mp3.
  struct Upload {
    std::string target;
    std::string path;
  };
  for (const Upload& u :
       {Upload{"/api/audio/upload?name=song.mp3", "audio/song (2).mp3"},
        Upload{"/api/audio/upload", "audio/audio.mp3"}, Upload{"/api/audio/upload", "audio/audio (2).mp3"},
        Upload{"/api/audio/upload?name=%D0%9F%D0%B5%D1%81%D0%BD%D1%8F%3F.mp3", "audio/Песня_.mp3"}}) {
    auto r = http_request(port, "POST", u.target, {{"Content-Type", "audio/mpeg"}}, bytes);
    ASSERT_EQ(r.status, 200) << u.target << " " << r.body;
    EXPECT_EQ(Json::parse(r.body)["path"], u.path) << u.target;
    EXPECT_EQ(read_file_or_throw(work / u.path), bytes) << u.path;
  }

  // Failures, each with its reason and nothing stored.
  struct Refused {
    std::string target, body, error;
  };
  for (const Refused& r :
       {Refused{"/api/audio/import", R"({"path":"/no/such.mp3"})", "No file: /no/such.mp3"},
        Refused{"/api/audio/import", "{}", "No file given"},
        Refused{"/api/audio/upload?name=notes.txt", "hello",
                "Not an audio file (mp3, m4a, wav, flac, ogg) or a video"},
        Refused{"/api/audio/upload?name=noise.mp3", "not sound at all",
                "ffmpeg could not read audio from the file"}}) {
    auto a = http_request(port, "POST", r.target, {{"Content-Type", "application/json"}}, r.body);
    EXPECT_EQ(a.status, 400) << r.target << " " << a.body;
    EXPECT_EQ(Json::parse(a.body)["error"], r.error) << r.target;
  }
  EXPECT_FALSE(fs::exists(work / "audio" / "notes.txt"));
  // The query is only for the upload: anywhere else the POST path does not match.
  EXPECT_EQ(post("/api/audio/import?path=x", "{}").status, 404);

  // Description and waveform of what is in the project; outside or missing files are not there.
  auto [info_status, info] = get("/api/audio_info?p=audio/song.mp3");
  ASSERT_EQ(info_status, 200);
  EXPECT_EQ(info["path"], "audio/song.mp3");
  EXPECT_EQ(info["name"], "song.mp3");
  EXPECT_NEAR(info["dur"].get<double>(), 3.0, 0.1);
  auto [peaks_status, peaks] = get("/api/audio_peaks?p=audio/song.mp3");
  ASSERT_EQ(peaks_status, 200) << peaks.dump();
  EXPECT_EQ(peaks["rate"], 10);
  ASSERT_GE(peaks["peaks"].size(), 29u);
  EXPECT_DOUBLE_EQ(peaks["peaks"][10].get<double>(), 1.0);  // a steady tone peaks evenly
  // A file of a sound type that ffmpeg cannot decode: the measurement's own error.
  atomic_write(work / "audio" / "broken.wav", "RIFF....");
  auto [bad_status, bad] = get("/api/audio_peaks?p=audio/broken.wav");
  EXPECT_EQ(bad_status, 500);
  EXPECT_FALSE(bad.value("error", "").empty());
  for (const std::string& target : std::vector<std::string>{
           "/api/audio_info?p=" + song, "/api/audio_info?p=audio/none.mp3", "/api/audio_peaks?p=" + song,
           "/api/asset_info?path=../song.mp3", "/api/asset_info"}) {
    auto [status, body] = get(target);
    EXPECT_EQ(status, 404) << target;
    EXPECT_EQ(body["error"], "no file") << target;
  }

  auto [still_status, still] = get("/api/asset_info?path=map.png");
  ASSERT_EQ(still_status, 200);
  EXPECT_EQ(still["kind"], "image");
  EXPECT_EQ(still["name"], "map.png");
  auto [video_status, video] = get("/api/asset_info?p=quiet.mp4");
  ASSERT_EQ(video_status, 200);
  EXPECT_EQ(video["kind"], "video");
  EXPECT_EQ(video["w"], 320);
  EXPECT_NEAR(video["dur"].get<double>(), 2.0, 0.1);
}

TEST_F(DeskSound, MusicFromBesideTheProjectIsBroughtInAndHeardInTheFilm) {
  fs::copy_file(tmp / "song.mp3", trip.parent_path() / "walk.mp3", fs::copy_options::overwrite_existing);
  auto [music_status, music] = get("/api/music");
  ASSERT_EQ(music_status, 200);
  ASSERT_NE(music.dump().find("walk.mp3"), std::string::npos) << music.dump();

  const std::string outside = (trip.parent_path() / "walk.mp3").string();
  Json spec{{"items",
             Json::array({Json{{"src", {{"clip", "quiet.mp4"}}}, {"kind", "video"}, {"in", 0}, {"out", 2}}})},
            {"music", {{"path", outside}, {"vol", 1}, {"duck", false}}}};
  auto started = post("/api/render_builtin", spec.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(read_file_or_throw(work / "audio" / "walk.mp3"), read_file_or_throw(outside));

  Json progress;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until) {
    progress = get("/api/render_progress").second;
    if (progress.value("active", true) == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(progress["ok"], true) << progress.dump();
  // The film's sound is the music (a sine at about -20 dB), not the silence of the clip (-91 dB).
  ProcessOptions o;
  o.argv = {"ffmpeg", "-nostdin",
            "-i",     (work / "studio" / "renders" / progress["file"].get<std::string>()).string(),
            "-af",    "volumedetect",
            "-f",     "null",
            "-"};
  o.timeout = std::chrono::seconds(60);
  ProcessResult r = run_process(o);
  auto at = r.err.find("max_volume: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_GT(std::stod(r.err.substr(at + 12)), -40.0) << r.err.substr(at, 40);
}

// A voice memo saved as .mp4 is sound, not a broken clip: it stays out of the footage and is offered
// with the music, where it plays.
TEST_F(DeskSound, AnAudioOnlyVideoFileIsOfferedAsSound) {
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=44100:duration=2", "-c:a", "aac",
          (trip / "memo.mp4").string()});
  desk.reset();  // opened before the memo was there: a new start scans it
  open();
  auto [lib_status, lib] = get("/api/library");
  ASSERT_EQ(lib_status, 200);
  for (const Json& item : lib["items"]) EXPECT_NE(item["name"], "memo.mp4") << item.dump();
  auto [music_status, music] = get("/api/music");
  ASSERT_EQ(music_status, 200);
  ASSERT_FALSE(music.empty());
  EXPECT_EQ(music[0]["name"], "memo.mp4") << music.dump();
  auto [info_status, info] = get("/api/audio_info?p=memo.mp4");
  EXPECT_EQ(info_status, 200) << info.dump();
  EXPECT_NEAR(info.value("dur", 0.0), 2.0, 0.1) << info.dump();
  // Chosen as the film's music, it is played from where it lies.
  Json spec{{"items",
             Json::array({Json{{"src", {{"clip", "quiet.mp4"}}}, {"kind", "video"}, {"in", 0}, {"out", 2}}})},
            {"music", {{"path", music[0]["path"]}, {"vol", 1}, {"duck", false}}}};
  auto started = post("/api/render_builtin", spec.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_FALSE(fs::exists(work / "audio" / "memo.mp4"));
}

}  // namespace
}  // namespace montra::test
