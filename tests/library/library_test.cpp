/*
 * Builds small project folders on disk, scans them with Library and checks which files become
 * items, what each item records and what a second scan takes from index.json. The LibraryScan
 * fixture holds the temporary folders and a fake ffprobe; a test writes files first, then
 * constructs a Library and calls scan, and only after that looks items up. A clip's file content
 * is the JSON the fake answers with, so one string sets both the metadata and the file size. Cache
 * tests open a new Library on the same work folder and compare probed() and the recorded ffprobe
 * calls.
 */
#include "library/library.h"
#include "library/utf8_fix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <set>

#include "core/fs.h"
#include "fixtures/fake_ffprobe.h"
#include "fixtures/jpeg_writer.h"
#include "fixtures/temp_dir.h"

namespace montra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ffprobe output for a fake clip.
std::string clip_json(const char* codec, int w, int h, const char* pix = "yuv420p",
                      const char* extra_format = "") {
  // extra_format is spliced in right after the duration, inside the format object, so a non-empty
  // value must begin with a comma, as the creation_time tags further down do. Every clip made here
  // lasts 2.5 seconds at 25 frames a second and has an audio stream, which the item record test
  // counts on.
  return std::string(R"({"streams":[{"codec_type":"video","codec_name":")") + codec + R"(","width":)" +
         std::to_string(w) + R"(,"height":)" + std::to_string(h) + R"(,"pix_fmt":")" + pix +
         R"(","avg_frame_rate":"25/1"},{"codec_type":"audio"}],"format":{"duration":"2.5")" + extra_format +
         "}}";
}

// Looks up each key of order() again instead of walking items(), so it also needs every ordered
// key to have an item: find returns null for an unknown key, and the dereference would then crash.
std::vector<std::string> ids_in_order(const Library& lib) {
  std::vector<std::string> out;
  for (const auto& key : lib.order()) out.push_back(lib.find(key)->id);
  return out;
}

// Sets access and modification time alike, in whole seconds. The function returns void because
// ASSERT_EQ needs that, and a failed assertion leaves only this helper: the test is marked as
// failed but its caller runs on.
void set_mtime(const fs::path& p, time_t t) {
  struct utimbuf times {
    t, t
  };
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

// The test framework allows one stdout capture at a time, so start and end stay together in this
// helper and a scan inside it must not open another.
std::string scan_output(Library& lib) {
  ::testing::internal::CaptureStdout();
  lib.scan();
  return ::testing::internal::GetCapturedStdout();
}

// Declaration order matters here: root and work are built from tmp, so tmp has to come first. work
// lies beside root and not in it, which keeps the service files out of the walk unless a test
// chooses another folder.
class LibraryScan : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path root = tmp / "footage";
  fs::path work = tmp / "service";
  test::FakeFfprobe ffprobe;

  // With no content a clip still becomes an item, just without size or codec. The length of the
  // content counts in the cache signature, so writing a text of another length makes the cached
  // entry stale even within the same second.
  void touch(std::string_view rel, std::string_view content = "") {
    test::write_text(root / std::string(rel), content);
  }
};

