// Side files with the real ffmpeg and ffprobe on tiny sounds, pictures and clips made by ffmpeg's own
// test sources: importing sound, measuring duration, loudness and waveforms, asset thumbnails and
// descriptions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "fixtures/footage.h"
#include "fixtures/temp_dir.h"
#include "library/assets.h"
#include "library/audio.h"
#include "library/companion.h"
#include "library/ffmpeg_log.h"
#include "library/ffmpeg_run.h"
#include "library/library.h"
#include "library/metadata.h"
#include "library/previews.h"

namespace montra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs ffmpeg with a lavfi source into `out`, creating its folder.
void make_media(const fs::path& out, std::vector<std::string> args) {
  // ffmpeg does not create missing folders. The output path goes last because ffmpeg applies the
  // options before it to that output; args is a copy, so the caller's list stays as it was.
  fs::create_directories(out.parent_path());
  args.push_back(out.string());
  test::ffmpeg(args);
}

// The format follows from the extension of the output. A different freq or length gives a file
// with other content under the same name.
void tone(const fs::path& out, double seconds, int freq = 440) {
  make_media(out,
             {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(freq) + ":duration=" + fmt_g(seconds)});
}

// anullsrc runs without end by default, so -t has to stop it.
void silence(const fs::path& out, double seconds) {
  make_media(out, {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-t", fmt_g(seconds)});
}

// Subfolders such as audio/peaks are left out, and the set makes comparisons independent of the
// order in which the directory is read. A missing folder throws.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.insert(e.path().filename().string());
  return out;
}

// Each test gets its own fixture and so its own temporary folder. The members are initialised in
// the order they are declared: root needs tmp, work needs root, and lib needs both, so they cannot
// be reordered freely.
class SideMedia : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path root = tmp / "footage";
  fs::path work = root / "_montra";
  Library lib{root, work};
  fs::path music = home_dir() / "Music";

  // The music folder lies under home_dir(), not under tmp, so songs from one test would still be
  // there for the next. This deletes the whole folder; a missing one is no error.
  void SetUp() override { fs::remove_all(music); }
};

// ---------------------------------------------------------------------------------------------------
// Import

TEST_F(SideMedia, ImportingTheSameFileTwiceKeepsOneCopy) {
  tone(music / "song.mp3", 1);
  // The leading ~ is expanded by the import, and the returned path is relative to the work folder.
  const Json first = audio_import(lib, "~/Music/song.mp3", "", std::nullopt);
  ASSERT_FALSE(first.contains("error")) << first.dump();
  EXPECT_EQ(first["path"], "audio/song.mp3");
  EXPECT_EQ(first["name"], "song.mp3");
  EXPECT_NEAR(first["dur"].get<double>(), 1.0, 0.1);
  EXPECT_EQ(read_file(work / "audio" / "song.mp3"), read_file(music / "song.mp3"));

  // The whole answer has to match, duration included, so a caller cannot tell a repeated import
  // from the first one.
  const Json again = audio_import(lib, "~/Music/song.mp3", "", std::nullopt);
  EXPECT_EQ(again, first);
  EXPECT_EQ(names_in(work / "audio"), std::set<std::string>{"song.mp3"});
  EXPECT_TRUE(fs::exists(music / "song.mp3"));  // the source stays where it was
}

TEST_F(SideMedia, SameNameOtherContentGetsNumberedNames) {
  tone(music / "song.mp3", 1);
  // Length and pitch both differ from the first song, so the bytes differ and only the name
  // collides.
  tone(tmp / "other" / "song.mp3", 2, 880);
  ASSERT_EQ(audio_import(lib, (music / "song.mp3").string(), "", std::nullopt)["path"], "audio/song.mp3");
  // The number goes before the extension, and the duration of 2 seconds below proves that the
  // answer describes the second file and not the first.
  const Json other = audio_import(lib, (tmp / "other" / "song.mp3").string(), "", std::nullopt);
  EXPECT_EQ(other["path"], "audio/song (2).mp3");
  EXPECT_EQ(other["name"], "song (2).mp3");
  EXPECT_NEAR(other["dur"].get<double>(), 2.0, 0.1);
  // The second file imported again finds its own earlier copy among the numbered names.
  EXPECT_EQ(audio_import(lib, (tmp / "other" / "song.mp3").string(), "", std::nullopt)["path"],
            "audio/song (2).mp3");

  // Uploaded bytes are never taken for an earlier import, even when they are the same bytes.
  const std::string bytes = *read_file(music / "song.mp3");
  // An upload comes as a name and bytes without a path. It takes the next free number each time,
  // so the same bytes sent twice end up as (3) and (4).
  EXPECT_EQ(audio_import(lib, std::nullopt, "song.mp3", bytes)["path"], "audio/song (3).mp3");
  EXPECT_EQ(audio_import(lib, std::nullopt, "song.mp3", bytes)["path"], "audio/song (4).mp3");
  EXPECT_EQ(names_in(work / "audio"), (std::set<std::string>{"song.mp3", "song (2).mp3", "song (3).mp3",
                                                             "song (4).mp3"}));  // no .part left
}

