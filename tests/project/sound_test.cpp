// Sound measurement on generated audio: the levelling tool's gains, dips and track volumes, the page's
// measurement, the beat analysis on synthetic click tracks and noise, its cache, and which files the
// beat tool may read.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/fs.h"
#include "core/text.h"
#include "fixtures/footage.h"
#include "fixtures/tool_text.h"
#include "project/project_fixture.h"
#include "project/sound.h"

namespace montra::test {
namespace {

namespace fs = std::filesystem;

// Levels of a 1 kHz sine: amplitude 0.1 measures −23 LUFS, so each level is 10^((LUFS + 3) / 20).
double amplitude(double lufs) { return std::pow(10.0, (lufs + 3) / 20); }

// The expression goes into ffmpeg's filter graph as it is, where a bare comma separates filters,
// so commas inside function calls must arrive as "\,".
void generate(const fs::path& out, const std::string& expr, double seconds) {
  ffmpeg({"-f", "lavfi", "-i", "aevalsrc=" + expr + ":s=16000:d=" + fmt_g(seconds), "-c:a", "pcm_s16le",
          out.string()});
}

// The card is taken by value, so the caller's copy stays as it was; keys already present are
// overwritten by those in extra.
Json with(Json card, const Json& extra) {
  card.update(extra);
  return card;
}

// For −26 LUFS the amplitude is 10^(−23/20), about 0.0708.
std::string sine(double lufs) { return fmt_fixed(amplitude(lufs), 4) + "*sin(2*PI*1000*t)"; }

// Generated once for the suite: each file is a few seconds long.
class Sounds : public ::testing::Test {
 protected:
  // Set only between SetUpTestSuite and TearDownTestSuite. The member p already calls f() while a
  // fixture is being built, which works because the suite set-up runs before the first fixture
  // exists.
  static inline std::unique_ptr<TempDir> dir;
  static fs::path f(const std::string& name) { return dir->path() / name; }

  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    generate(f("quiet.wav"), sine(-26), 3);
    generate(f("ok.wav"), sine(-20.4), 3);
    generate(f("loud.wav"), sine(-8), 3);
    generate(f("music.wav"), sine(-14), 3);
    generate(f("silent.wav"), "0", 3);
    // Six seconds at −24 LUFS with half a second at −10 in the middle, a jump of 14 LU.
    generate(f("burst.wav"),
             "if(between(t\\,3\\,3.5)\\," + fmt_fixed(amplitude(-10), 4) + "\\," +
                 fmt_fixed(amplitude(-24), 4) + ")*sin(2*PI*1000*t)",
             6);
  }
  static void TearDownTestSuite() { dir.reset(); }

  // The item is declared as a video, but its full path points at the generated wav, so no picture
  // is needed to measure sound.
  static Item sound_clip(const std::string& name, double dur) {
    Item it = video(name, dur);
    it.full = f(name).string();
    return it;
  }

  Project p{{sound_clip("quiet.wav", 3), sound_clip("ok.wav", 3), sound_clip("loud.wav", 3),
             sound_clip("silent.wav", 3), sound_clip("burst.wav", 6), photo("p.jpg")}};