TEST_F(LibraryScan, WhichFilesBecomeItems) {
  // Each left-out name stands for one rule: a leading dot hides files and whole folders, _montra
  // and _editbay are skipped at any depth, raw/ goes by the pattern, and the last extension alone
  // decides, so clip.mp4.txt is no clip while Photo.JPEG is a photo.
  for (const char* rel : {"Day 1/GOPR0001.MP4",
                          "Day 1/.DS_Store",
                          "._clip.mp4",
                          ".hidden/a.mp4",
                          "_montra/x.mp4",
                          "a/b/_editbay/y.mp4",
                          "a/_montra/z.jpg",
                          "svc/inside.mp4",
                          "raw/r1.mp4",
                          "trip/raw/r2.mov",
                          "rawhide.mp4",
                          "trip/rawx/ok.mkv",
                          "notes.txt",
                          "clip.mp4.txt",
                          "README",
                          "Photo.JPEG",
                          "p.png",
                          "w.webp",
                          "t.m2ts",
                          "b.3gp",
                          "c.AVI",
                          "d.mts",
                          "e.webm",
                          "f.m4v",
                          "a/real.mp4"})
    touch(rel);
  // Of these four links only link.mp4 becomes an item. A link to a folder is not followed, so
  // nothing appears under linkdir, and a name ending in .mp4 does not turn such a link into a
  // clip. A link whose target is absent is dropped.
  fs::create_symlink(root / "Day 1/GOPR0001.MP4", root / "link.mp4");
  fs::create_symlink(root / "a", root / "linkdir");
  fs::create_symlink(root / "a", root / "folderlink.mp4");
  fs::create_symlink(root / "nowhere.mp4", root / "broken.mp4");

  // The service folder inside the project is skipped by identity, whatever its name.
  Library lib(root, root / "svc", {"(^|/)raw/"});
  // The pattern is searched for within the path from the project root, not matched against the
  // whole of it. (^|/)raw/ finds raw/r1.mp4 and trip/raw/r2.mov, but leaves rawhide.mp4 and
  // trip/rawx/ok.mkv, where no slash follows raw.
  lib.scan();

  // Ids come in byte order: capitals stand before small letters, so Photo.JPEG precedes
  // a/real.mp4, and a dot stands before r, so t.m2ts precedes trip/rawx/ok.mkv.
  EXPECT_THAT(ids_in_order(lib), ElementsAre("Day 1/GOPR0001.MP4", "Photo.JPEG", "a/real.mp4", "b.3gp",
                                             "c.AVI", "d.mts", "e.webm", "f.m4v", "link.mp4", "p.png",
                                             "rawhide.mp4", "t.m2ts", "trip/rawx/ok.mkv", "w.webp"));
  const Item* gopro = lib.find_by_id("Day 1/GOPR0001.MP4");
  ASSERT_NE(gopro, nullptr);
  EXPECT_EQ(gopro->key, "8aa430e7c1369f7f");  // sha1("Day 1/GOPR0001.MP4"), first 16 digits
  EXPECT_EQ(gopro->name, "GOPR0001.MP4");
  EXPECT_EQ(gopro->kind, "video");
  EXPECT_EQ(gopro->full, (root / "Day 1/GOPR0001.MP4").string());
  // Both lookups return a pointer to the same stored item, so addresses are compared and not just
  // contents.
  EXPECT_EQ(lib.find(gopro->key), gopro);
  for (const char* photo : {"Photo.JPEG", "p.png", "w.webp"})
    EXPECT_EQ(lib.find_by_id(photo)->kind, "photo") << photo;
  for (const auto& [key, item] : lib.items()) EXPECT_EQ(key, item_key(item.id));
  // The ids listed above are distinct, so equal sizes mean that the map holds no item that order()
  // leaves out.
  EXPECT_EQ(lib.items().size(), lib.order().size());
  EXPECT_EQ(lib.find("0000000000000000"), nullptr);
  EXPECT_EQ(lib.find_by_id("raw/r1.mp4"), nullptr);
}

