// The library and its media over HTTP against the real server: previews appearing, playback with
// seeking, and the refusals for names outside their folders.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "e2e/desk_process.h"

namespace montra::test {
namespace {

// Makes three small media files with ffmpeg, starts a desk on them and compares its HTTP answers
// with the files on disk. SetUp() leaves the desk closed, so that a test can first add its own
// files or choose options and then call open(). Tests look a clip up by name in /api/library, take
// its `key` and build the preview, playback and transcript addresses from it. Previews are made in
// the background, so wait_item() polls the library until the wanted state shows.
class DeskMedia : public DeskTest {
 protected:
  void SetUp() override {
    fs::create_directories(trip / "Day 1");
    // A clip the browser plays itself, one that needs a proxy (Matroska), and a photo.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25", "-t", "2", "-pix_fmt", "yuv420p",
            (trip / "Day 1" / "VID_20240703_101500.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25", "-t", "2", "-pix_fmt", "yuv420p",
            (trip / "Day 1" / "hike.mkv").string()});
    ffmpeg({"-f", "lavfi", "-i", "smptebars=size=160x90", "-frames:v", "1",
            (trip / "IMG_20240704_090000.jpg").string()});
  }

  Json library() { return Json::parse(http_request(port, "GET", "/api/library").body); }
  // Fetches the library anew on each call, so the result is a snapshot that doesn't follow later
  // progress. An unlisted name throws, which ends the test at once instead of passing a null on.
  Json item(const std::string& name) {
    Json lib = library();
    for (auto& i : lib["items"])
      if (i["name"] == name) return i;
    throw std::runtime_error("no item " + name);
  }
  // Polls the library until `ok` holds for the item; the item then.
  template <class Fn>
  Json wait_item(const std::string& name, Fn ok) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      // An item missing from the library throws here straight away; the waiting covers a listed
      // item's state, not its appearance.
      auto i = item(name);
      if (ok(i)) return i;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The desk's own output goes into the message, as it is the main clue to why a preview never
    // came.
    throw std::runtime_error("timed out waiting for " + name + "\n" + desk->output());
  }
};