TEST_F(SideMedia, ForeignNameIsCleaned) {
  tone(tmp / "in" / "Песня №1?.mp3", 1);
  // The signs № and ? each become an underscore, while the Cyrillic letters and the space stay.
  // The name argument has no effect when a path is given.
  const Json r = audio_import(lib, (tmp / "in" / "Песня №1?.mp3").string(), "ignored.mp3", std::nullopt);
  EXPECT_EQ(r["path"], "audio/Песня _1_.mp3");
  EXPECT_EQ(r["name"], "Песня _1_.mp3");
  EXPECT_TRUE(fs::is_regular_file(work / "audio" / "Песня _1_.mp3"));
}

TEST_F(SideMedia, SoundInsideTheProjectIsUsedWhereItLies) {
  tone(root / "music" / "theme.wav", 1);
  tone(work / "audio" / "voice.wav", 1);
  // A sound under the root but outside the work folder is answered with its canonical absolute
  // path, while one inside the work folder gets a path relative to it. The check on names_in at
  // the end shows that theme.wav was not copied.
  const Json in_root = audio_import(lib, (root / "music" / "theme.wav").string(), "", std::nullopt);
  EXPECT_EQ(in_root["path"], fs::canonical(root / "music" / "theme.wav").string());
  EXPECT_EQ(in_root["name"], "theme.wav");
  EXPECT_DOUBLE_EQ(in_root["dur"].get<double>(), 1.0);
  EXPECT_EQ(audio_import(lib, (work / "audio" / "voice.wav").string(), "", std::nullopt)["path"],
            "audio/voice.wav");
  EXPECT_EQ(names_in(work / "audio"), std::set<std::string>{"voice.wav"});
}

TEST_F(SideMedia, ImportErrors) {
  // The language is shared by the whole process and decides the error texts, so it is set before
  // the first check and put back to English at the end for later tests.
  set_lang("en");
  test::write_text(tmp / "notes.txt", "hello");
  // The message repeats the path as it was typed, with the ~ left unexpanded.
  EXPECT_EQ(audio_import(lib, "~/Music/none.mp3", "", std::nullopt),
            (Json{{"error", "No file: ~/Music/none.mp3"}}));
  EXPECT_EQ(audio_import(lib, (tmp / "notes.txt").string(), "", std::nullopt),
            (Json{{"error", "Not an audio file (mp3, m4a, wav, flac, ogg) or a video"}}));
  // The extension is an accepted one, so this case gets past the file type check and fails only
  // when ffmpeg reads the bytes.
  EXPECT_EQ(audio_import(lib, std::nullopt, "noise.mp3", std::string("definitely not sound")),
            (Json{{"error", "ffmpeg could not read audio from the file"}}));
  EXPECT_FALSE(fs::exists(work / "audio" / "noise.mp3"));  // a refused copy is not kept
  set_lang("ru");
  EXPECT_EQ(audio_import(lib, "/nowhere/x.mp3", "", std::nullopt),
            (Json{{"error", "Нет файла: /nowhere/x.mp3"}}));
  set_lang("en");
}

// ---------------------------------------------------------------------------------------------------
// Measurements