  // ASSERT macros return void and can't be used in a function with a result, so a failing call is
  // recorded with EXPECT and gives a null Json, which the caller's own checks then meet.
  Json level(const Json& args = Json::object()) {
    ToolResult r = tool_call(p.factory(), "level_audio", args);
    EXPECT_FALSE(r.is_error) << r.content.dump();
    return r.is_error ? Json() : Json::parse(result_text(r));
  }
  Json track(const std::string& id, const fs::path& file) {
    return Json{{"id", id}, {"path", file.string()}, {"in", 0}, {"len", 3}, {"vol", 0.5}, {"duck", true}};
  }
};

TEST_F(Sounds, PiecesGoToTheTargetAndMusicUnderLoudSpeech) {
  Json env = Json::array({Json::array({0, 1}), Json::array({1, 0.5})});
  p.save(Json{{"board",
               Json::array({clip_card("k1", "quiet.wav"), with(clip_card("k2", "ok.wav"), Json{{"env", env}}),
                            clip_card("k3", "loud.wav")})},
              {"audio", Json::array({track("t1", f("music.wav"))})}});
  Json r = level();
  ASSERT_EQ(r["cards"].size(), 3u);
  EXPECT_EQ(r["target_lufs"], -20.0);
  EXPECT_EQ(r["music_lufs"], -28.0);
  EXPECT_NEAR(r["cards"][0]["lufs"].get<double>(), -26, 0.3);
  // From −26 to −20 is 6 dB, and 10^(6/20) is about 2.0.
  EXPECT_NEAR(r["cards"][0]["gain"].get<double>(), 2.0, 0.05);
  // The card at −20.4 is 0.4 dB off the target, which would be a gain of about 1.05; so small a
  // correction is reported as exactly 1.
  EXPECT_EQ(r["cards"][1]["gain"], 1);
  // From −8 to −20 would take a gain of 0.25, but lowering stops at 0.35.
  EXPECT_EQ(r["cards"][2]["gain"], 0.35);
  // Under speech the music aims at −28: from −14 that is 14 dB down, and 10^(−14/20) is about 0.2.
  EXPECT_EQ(r["tracks"], Json::parse(R"([{"id": "t1", "lufs": -14.0, "volume": 0.2}])"));

  Json doc = *p.store().read();
  EXPECT_EQ(doc["board"][0]["gain"], r["cards"][0]["gain"]);
  // A gain of 1 is stored as no key at all, so a missing gain reads as unchanged level.
  EXPECT_FALSE(doc["board"][1].contains("gain"));
  EXPECT_FALSE(doc["board"][1].contains("env"));  // the hand-made line gives way to the measured one
  EXPECT_EQ(doc["board"][2]["gain"], 0.35);
  EXPECT_EQ(doc["audio"][0]["vol"], 0.2);
}

TEST_F(Sounds, WithoutLoudCardsTracksGoToTheTargetItself) {
  // The old gain of 1.7 is there to be cleared: a silent card can't be measured, goes back to 1
  // and loses the key. The second track has no file behind it.
  p.save(Json{{"board", Json::array({with(clip_card("k1", "silent.wav"), Json{{"gain", 1.7}})})},
              {"audio", Json::array({track("t1", f("music.wav")), track("gone", f("missing.wav"))})}});
  Json r = level();
  EXPECT_EQ(r["cards"], Json::parse(R"([{"n": 1, "lufs": null, "gain": 1}])"));
  // The level for music under speech is still reported as −28, although with no measurable card
  // the track is set against −20.
  EXPECT_EQ(r["music_lufs"], -28.0);
  Json doc = *p.store().read();
  EXPECT_FALSE(doc["board"][0].contains("gain"));
  EXPECT_EQ(doc["audio"][0]["vol"], 0.5);  // 10^((−20 + 14) / 20)
  EXPECT_EQ(doc["audio"][1]["vol"], 0.5);  // not measured: left alone
}

TEST_F(Sounds, ALoudBurstGetsADipOfFourPoints) {
  p.save(Json{{"board", Json::array({clip_card("k1", "burst.wav")})}});
  Json r = level();
  EXPECT_EQ(r["cards"][0]["loud_spots_lowered"], 1);
  Json env = (*p.store().read())["board"][0]["env"];
  // The points are the start of the fall, the two ends of the flat bottom, and the end of the rise
  // back to 1. The fall takes 0.15 s and the rise 0.25 s.
  ASSERT_EQ(env.size(), 4u) << env.dump();
  // 0.28 is about −11 dB, which brings the −10 burst down to about −21.
  EXPECT_NEAR(env[1][1].get<double>(), 0.28, 0.011);
  EXPECT_EQ(env[1][1], env[2][1]);
  EXPECT_EQ(env[0][1], 1.0);
  EXPECT_EQ(env[3][1], 1.0);
  EXPECT_NEAR(env[1][0].get<double>() - env[0][0].get<double>(), 0.15, 1e-9);
  EXPECT_NEAR(env[3][0].get<double>() - env[2][0].get<double>(), 0.25, 1e-9);
  EXPECT_NEAR(env[1][0].get<double>(), 2.7, 0.15);  // 0.4 s before the burst is heard at 3.0–3.1 s
}

TEST_F(Sounds, NothingToLevelIsAnError) {
  p.save(Json{{"board", Json::array({clip_card("k1", "p.jpg")})}});
  ToolResult r = tool_call(p.factory(), "level_audio", Json::object());
  ASSERT_TRUE(r.is_error);
  EXPECT_EQ(result_text(r),
            "Error: nothing to level: no video with sound and no tracks in the storyboard");
}

// A request that can't be measured keeps its slot with null, so results can be matched to requests
// by index. Relative file paths are looked up under the work folder, hence the copy made first.
TEST_F(Sounds, ThePageMeasurementAnswersInRequestOrder) {
  fs::create_directories(p.lib().work() / "audio");
  fs::copy_file(f("music.wav"), p.lib().work() / "audio" / "music.wav");
  Json r = measure_loudness(p.lib(), Json::parse(R"({
    "items": [{"clip": "burst.wav", "in": 0, "out": 6, "speed": 2}, {"clip": "nope.mp4"}],
    "files": [{"path": "missing.wav"}, {"path": "audio/music.wav", "len": 2}]})"));
  ASSERT_EQ(r["items"].size(), 2u);
  EXPECT_TRUE(r["items"][0].is_number());
  EXPECT_TRUE(r["items"][1].is_null());
  EXPECT_EQ(r["dips"][0].size(), 4u);
  EXPECT_LT(r["dips"][0][1][0].get<double>(), 1.5);  // speed 2: card seconds are half the source seconds
  // The dips of an unmeasured clip are an empty array, not null as with its level and peak.
  EXPECT_EQ(r["dips"][1], Json::array());
  EXPECT_TRUE(r["files"][0].is_null());
  EXPECT_NEAR(r["files"][1].get<double>(), -14, 0.3);
  // True peaks, for how far a gain may go: the sines peak 3 dB above their loudness.
  EXPECT_NEAR(r["peaks"][0].get<double>(), -7, 0.5);  // the burst
  EXPECT_TRUE(r["peaks"][1].is_null());
  EXPECT_TRUE(r["filePeaks"][0].is_null());
  EXPECT_NEAR(r["filePeaks"][1].get<double>(), -11, 0.5);
}

// ---- Dips on given loudness values ----

std::vector<std::pair<double, double>> burst_profile() {
  std::vector<std::pair<double, double>> m;
  for (int i = 0; i <= 60; ++i) {
    double t = i / 10.0;
    m.emplace_back(t, t >= 3.0 - 1e-9 && t <= 3.5 + 1e-9 ? -10 : -24);
  }
  return m;
}

TEST(LoudDips, SpeedDividesTheSpotBeforeTheMargins) {
  struct Case {
    double speed;
    Json points;
  } cases[] = {
      {1, Json::parse("[[2.45, 1.0], [2.6, 0.28], [3.5, 0.28], [3.75, 1.0]]")},
      {2, Json::parse("[[1.15, 1.0], [1.3, 0.28], [1.75, 0.28], [2.0, 1.0]]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    EXPECT_EQ(loud_dips(-24.0, burst_profile(), c.speed), c.points);
  }
}

TEST(LoudDips, NoIntegratedValueOrAMildPeakGivesNoPoints) {
  EXPECT_EQ(loud_dips(std::nullopt, burst_profile()), Json::array());
  auto mild = burst_profile();
  for (auto& [t, v] : mild)
    if (v == -10) v = -17.8;
  // Above reference + 6, but keeping 5.5 LU the level would be 0.92: not worth a dip.
  EXPECT_EQ(loud_dips(-24.0, mild, 1, 6, 5.5), Json::array());
  // Keeping 3 LU above −24 means −21, so the peak at −17.8 drops 3.2 dB to about 0.69, enough for
  // a dip.
  EXPECT_EQ(loud_dips(-24.0, mild, 1, 6, 3).size(), 4u);
}

// ---- Beats ----

// Mono 8 kHz samples: 30 ms bursts of a 1 kHz tone every 60/bpm seconds from `phase`.
std::string clicks(double bpm, double phase, double seconds = 20) {
  const int rate = 8000;
  std::string out;
  const double period = 60.0 / bpm;
  for (int i = 0; i < static_cast<int>(seconds * rate); ++i) {
    double t = i / static_cast<double>(rate);
    // The added 100 periods keep the argument positive while t is still before the phase. fmod
    // keeps the sign of its argument, so a negative result would pass the test below and sound a
    // tone before the first click.
    double since = std::fmod(t - phase + 100 * period, period);
    double v = since < 0.03 ? 0.8 * std::sin(2 * M_PI * 1000 * t) : 0;
    auto s = static_cast<int16_t>(std::lround(v * 32767));
    // Samples are written low byte first, whatever the byte order of the machine.
    out.push_back(static_cast<char>(s & 0xff));
    out.push_back(static_cast<char>((s >> 8) & 0xff));
  }
  return out;
}

TEST(Beats, ClickTracksGiveTheirTempo) {
  for (double bpm : {60.0, 90.0, 120.0, 128.0})
    for (double phase : {0.0, 0.13, 0.37}) {
      SCOPED_TRACE(fmt_g(bpm) + " BPM from " + fmt_g(phase) + " s");
      Json r = beats_from_samples(clicks(bpm, phase));
      ASSERT_FALSE(r.contains("error"));
      EXPECT_NEAR(r["bpm"].get<double>(), bpm, 1.0);
      EXPECT_NEAR(r["bpm"].get<double>() * r["beat_seconds"].get<double>(), 60, 0.1);
      EXPECT_FALSE(r.contains("note"));
      ASSERT_GE(r["beats"].size(), 2u);
      // With a whole number of frames per beat the beats sit on the clicks (otherwise they drift by
      // the rounding of the period, and the phase splits the difference).
      if (std::fmod(6000 / bpm, 1) != 0) continue;
      double first = r["beats"][0].get<double>();
      // The distance to the nearest click, counted round the beat: ten extra beats keep fmod
      // positive, and a beat just before a click gives nearly a full period, so the smaller side
      // is taken. At 120 BPM an offset of 0.49 s counts as 0.01 s.
      double off = std::fmod(first - phase + 10 * 60 / bpm, 60 / bpm);
      EXPECT_LT(std::min(off, 60 / bpm - off), 0.03);
      EXPECT_EQ(r["duration"], 20.0);
    }
}

TEST(Beats, FastTempiGiveTheTempoOrItsHalf) {
  for (double bpm : {150.0, 174.0}) {
    SCOPED_TRACE(bpm);
    double got = beats_from_samples(clicks(bpm, 0.05))["bpm"].get<double>();
    // Half the tempo is accepted too, with the same relative tolerance: 174 BPM passes as 174 ±
    // 3.48 or 87 ± 1.74.
    EXPECT_TRUE(std::abs(got - bpm) <= bpm * 0.02 || std::abs(got - bpm / 2) <= bpm * 0.01) << got;
  }
}

// Noise that swells and fades over 10 seconds has loudness changes but no repeating onsets. The
// fixed seed keeps the samples the same from run to run.
TEST(Beats, AnAmbientPadHasNoSteadyBeat) {
  std::mt19937 gen(7);
  std::normal_distribution<double> noise(0, 1);
  std::string s;
  for (int i = 0; i < 20 * 8000; ++i) {
    double t = i / 8000.0;
    double v = 2000 * (1 + 0.5 * std::sin(2 * M_PI * 0.1 * t)) * noise(gen);
    // Noise has no upper bound, and converting a double outside the range of int16_t is undefined,
    // so the value is clamped first.
    auto x = static_cast<int16_t>(std::clamp(v, -32767.0, 32767.0));
    s.push_back(static_cast<char>(x & 0xff));
    s.push_back(static_cast<char>((x >> 8) & 0xff));
  }
  Json r = beats_from_samples(s);
  EXPECT_LT(r["beat_confidence"].get<double>(), 1.25);
  EXPECT_EQ(r["note"],
            "almost no steady beat (ambient/no drums) — cut on accents and sections, not on beats");
}

TEST(Beats, TooShortOrSilentGivesTheError) {
  const Json error{{"error", "too short or no sound"}};
  // One second of clicks has sound but is too short; the next case has five seconds of 16-bit
  // samples but no sound. Both give the same error object.
  EXPECT_EQ(beats_from_samples(clicks(120, 0, 1)), error);
  EXPECT_EQ(beats_from_samples(std::string(5 * 8000 * 2, '\0')), error);
}

TEST_F(Sounds, BeatsAreCachedPerFileVersion) {
  fs::create_directories(p.root() / "music");
  const fs::path file = p.root() / "music" / "click.wav";
  generate(file, "if(lt(mod(t\\,0.5)\\,0.03)\\,0.8*sin(2*PI*1000*t)\\,0)", 6);
  const fs::path cache = p.lib().work() / "audio" / "beats";

  auto call = [&](const std::string& name) {
    ToolResult r = tool_call(p.factory(), "music_beats", Json{{"file", name}});
    return std::make_pair(r.is_error, result_text(r));
  };
  // The spaces around the name are trimmed, and the later calls without them reach the same cache
  // entry.
  auto [err, text] = call(" music/click.wav ");
  ASSERT_FALSE(err) << text;
  EXPECT_EQ(Json::parse(text)["bpm"], 120.0);
  std::vector<fs::path> entries(fs::directory_iterator(cache), fs::directory_iterator{});
  ASSERT_EQ(entries.size(), 1u);

  // The second call reads the cache: a changed entry comes back as it is.
  atomic_write(entries[0], R"({"bpm": 1.0})");
  EXPECT_EQ(Json::parse(call("music/click.wav").second)["bpm"], 1.0);

  // A touched file is a new version.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  EXPECT_EQ(Json::parse(call("music/click.wav").second)["bpm"], 120.0);
  // The sound is unchanged, so the modification time alone made the new entry; the old one stays
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator{}), 2);
}

TEST_F(Sounds, TheBeatToolReadsOnlyFilesInsideTheProject) {
  fs::create_directories(p.root());
  // The link itself lies inside the project but its target does not, so the check has to follow
  // links before comparing folders. An outside path and a missing file get the same message.
  fs::create_symlink(f("music.wav"), p.root() / "link.wav");
  for (const char* name : {"link.wav", "../outside.wav", "nothing.wav"}) {
    SCOPED_TRACE(name);
    ToolResult r = tool_call(p.factory(), "music_beats", Json{{"file", name}});
    ASSERT_TRUE(r.is_error);
    EXPECT_EQ(result_text(r), "Error: file not found inside the project");
  }
  ToolResult r = tool_call(p.factory(), "music_beats", Json{{"file", f("music.wav").string()}});
  EXPECT_TRUE(r.is_error);  // absolute, but outside both folders
}

}  // namespace
}  // namespace montra::test