TEST_F(LibraryScan, CameraCopiesBelongToTheirClips) {
  // A copy is paired by name within the clip's own folder. For a GX clip the copy starts with GL
  // and keeps the digits, so GX010001.MP4 goes with GL010001.LRV; the other clips share their stem
  // with an .LRV or .LRF file in any letter case.
  for (const char* rel : {"GoPro/GX010001.MP4", "GoPro/GL010001.LRV", "GoPro/GX010001.THM",
                          "GoPro/GX020001.MP4", "GoPro/GL020001.LRV", "GoPro/GX010002.MP4",
                          "GoPro/GL010003.LRV", "DJI/DJI_0042.MP4", "DJI/DJI_0042.lrf", "DJI/DJI_0043.MP4",
                          "DJI/sub/DJI_0043.LRF", "mixed/clip.mov", "mixed/clip.Lrv", "mixed/clip.LRF",
                          "mixed/.clip2.lrv", "mixed/clip2.mp4", "elsewhere/GL010001.LRV", "raw/c.mp4",
                          "raw/c.lrv", "ex/d.mp4", "ex/d.LRV"})
    touch(rel, clip_json("hevc", 3840, 2160));
  fs::create_directories(root / "mixed/folder.lrv");
  fs::create_directories(root / "mixed/clip2.LRV");  // a folder with a copy's name is no copy

  // Exclusions reach copies as well as clips. The first pattern removes raw/c.mp4 together with
  // its copy; the second removes a copy alone, so its clip stays an item but has no companion.
  Library lib(root, work, {"(^|/)raw/", "ex/d[.]LRV"});
  lib.scan();

  // Copies and camera thumbnails are never items of their own.
  EXPECT_THAT(ids_in_order(lib), ElementsAre("DJI/DJI_0042.MP4", "DJI/DJI_0043.MP4", "GoPro/GX010001.MP4",
                                             "GoPro/GX010002.MP4", "GoPro/GX020001.MP4", "ex/d.mp4",
                                             "mixed/clip.mov", "mixed/clip2.mp4"));
  struct Case {
    const char* id;
    std::optional<std::string> copy;
  };
  // For mixed/clip.mov both clip.LRF and clip.Lrv would fit. The names first differ at R against
  // r, and the capital is lower in byte order, so the choice does not depend on the order in which
  // the folder is read.
  const Case cases[] = {
      {"GoPro/GX010001.MP4", "GoPro/GL010001.LRV"},
      {"GoPro/GX020001.MP4", "GoPro/GL020001.LRV"},
      {"GoPro/GX010002.MP4", std::nullopt},  // GL010003.LRV belongs to no clip here
      {"DJI/DJI_0042.MP4", "DJI/DJI_0042.lrf"},
      {"DJI/DJI_0043.MP4", std::nullopt},  // its copy lies in another folder
      {"mixed/clip.mov", "mixed/clip.LRF"},  // the first of two by name
      {"mixed/clip2.mp4", std::nullopt},    // hidden files and folders are no copies
      {"ex/d.mp4", std::nullopt},           // the copy is excluded
  };
  for (const Case& c : cases) {
    const Item* it = lib.find_by_id(c.id);
    ASSERT_NE(it, nullptr) << c.id;
    if (c.copy)
      EXPECT_EQ(it->companion, (root / *c.copy).string()) << c.id;
    else
      EXPECT_EQ(it->companion, std::nullopt) << c.id;
  }

  // The page learns the copy's name; where the proxy came from once the proxy is there.
  const Item& gx = *lib.find_by_id("GoPro/GX010001.MP4");
  Json r = lib.public_record(gx, nullptr);
  EXPECT_EQ(r["lowres"], "GL010001.LRV");
  // Reading a missing member with [] on a mutable record yields null, so this holds whether
  // proxy_src is null or absent.
  EXPECT_EQ(r["proxy_src"], nullptr);
  // The record looks at the disk on each call: once the proxy file exists, the answer changes
  // without another scan. With no note beside it, the proxy counts as made from the original.
  test::write_text(lib.proxy(gx.key), "x");
  EXPECT_EQ(lib.public_record(gx, nullptr)["proxy_src"], "original");
  for (const char* note : {"camera", "camera_encoded", "camera\n"}) {
    // The note is trimmed before it is judged, so the variant with a trailing newline reports
    // plain camera.
    test::write_text(lib.proxy_from(gx.key), note);
    EXPECT_EQ(lib.public_record(gx, nullptr)["proxy_src"], trim(note)) << note;
  }
  // Unexpected text in the note is not passed on to the page; the record falls back to original,
  // just as it does when there is no note.
  test::write_text(lib.proxy_from(gx.key), "../../etc");
  EXPECT_EQ(lib.public_record(gx, nullptr)["proxy_src"], "original");
  EXPECT_FALSE(lib.public_record(*lib.find_by_id("GoPro/GX010002.MP4"), nullptr).contains("lowres"));

  // The copies leave the cache as it was: a second scan probes nothing and reads the same pairs.
  const std::string index = read_file_or_throw(work / "index.json");
  EXPECT_EQ(index.find("LRV"), std::string::npos);
  Library again(root, work, {"(^|/)raw/", "ex/d[.]LRV"});
  again.scan();
  EXPECT_EQ(again.probed(), 0u);
  // Since the index holds no LRV name, the pair cannot have come from the cache: it was worked out
  // again from the folder, at no cost in probes.
  EXPECT_EQ(again.find_by_id("GoPro/GX010001.MP4")->companion, gx.companion);
}