TEST_F(DeskMedia, PreviewsAppearAndPlayWithSeeking) {
  open();
  auto lib = library();
  EXPECT_EQ(lib["version"], "1.5");
  EXPECT_EQ(lib["root"], trip.string());
  ASSERT_EQ(lib["items"].size(), 3u);
  // Capitals sort before small letters, so "Day 1/VID…" precedes "Day 1/hike.mkv", and "Day 1"
  // precedes "IMG…".
  EXPECT_EQ(lib["items"][0]["id"], "Day 1/VID_20240703_101500.mp4");  // library order: by id
  auto direct = item("VID_20240703_101500.mp4");
  EXPECT_EQ(direct["direct"], true);
  EXPECT_EQ(direct["proxy"], "direct");

  // Both conditions must hold in the same library answer; the thumbnail and the proxy are read
  // below.
  auto hike = wait_item("hike.mkv", [](const Json& i) { return i["thumb"] == true && i["proxy"] == "done"; });
  std::string key = hike["key"];
  hike = wait_item("hike.mkv", [](const Json& i) { return i["sprite"] == true; });

  auto thumb = http_request(port, "GET", "/thumb/" + key + ".jpg");
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(thumb.header("Cache-Control"), "max-age=3600");
  // The key works with or without the .jpg ending.
  EXPECT_EQ(http_request(port, "GET", "/thumb/" + key).body, thumb.body);
  auto head = http_request(port, "HEAD", "/thumb/" + key);
  EXPECT_EQ(head.status, 200);
  // HEAD must announce the length GET would send while sending no body.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(thumb.body.size()));
  EXPECT_TRUE(head.body.empty());

  // The proxy plays with byte ranges, declared as MP4.
  auto proxy_bytes = *read_file(trip / "_montra" / "proxies" / (key + ".mp4"));
  auto part = http_request(port, "GET", "/video/" + key, {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Type"), "video/mp4");
  // Range ends are inclusive: 100-199 is 100 bytes, hence substr(100, 100).
  EXPECT_EQ(part.body, proxy_bytes.substr(100, 100));
  EXPECT_EQ(part.header("Content-Range"), "bytes 100-199/" + std::to_string(proxy_bytes.size()));

  // A range without a start counts from the end, so this asks for the last 10 bytes.
  auto orig = http_request(port, "GET", "/orig/" + key, {{"Range", "bytes=-10"}});
  EXPECT_EQ(orig.status, 206);
  auto mkv = *read_file(trip / "Day 1" / "hike.mkv");
  EXPECT_EQ(orig.body, mkv.substr(mkv.size() - 10));
  EXPECT_EQ(orig.header("Content-Type"), "video/mp4");

  auto photo = item("IMG_20240704_090000.jpg");
  EXPECT_EQ(http_request(port, "GET", "/orig/" + photo["key"].get<std::string>()).header("Content-Type"),
            "image/jpeg");
  // Of the three items, just the Matroska clip needs a proxy; the direct clip and the photo are
  // not counted.
  EXPECT_EQ(Json::parse(http_request(port, "GET", "/api/progress").body)["proxies"], Json::array({1, 1}));
}

TEST_F(DeskMedia, MissingPreviewsAreQueuedAndTheOriginalPlaysAtOnce) {
  open({"--jobs", "1"});
  // Waits until the proxy and sprite are finished before deleting files, so that work still under
  // way can't put them back and spoil the checks for their absence.
  auto hike =
      wait_item("hike.mkv", [](const Json& i) { return i["proxy"] == "done" && i["sprite"] == true; });
  std::string key = hike["key"];
  fs::remove(trip / "_montra" / "thumbs" / (key + ".jpg"));
  fs::remove(trip / "_montra" / "proxies" / (key + ".mp4"));

  auto pending = http_request(port, "GET", "/thumb/" + key);
  EXPECT_EQ(pending.status, 404);
  // "pending" tells the page to ask again later, unlike the "not found" an unknown key gets.
  EXPECT_EQ(Json::parse(pending.body)["error"], "pending");
  // Without its proxy the clip plays from the original file.
  auto video = http_request(port, "GET", "/video/" + key);
  // No Range header was sent, so the answer is a plain 200 with the whole file.
  EXPECT_EQ(video.status, 200);
  EXPECT_EQ(video.body, *read_file(trip / "Day 1" / "hike.mkv"));
  wait_item("hike.mkv", [](const Json& i) { return i["thumb"] == true && i["proxy"] == "done"; });
  EXPECT_EQ(http_request(port, "POST", "/api/bump/" + key).body, R"({"ok":true})");
}

TEST_F(DeskMedia, NamesOutsideTheirFoldersAreRefused) {
  fs::create_directories(home / ".local/share/montra/fonts");
  // The stream is a temporary, closed at the end of this statement, so the font is fully written
  // before the desk starts. The folder lies under the XDG_DATA_HOME that DeskProcess sets.
  std::ofstream(home / ".local/share/montra/fonts" / "Lora.ttf") << "font";
  open();
  // A real key goes into the /nothing/ address, so that its 404 comes from the route and not from
  // a bad key.
  std::string key = item("hike.mkv")["key"];
  struct Case {
    std::string target;
    int status;
    // Empty means the body is not checked, as for the fonts, whose bytes are not JSON.
    std::string error;
  } cases[] = {
      {"/render/../state.json", 404, "not found"},
      {"/render/%2e%2e/state.json", 404, "not found"},
      {"/help/../../README.md", 404, "not found"},
      {"/font/../../../etc/passwd", 404, "not found"},
      {"/asset?p=../../etc/passwd", 404, "not found"},
      {"/audio?p=/etc/passwd", 404, "not found"},
      {"/analysis_frame/x.jpg", 404, "not found"},
      {"/thumb/0123456789abcdef", 404, "not found"},
      {"/nothing/" + key, 404, "unknown"},
      {"/api/nothing", 404, "unknown"},
      {"/font/Lora.ttf", 200, ""},
      {"/font/x/Lora.ttf", 200, ""},
  };
  // A known route with a bad name answers "not found", an unrecognised route "unknown". Parent
  // steps are tried both plain and percent-encoded (%2e%2e is ".."), in the path and in the query.
  for (auto& c : cases) {
    auto r = http_request(port, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.error.empty()) {
      EXPECT_EQ(Json::parse(r.body)["error"], c.error) << c.target;
    }
  }
  // An unknown key yields an empty transcript, not an error.
  EXPECT_EQ(http_request(port, "GET", "/api/transcript/0123456789abcdef").body, "[]");
}

TEST_F(DeskMedia, FontsAreListedAndOnlyKnownFamiliesInstalled) {
  open();
  const Json fonts = Json::parse(http_request(port, "GET", "/api/fonts").body);
  // Relies on the machine running the test having at least one font installed.
  EXPECT_FALSE(fonts["system"].empty());
  ASSERT_EQ(fonts["extra"].size(), 27u);
  // Not installed, because the test's home is new and empty. The whole object is compared, so an
  // extra field would fail as well.
  EXPECT_EQ(fonts["extra"][0], Json::parse(R"({"family": "Montserrat", "installed": false, "files": ["Montserrat[wght].ttf"]})"));
  const auto refused = http_request(port, "POST", "/api/fonts/install", {{"Content-Type", "application/json"}},
                                    R"({"family": "Comic Sans"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["code"], "no_such_font");
  EXPECT_EQ(Json::parse(refused.body)["error"], "no such font");
}

TEST_F(DeskMedia, AClipsSubtitleFileIsItsTranscript) {
  // The file shares the clip's folder and base name, which is what ties it to the clip, and it is
  // written before open() so that the desk finds it.
  std::ofstream(trip / "Day 1" / "VID_20240703_101500.srt")
      << "1\n00:00:00,500 --> 00:00:01,750\nThe lake at dawn\n\n2\n00:00:01,800 --> 00:00:02,000\nquiet\n";
  open();
  const std::string key = item("VID_20240703_101500.mp4")["key"];
  // Times become seconds, so 00:00:01,750 gives 1.75; cue numbers and blank lines are dropped.
  EXPECT_EQ(Json::parse(http_request(port, "GET", "/api/transcript/" + key).body),
            Json::parse(R"([{"s": 0.5, "e": 1.75, "t": "The lake at dawn"}, {"s": 1.8, "e": 2.0, "t": "quiet"}])"));
  const std::string other = item("hike.mkv")["key"];
  // A clip with no subtitle file beside it answers with an empty list.
  EXPECT_EQ(Json::parse(http_request(port, "GET", "/api/transcript/" + other).body), Json::array());
}

}  // namespace
}  // namespace montra::test