TEST_F(SideMedia, Duration) {
  tone(tmp / "a.wav", 1.5);
  test::write_text(tmp / "b.wav", "RIFF but not really");
  // Uncompressed sound has an exact length, so it is compared for equality, unlike the mp3
  // durations above. A file that is unreadable or absent gives an empty result, not an exception.
  EXPECT_EQ(audio_duration(tmp / "a.wav"), 1.5);
  EXPECT_EQ(audio_duration(tmp / "b.wav"), std::nullopt);
  EXPECT_EQ(audio_duration(tmp / "missing.wav"), std::nullopt);
}

TEST_F(SideMedia, SilenceMeasuresAsNothing) {
  silence(tmp / "quiet.wav", 2);
  tone(tmp / "tone.wav", 2);
  // One second of silence, then one second of tone.
  make_media(tmp / "half.wav", {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-f", "lavfi", "-i",
                                "sine=frequency=440:duration=1:sample_rate=44100", "-filter_complex",
                                "[0]atrim=0:1[a];[a][1]concat=n=2:v=0:a=1"});
  EXPECT_EQ(loudness(tmp / "quiet.wav"), std::nullopt);
  auto lufs = loudness(tmp / "tone.wav");
  ASSERT_TRUE(lufs);
  // The range is wide on purpose: it only tells a real measurement from the empty result that
  // silence gives.
  EXPECT_GT(*lufs, -60);
  EXPECT_LT(*lufs, 0);
  // The arguments after the path select a part of the sound. The first second of half.wav is pure
  // silence and measures as nothing, while the part from 1.0 on is the tone and gives a value.
  EXPECT_EQ(loudness(tmp / "half.wav", 0, 1.0), std::nullopt);
  EXPECT_TRUE(loudness(tmp / "half.wav", 1.0));
  EXPECT_EQ(loudness(tmp / "missing.wav"), std::nullopt);
}

TEST_F(SideMedia, WaveformIsCachedPerFileStateAndRate) {
  const fs::path f = work / "audio" / "half.wav";
  make_media(f, {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-f", "lavfi", "-i",
                 "anullsrc=r=44100:cl=mono", "-filter_complex", "[1]atrim=0:1[b];[0][b]concat=n=2:v=0:a=1"});
  const Json w = audio_peaks(lib, f);
  EXPECT_EQ(w["rate"], 10);
  const auto peaks = w["peaks"].get<std::vector<double>>();
  // Two seconds at 10 peaks a second make 20 values.
  ASSERT_EQ(peaks.size(), 20u);
  // The sine source has an amplitude of only 1/8, so values above 0.9 mean that the peaks are
  // scaled up and are not raw sample levels. The slots next to the join at one second, 9 and 10,
  // are left unchecked, as is slot 0.
  for (size_t i = 1; i < 9; ++i) EXPECT_GT(peaks[i], 0.9) << i;    // the tone
  for (size_t i = 11; i < 20; ++i) EXPECT_EQ(peaks[i], 0.0) << i;  // the silence

  // The cache answers from now on: a marker written into it comes back.
  auto cached = names_in(work / "audio" / "peaks");
  ASSERT_EQ(cached.size(), 1u);
  const fs::path cache = work / "audio" / "peaks" / *cached.begin();
  EXPECT_EQ(parse_json(*read_file(cache)), w);
  const Json marker{{"rate", 10}, {"peaks", {0.25}}};
  atomic_write(cache, dump_compact(marker));
  // The first call relied on the default rate, and this one passes 10 explicitly; both must reach
  // the same cache entry.
  EXPECT_EQ(audio_peaks(lib, f, 10), marker);

  // Another rate, or the file changed on disk, is measured afresh.
  EXPECT_EQ(audio_peaks(lib, f, 2)["peaks"].size(), 4u);
  // The time is in seconds since 1970 and falls in 2033, so it surely differs from the real one.
  // The bytes stay the same, and the call after utime therefore has to return w again instead of
  // the marker.
  struct utimbuf later {
    2000000000, 2000000000
  };
  ASSERT_EQ(::utime(f.c_str(), &later), 0);
  EXPECT_EQ(audio_peaks(lib, f, 10), w);
  // One entry each for the marker, for rate 2 and for the new file time: outdated entries are not
  // removed.
  EXPECT_EQ(names_in(work / "audio" / "peaks").size(), 3u);
}