TEST_F(LibraryScan, NamesThatAreNotUtf8AndLinksOutOfTheFolder) {
  // Latin-1 "café" and "cafè" in a folder named in Latin-1 too: each keeps an id of its own that
  // survives JSON, and its file is still found through the item.
  touch("d\xE9j\xE0/caf\xE9.jpg", "a");
  // A hex escape runs on for as long as hex digits follow. Here j, a slash and a dot end the
  // escapes; a name with a letter from a to f right after one would have to be split into two
  // literals.
  touch("d\xE9j\xE0/caf\xE8.jpg", "b");
  touch("inside.jpg", "c");
  fs::create_symlink(root / "inside.jpg", root / "again.jpg");
  // The target lies in tmp, next to the project folder, so both links to it lead outside although
  // the links themselves are inside.
  test::write_text(tmp / "secret.jpg", "outside");
  fs::create_symlink(tmp / "secret.jpg", root / "x.jpg");
  fs::create_directories(root / "sub");
  // A relative target counts from the folder of the link: two steps up from footage/sub is tmp, so
  // this reaches the same secret.jpg as the absolute link does.
  fs::create_symlink("../../secret.jpg", root / "sub" / "y.jpg");
  Library lib(root, work);
  const std::string log = scan_output(lib);

  std::set<std::string> ids, names;
  for (const auto& [key, item] : lib.items()) {
    ids.insert(item.id);
    EXPECT_EQ(item.id, utf8_replace_invalid(item.id)) << "not valid UTF-8";
    EXPECT_EQ(Json::parse(dump_compact(Json(item.id))).get<std::string>(), item.id);
    // The id is cleaned text fit for JSON, so for the Latin-1 names it no longer spells the file
    // on disk. full must keep the original bytes, or the file could not be opened through its
    // item.
    EXPECT_TRUE(fs::exists(item.full)) << item.full;
    EXPECT_EQ(lib.find_by_id(item.id), &item);
  }
  // The four are the two Latin-1 names, inside.jpg and again.jpg. Replacing each bad byte with one
  // common mark would give both Latin-1 names the same id and leave three.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_TRUE(ids.count("again.jpg"));
  EXPECT_TRUE(ids.count("inside.jpg"));
  EXPECT_FALSE(ids.count("x.jpg"));
  EXPECT_FALSE(ids.count("sub/y.jpg"));
  EXPECT_THAT(log, HasSubstr("x.jpg — a link to a file outside the project folder"));
  EXPECT_THAT(log, HasSubstr("sub/y.jpg — a link"));
}

TEST_F(LibraryScan, SameFolderTwiceGivesSameKeysAndOrderWithoutProbing) {
  for (const char* rel : {"b/2.mp4", "a/1.mp4", "A/3.mov", "z.jpg", "Z.mkv"}) touch(rel);
  Library first(root, work);
  first.scan();
  auto index1 = read_file(work / "index.json");
  EXPECT_EQ(ffprobe.calls().size(), 4u);  // the photo is read by us, not by ffprobe
  // A photo read counts as a probe too, so probed() is one more than the number of ffprobe calls.
  EXPECT_EQ(first.probed(), 5u);

  Library second(root, work);
  std::string out = scan_output(second);
  EXPECT_EQ(second.order(), first.order());
  EXPECT_THAT(ids_in_order(second), ElementsAre("A/3.mov", "Z.mkv", "a/1.mp4", "b/2.mp4", "z.jpg"));
  EXPECT_EQ(ffprobe.calls().size(), 4u);
  EXPECT_EQ(second.probed(), 0u);
  EXPECT_EQ(read_file(work / "index.json"), index1);
  EXPECT_THAT(out, HasSubstr("] Found 5 files — reading metadata…\n"));
  // Progress lines end in the total, here /5, and are written for probed files only. With every
  // entry taken from the cache just the opening line remains.
  EXPECT_THAT(out, Not(HasSubstr("/5\n")));
}

TEST_F(LibraryScan, ProgressIsLoggedEvery25ProbedFiles) {
  // The leading zero makes byte order equal to number order, so v25.mp4 really stands at position
  // 25, counted from 0.
  for (int i = 0; i < 30; ++i) touch("v" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".mp4");
  Library lib(root, work);
  EXPECT_EQ(lib.scan_state(), (std::pair<uint64_t, uint64_t>{0, 0}));
  std::string out = scan_output(lib);
  EXPECT_THAT(out, HasSubstr("] Found 30 files — reading metadata…\n"));
  EXPECT_THAT(out, HasSubstr("]   0/30\n"));
  EXPECT_THAT(out, HasSubstr("]   25/30\n"));
  EXPECT_THAT(out, Not(HasSubstr("]   1/30\n")));
  EXPECT_EQ(lib.scan_state(), (std::pair<uint64_t, uint64_t>{30, 30}));

  // Only probed files log, at their position in the walk: v26 alone logs nothing, v25 alone logs.
  set_mtime(root / "v26.mp4", 1000000);
  // Only v26 is stale now. It is probed at position 26, which is no multiple of 25, and the other
  // 29 files come from the cache in silence.
  Library again(root, work);
  std::string out2 = scan_output(again);
  EXPECT_THAT(out2, Not(HasSubstr("/30\n")));
  set_mtime(root / "v25.mp4", 1000000);
  // The scan before this one has already stored the new entry for v26, so v25 is the only file
  // left to probe, and its position does log.
  Library third(root, work);
  EXPECT_THAT(scan_output(third), HasSubstr("]   25/30\n"));
}

TEST_F(LibraryScan, MovedFileGetsNewKeyAndCacheForgetsOldPlace) {
  touch("a/x.mp4", clip_json("h264", 160, 90));
  touch("keep.mp4");
  Library lib(root, work);
  lib.scan();
  std::string old_key = lib.find_by_id("a/x.mp4")->key;

  fs::create_directories(root / "b");
  // A rename changes neither size nor modification time, so the signature would still fit. The
  // file is probed again all the same because cache entries are filed under the id, and the id is
  // the path.
  fs::rename(root / "a/x.mp4", root / "b/x.mp4");
  Library moved(root, work);
  moved.scan();
  EXPECT_EQ(moved.find(old_key), nullptr);
  ASSERT_NE(moved.find_by_id("b/x.mp4"), nullptr);
  EXPECT_EQ(moved.find_by_id("b/x.mp4")->key, item_key("b/x.mp4"));
  EXPECT_NE(moved.find_by_id("b/x.mp4")->key, old_key);
  EXPECT_EQ(moved.find_by_id("b/x.mp4")->w, 160);
  Json index = read_json_file(work / "index.json");
  EXPECT_FALSE(index.contains("a/x.mp4"));
  EXPECT_TRUE(index.contains("b/x.mp4"));
  auto calls = ffprobe.calls();
  // One call over two scans: the file that stayed in place was served from the cache the second
  // time.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), (root / "keep.mp4").string()), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), (root / "b/x.mp4").string()), 1);
}

TEST_F(LibraryScan, ChangedFilesAreProbedAgain) {
  touch("clip.mp4", clip_json("h264", 160, 90));
  touch("same.mp4", clip_json("h264", 320, 180));
  test::JpegSpec photo;
  photo.frame = {{4000, 3000}};
  test::write_jpeg(root / "photo.jpg", photo);
  set_mtime(root / "photo.jpg", 1700000000);
  Library lib(root, work);
  lib.scan();
  EXPECT_EQ(lib.find_by_id("clip.mp4")->w, 160);
  EXPECT_EQ(lib.find_by_id("photo.jpg")->orient, 1);

  // New size; and for the photo the same size with another time.
  touch("clip.mp4", clip_json("h264", 1920, 1080));
  photo.orientation = 6;
  test::write_jpeg(root / "photo.jpg", photo);
  // The time is set by hand because the signature holds whole seconds; two writes within one
  // second could otherwise look alike.
  set_mtime(root / "photo.jpg", 1700000100);
  Library again(root, work);
  again.scan();
  EXPECT_EQ(again.find_by_id("clip.mp4")->w, 1920);
  EXPECT_EQ(again.find_by_id("photo.jpg")->orient, 6);
  EXPECT_EQ(again.find_by_id("photo.jpg")->w, 3000);
  // Only the clip and the photo count. Going from 160x90 to 1920x1080 makes the clip's JSON three
  // characters longer, so its signature changes by size even if the clock second is the same.
  EXPECT_EQ(again.probed(), 2u);
  auto calls = ffprobe.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), (root / "same.mp4").string()), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), (root / "clip.mp4").string()), 2);
}