TEST_F(SideMedia, WaveformOfNoSoundFails) {
  test::write_text(tmp / "broken.mp3", "nothing to decode");
  EXPECT_THROW(audio_peaks(lib, tmp / "broken.mp3"), std::runtime_error);
  // This is a valid video without an audio stream, so it fails for a different reason than the
  // undecodable text above. Both cases throw instead of returning an empty list of peaks.
  make_media(tmp / "mute.mp4", {"-f", "lavfi", "-i", "color=c=black:s=64x36:d=1", "-c:v", "libx264"});
  EXPECT_THROW(audio_peaks(lib, tmp / "mute.mp4"), std::runtime_error);
}

// ---------------------------------------------------------------------------------------------------
// Assets

TEST_F(SideMedia, AssetThumbnails) {
  make_media(work / "studio" / "title.mp4", {"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=2",
                                             "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  make_media(root / "map.png", {"-f", "lavfi", "-i", "color=c=red:s=800x200", "-frames:v", "1"});
  test::write_text(root / "broken.mp4", "not a video");

  auto video = asset_thumb(lib, fs::canonical(work / "studio" / "title.mp4"));
  ASSERT_TRUE(video);
  EXPECT_EQ(video->parent_path(), work / "thumbs");
  EXPECT_TRUE(video->filename().string().starts_with("asset_"));
  ProcessOptions probe;
  // csv=p=0 drops the section name, which leaves the bare width and a line break for trim to
  // remove.
  probe.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=width", "-of", "csv=p=0", video->string()};
  EXPECT_EQ(trim(run_process(probe).out), "360");  // fitted into the 360 box

  auto picture = asset_thumb(lib, fs::canonical(root / "map.png"));
  ASSERT_TRUE(picture);
  EXPECT_NE(*picture, *video);
  // An unchanged file must give the same thumbnail path again.
  EXPECT_EQ(asset_thumb(lib, fs::canonical(root / "map.png")), picture);

  // A changed file gets a new thumbnail; the old one stays where it was.
  struct utimbuf later {
    2000000000, 2000000000
  };
  ASSERT_EQ(::utime((root / "map.png").c_str(), &later), 0);
  auto renewed = asset_thumb(lib, fs::canonical(root / "map.png"));
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *picture);

  // The names are taken before the failing calls, so any partial file they left would show up in
  // the comparison. The three thumbnails are the video's and the picture's before and after its
  // time changed.
  const auto before = names_in(work / "thumbs");
  EXPECT_EQ(asset_thumb(lib, fs::canonical(root / "broken.mp4")), std::nullopt);
  EXPECT_EQ(asset_thumb(lib, root / "missing.png"), std::nullopt);
  EXPECT_EQ(names_in(work / "thumbs"), before);  // a failed run leaves nothing behind
  EXPECT_EQ(before.size(), 3u);
}

TEST_F(SideMedia, AssetInfo) {
  make_media(work / "studio" / "anim.mov", {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=2",
                                            "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  make_media(root / "cards" / "title.png", {"-f", "lavfi", "-i", "color=c=blue:s=64x64", "-frames:v", "1"});

  // The path goes in relative to the root and comes back relative to the work folder, so the
  // _montra part disappears.
  auto video = asset_info(lib, "_montra/studio/anim.mov");
  ASSERT_TRUE(video);
  EXPECT_EQ((*video)["path"], "studio/anim.mov");
  EXPECT_EQ((*video)["kind"], "video");
  EXPECT_EQ((*video)["name"], "anim.mov");
  EXPECT_NEAR((*video)["dur"].get<double>(), 2.0, 0.05);
  EXPECT_EQ((*video)["w"], 160);
  EXPECT_EQ((*video)["h"], 90);

  auto picture = asset_info(lib, "cards/title.png");
  ASSERT_TRUE(picture);
  // Comparing the whole object also shows that a picture carries no duration, width or height. It
  // lies outside the work folder, so its path is absolute.
  EXPECT_EQ(*picture, (Json{{"path", fs::canonical(root / "cards" / "title.png").string()},
                            {"kind", "image"},
                            {"name", "title.png"}}));
  EXPECT_EQ(asset_info(lib, "cards/missing.png"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------------
// Every helper's ffmpeg or ffprobe goes through the run service

// A named pipe that nobody writes holds each helper's run at the opening of its input, so the test can
// see the run listed while it runs and end it through its group; the helper then answers its failure.
TEST_F(SideMedia, HelperRunsAreListedAndEndedByTheirGroup) {
  fs::create_directories(root);
  const fs::path stall = root / "stall.png";
  // Opening a pipe for reading blocks until someone opens it for writing, which keeps the run
  // alive until it is cancelled.
  ASSERT_EQ(::mkfifo(stall.c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* kind;
    std::function<bool(const RunPlace&)> fails;  // runs the helper; true when it answered its failure
  };
  const Case cases[] = {
      {"probe_video", "probe", [&](const RunPlace& p) { return probe_video(stall, p) == empty_probe(); }},
      {"audio_duration", "probe", [&](const RunPlace& p) { return !audio_duration(stall, p); }},
      {"probe_companion", "probe",
       [&](const RunPlace& p) { return probe_companion(stall, p).vcodec.empty(); }},
      {"loudness", "sound", [&](const RunPlace& p) { return !loudness(stall, 0, std::nullopt, p); }},
      {"loudness_profile", "sound",
       [&](const RunPlace& p) { return !loudness_profile(stall, 0, std::nullopt, p).integrated; }},
      {"audio_peaks", "sound",
       [&](const RunPlace& p) {
         // audio_peaks reports failure by throwing, so the exception is turned into the same true
         // that the other helpers' empty results give.
         try {
           audio_peaks(lib, stall, 10, p);
           return false;
         } catch (const std::runtime_error&) {
           return true;
         }
       }},
      {"ffmpeg_frame", "frame", [&](const RunPlace& p) { return !ffmpeg_frame(stall, std::nullopt, 64, p); }},
      {"asset_thumb", "thumb", [&](const RunPlace& p) { return !asset_thumb(lib, stall, p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new log and group: a cancelled group refuses further runs, and the checks
    // below count entries from zero.
    FfmpegLog log;
    CancelGroup group;
    const RunPlace place{.log = &log, .cancel = &group};
    bool failed = false;
    // The helper blocks until its run ends, so it needs its own thread. That thread writes failed,
    // which is read only after join.
    std::thread helper([&] { failed = c.fails(place); });
    // Returns the entry only while exactly one is listed and its rc is still null, meaning it has
    // not finished; otherwise the result is a null Json.
    auto running = [&] {
      const Json entries = log.since(0)["entries"];
      return entries.size() == 1 && entries[0]["rc"].is_null() ? entries[0] : Json();
    };
    // Cancelling before the run is listed would have it refused and never seen. If nothing shows
    // up within 30 seconds the loop gives up, and the checks on the entry then fail instead of the
    // test hanging here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (running().is_null() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The entry is saved while the run is alive, but checked only after join: leaving the test
    // early with the thread still joinable would terminate the process.
    const Json entry = running();
    group.cancel();
    helper.join();

    EXPECT_EQ(entry["kind"], c.kind) << entry.dump();
    EXPECT_EQ(entry["label"], "stall.png") << entry.dump();
    EXPECT_TRUE(failed);
    Json entries = log.since(0)["entries"];
    ASSERT_EQ(entries.size(), 1u) << entries.dump();
    // A run ended through its group stays listed, with -1 in place of the null it had while
    // running.
    EXPECT_EQ(entries[0]["rc"], -1);
    // The group refuses the helper's runs from now on, without listing them.
    EXPECT_TRUE(c.fails(place));
    EXPECT_EQ(log.since(0)["entries"].size(), 1u);
  }

  // Runs by the thousand (the scan's probes) run through the service unlisted.
  tone(root / "a.wav", 1);
  FfmpegLog log;
  // The right duration together with an empty log shows that listed only controls the log entry
  // and not whether the run takes place. The same call with the default setting then adds one
  // entry.
  EXPECT_EQ(audio_duration(root / "a.wav", RunPlace{.log = &log, .listed = false}), 1.0);
  EXPECT_EQ(log.since(0)["entries"].size(), 0u);
  EXPECT_EQ(audio_duration(root / "a.wav", RunPlace{.log = &log}), 1.0);
  EXPECT_EQ(log.since(0)["entries"].size(), 1u);
}

}  // namespace
}  // namespace montra