TEST_F(LibraryScan, CacheEntriesAndTheirSignature) {
  touch("clip.mp4", clip_json("h264", 160, 90));
  test::JpegSpec photo;
  photo.orientation = 6;
  photo.frame = {{40, 30}};
  photo.date_time_original = "2024:05:12 10:30:15";
  test::write_jpeg(root / "p.jpg", photo);
  set_mtime(root / "clip.mp4", 1715502615);
  Library lib(root, work);
  lib.scan();
  Json index = read_json_file(work / "index.json");
  // The signature is the size in bytes, a colon and the modification time in whole seconds; either
  // part changing makes the entry stale.
  EXPECT_EQ(index["clip.mp4"]["sig"], std::to_string(fs::file_size(root / "clip.mp4")) + ":1715502615");
  EXPECT_EQ(index["clip.mp4"]["v"], "1.4");
  EXPECT_EQ(index["clip.mp4"]["meta"]["probe"]["w"], 160);
  EXPECT_EQ(index["clip.mp4"]["meta"]["probe"]["dur"], 2.5);
  // The stored size is already upright: the 40x30 frame with orientation 6 is kept as 30x40. Clips
  // file their metadata under probe, photos under exif.
  EXPECT_EQ(index["p.jpg"]["meta"],
            (Json{{"exif", {{"orient", 6}, {"w", 30}, {"h", 40}, {"dto", "2024:05:12 10:30:15"}}}}));
  // Written compact, without blanks between members.
  EXPECT_EQ(read_file(work / "index.json")->find(": "), std::string::npos);

  // An entry of another version is probed again; the rest comes from the cache.
  index["clip.mp4"]["v"] = "1.3";
  // Only the version text differs in the rewritten index; the signature still fits, so the one new
  // probe below is due to the version alone.
  atomic_write(work / "index.json", index.dump());
  Library again(root, work);
  again.scan();
  EXPECT_EQ(again.probed(), 1u);
  EXPECT_EQ(read_json_file(work / "index.json")["clip.mp4"]["v"], "1.4");
}

TEST_F(LibraryScan, DamagedCacheIsRebuilt) {
  touch("a.mp4", clip_json("h264", 160, 90));
  touch("b.jpg");
  // The cases are a text cut off midway, a list instead of an object, an empty file, and a proper
  // object whose entries have the wrong shape. Each round overwrites the index the round before
  // had rebuilt, so two probes mean that nothing of the damaged one was used.
  for (const char* damage :
       {"{\"a.mp4\": {\"sig\": ", "[1, 2]", "", "{\"a.mp4\": 5, \"b.jpg\": {\"meta\": []}}"}) {
    test::write_text(work / "index.json", damage);
    Library lib(root, work);
    lib.scan();
    EXPECT_EQ(lib.probed(), 2u) << damage;
    EXPECT_EQ(lib.find_by_id("a.mp4")->w, 160) << damage;
    auto index = read_json_file(work / "index.json");
    EXPECT_TRUE(index.contains("a.mp4") && index.contains("b.jpg")) << damage;
  }
}

TEST_F(LibraryScan, ItemRecordsForVideosAndPhotos) {
  touch("trip/clip.mp4",
        clip_json("h264", 1920, 1080, "yuv420p", R"(,"tags":{"creation_time":"2024-05-12T08:30:15Z"})"));
  test::JpegSpec photo;
  photo.orientation = 6;
  photo.frame = {{4000, 3000}};
  photo.date_time_original = "2024:05:12 10:30:15";
  photo.offset_time_original = "+02:00";
  // The name carries a date in 2020 on purpose: the time has to come from the EXIF block, which
  // wins over the name.
  test::write_jpeg(root / "IMG_20200101_101010.jpg", photo);
  touch("shot.png");
  set_mtime(root / "shot.png", 1600000000);
  Library lib(root, work);
  lib.scan();

  const Item& v = *lib.find_by_id("trip/clip.mp4");
  EXPECT_EQ(v.kind, "video");
  EXPECT_EQ(v.size, static_cast<int64_t>(fs::file_size(root / "trip/clip.mp4")));
  EXPECT_EQ(v.dur, 2.5);
  EXPECT_EQ(v.fps, 25.0);
  EXPECT_EQ(v.vcodec, "h264");
  EXPECT_EQ(v.pix, "yuv420p");
  EXPECT_EQ(v.audio, true);
  EXPECT_EQ(v.hdr, false);
  EXPECT_EQ(v.direct, true);
  // What does not apply to a kind is left unset instead of zero: a clip has no orientation, a
  // photo no duration, sound or direct flag.
  EXPECT_EQ(v.orient, std::nullopt);
  EXPECT_EQ(v.t_utc, 1715502615.0);
  EXPECT_EQ(v.tsrc, "meta-utc");

  const Item& p = *lib.find_by_id("IMG_20200101_101010.jpg");
  EXPECT_EQ(p.kind, "photo");
  EXPECT_EQ(p.w, 3000);
  EXPECT_EQ(p.h, 4000);
  EXPECT_EQ(p.orient, 6);
  EXPECT_EQ(p.dur, std::nullopt);
  EXPECT_EQ(p.audio, std::nullopt);
  EXPECT_EQ(p.direct, std::nullopt);
  // 10:30:15 at +02:00 is 08:30:15 UTC, the same instant as the clip's creation_time. t_local
  // keeps the camera's own clock reading without the offset.
  EXPECT_EQ(p.t_utc, 1715502615.0);
  EXPECT_EQ(p.t_local, "2024-05-12T10:30:15");
  EXPECT_EQ(p.tsrc, "exif");

  const Item& png = *lib.find_by_id("shot.png");
  // An empty .png yields no frame size, but orientation still has its default of 1, and with no
  // date in the name the time falls back to the file's mtime.
  EXPECT_EQ(png.orient, 1);
  EXPECT_EQ(png.w, std::nullopt);
  EXPECT_EQ(png.tsrc, "mtime");
  EXPECT_EQ(png.t_utc, 1600000000.0);
}

TEST_F(LibraryScan, DirectPlay) {
  touch("uhd.mp4", clip_json("h264", 3840, 2160));
  touch("fhd.mov", clip_json("h264", 1920, 1080));
  touch("fhd.mkv", clip_json("h264", 1920, 1080));
  touch("PORTRAIT.M4V", clip_json("h264", 1080, 1920, "yuvj420p"));
  touch("ten.mp4", clip_json("h264", 1920, 1080, "yuv420p10le"));
  touch("hevc.mp4", clip_json("hevc", 1920, 1080));
  touch("unknown.mp4");
  Library lib(root, work);
  lib.scan();
  // Most refusals differ from fhd.mov in one point: size for uhd, container for the .mkv, bit
  // depth for ten, codec for hevc. 1080x1920 passes, so the size limit allows for upright clips,
  // and the full-range yuvj420p counts like yuv420p.
  const std::pair<const char*, bool> cases[] = {
      {"uhd.mp4", false}, {"fhd.mov", true},   {"fhd.mkv", false},    {"PORTRAIT.M4V", true},
      {"ten.mp4", false}, {"hevc.mp4", false}, {"unknown.mp4", false}};
  for (auto [id, direct] : cases) EXPECT_EQ(lib.find_by_id(id)->direct, direct) << id;
  // An unknown size does not speak against direct play, whereas unknown.mp4 above, which has no
  // codec either, is refused.
  EXPECT_TRUE(plays_direct("h264", "yuv420p", std::nullopt, std::nullopt, ".mp4"));
}

// Plays the part of the proxy queue for public_record. Tests set the two members directly; a key
// without an entry gives an empty state.
class FakeJobs : public ProxyStates {
 public:
  bool off = false;
  std::map<std::string, std::string> states;
  bool no_proxy() const override { return off; }
  std::string proxy_state(const std::string& key) const override {
    auto it = states.find(key);
    return it == states.end() ? "" : it->second;
  }
};

TEST_F(LibraryScan, PublicRecord) {
  touch("clip.mkv", clip_json("h264", 160, 90));
  touch("direct.mp4", clip_json("h264", 160, 90));
  touch("photo.jpg");
  set_mtime(root / "photo.jpg", 1600000000);
  Library lib(root, work);
  lib.scan();
  const Item& clip = *lib.find_by_id("clip.mkv");
  const Item& direct = *lib.find_by_id("direct.mp4");
  const Item& photo = *lib.find_by_id("photo.jpg");

  Json r = lib.public_record(clip, nullptr);
  std::vector<std::string> keys;
  // Json keeps members in the order they were added, so this checks the order as well as the
  // names. It also shows that a clip with neither copy nor proxy gets no lowres and no proxy_src.
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_THAT(keys,
              ElementsAre("key", "id", "name", "kind", "size", "t_utc", "t_local", "tsrc", "dur", "w", "h",
                          "fps", "vcodec", "audio", "hdr", "direct", "orient", "thumb", "sprite", "proxy"));
  EXPECT_EQ(r["orient"], nullptr);
  EXPECT_EQ(r["direct"], false);
  EXPECT_EQ(r["thumb"], false);
  EXPECT_EQ(r["proxy"], "queued");

  FakeJobs jobs;
  jobs.states[clip.key] = "running";
  EXPECT_EQ(lib.public_record(clip, &jobs)["proxy"], "running");
  EXPECT_EQ(lib.public_record(direct, &jobs)["proxy"], "direct");
  // With proxies switched off even the .mkv is reported as direct, and the running state set above
  // no longer counts.
  jobs.off = true;
  EXPECT_EQ(lib.public_record(clip, &jobs)["proxy"], "direct");
  test::write_text(lib.proxy(clip.key), "x");
  test::write_text(lib.thumb(clip.key), "x");
  test::write_text(lib.sprite(clip.key), "x");
  Json done = lib.public_record(clip, &jobs);
  // A proxy file on disk outranks both the switch and the running state, which are still set at
  // this point.
  EXPECT_EQ(done["proxy"], "done");
  EXPECT_EQ(done["thumb"], true);
  EXPECT_EQ(done["sprite"], true);

  Json p = lib.public_record(photo, &jobs);
  // contains is used here because [] would add the missing member to the record and spoil the
  // comparison that follows.
  EXPECT_FALSE(p.contains("proxy"));
  EXPECT_EQ(p, (Json{{"key", photo.key},
                     {"id", "photo.jpg"},
                     {"name", "photo.jpg"},
                     {"kind", "photo"},
                     {"size", 0},
                     {"t_utc", 1600000000.0},
                     {"t_local", nullptr},
                     {"tsrc", "mtime"},
                     {"dur", nullptr},
                     {"w", nullptr},
                     {"h", nullptr},
                     {"fps", nullptr},
                     {"vcodec", nullptr},
                     {"audio", nullptr},
                     {"hdr", nullptr},
                     {"direct", nullptr},
                     {"orient", 1},
                     {"thumb", false},
                     {"sprite", false}}));
}

TEST(Library, ServiceFolderAndPaths) {
  test::TempDir tmp;
  // Constructing the Library creates the service folder with its subfolders, and the parent that
  // did not exist yet; no scan is needed for that.
  Library lib(tmp / "root", tmp / "root/_montra");
  for (const char* sub : {"thumbs", "sprites", "proxies", "briefs", "transcripts"})
    EXPECT_TRUE(fs::is_directory(tmp / "root/_montra" / sub)) << sub;
  EXPECT_EQ(lib.thumb("abc"), tmp / "root/_montra/thumbs/abc.jpg");
  EXPECT_EQ(lib.sprite("abc"), tmp / "root/_montra/sprites/abc.jpg");
  EXPECT_EQ(lib.proxy("abc"), tmp / "root/_montra/proxies/abc.mp4");
  EXPECT_EQ(lib.p("state.json"), tmp / "root/_montra/state.json");
  EXPECT_FALSE(fs::exists(tmp / "root/_montra/analysis"));
  // The form of p with a folder and a name creates the folder while building the path, so the
  // check that analysis is absent has to stand before this call.
  EXPECT_EQ(lib.p("analysis", "k.json"), tmp / "root/_montra/analysis/k.json");
  EXPECT_TRUE(fs::is_directory(tmp / "root/_montra/analysis"));
  EXPECT_EQ(lib.ver(), 0u);
  lib.raise_ver();
  lib.raise_ver();
  EXPECT_EQ(lib.ver(), 2u);
  EXPECT_TRUE(lib.items().empty());
  EXPECT_TRUE(lib.order().empty());
}

TEST(Library, BadExclusionPatternIsNamed) {
  test::TempDir tmp;
  try {
    // Patterns are compiled in the constructor, so a bad one is reported before any scan. A valid
    // pattern stands first to show that the message picks out the faulty one.
    Library lib(tmp / "root", tmp / "work", {"ok", "(unclosed"});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("--exclude"));
    EXPECT_THAT(e.what(), HasSubstr("(unclosed"));
  }
}

TEST(Library, MediaKinds) {
  // An empty kind means that the name is no media file. A name that is nothing but an extension,
  // such as .mp4, has no extension in this sense, and neither has a bare mp4 or a name ending in a
  // dot.
  const std::pair<const char*, const char*> cases[] = {
      {"a.MP4", "video"},  {"a.m2ts", "video"}, {"a.MTS", "video"},  {"a.3gp", "video"},
      {"a.webm", "video"}, {"a.JPEG", "photo"}, {"a.webp", "photo"}, {"a.heic", ""},
      {"mp4", ""},         {".mp4", ""},        {"a.mp4.txt", ""},   {"a.", ""},
  };
  for (auto [name, kind] : cases) EXPECT_EQ(media_kind(name), kind) << name;
}

}  // namespace
}  // namespace montra
