// The cameras' low-resolution copies: which file pairs with which clip, what a probe of one says, and
// when it becomes the proxy as it is, the encode's input, or nothing.

#include "library/companion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "library/library.h"
#include "library/previews.h"

namespace montra {
namespace {

using ::testing::ElementsAre;

TEST(Companion, NamesThatPair) {
  struct Case {
    const char* clip;
    const char* copy;
    int fit;
  };
  const Case cases[] = {
      {"GX010001.MP4", "GL010001.LRV", 1},   // GoPro HERO8 and later: HEVC clip, H.264 copy
      {"GH010001.MP4", "GL010001.LRV", 1},   // HERO6/7
      {"gx010001.mp4", "gl010001.lrv", 1},   // copied by a tool that lowers names
      {"GX020001.MP4", "GL010001.LRV", 0},   // another chapter
      {"GX010002.MP4", "GL010001.LRV", 0},   // another file
      {"GL010001.MP4", "GL010001.LRV", 2},   // same stem always pairs
      {"GOPR0001.MP4", "GOPR0001.LRV", 2},   // older GoPro
      {"DJI_0042.MP4", "DJI_0042.LRF", 2},   // DJI
      {"DJI_0042.MP4", "DJI_0042.lrf", 2},   // any case of the extension
      {"DJI_0042.MP4", "DJI_0043.LRF", 0},
      {"DJI_0042.MP4", "DJI_0042.THM", 0},   // a thumbnail, not a copy
      {"DJI_0042.MP4", "DJI_0042.MOV", 0},   // footage of its own
      {"DJI_0042.JPG", "DJI_0042.LRF", 0},   // photos have no copy
      {"GXA10001.MP4", "GLA10001.LRV", 0},   // not GoPro's numbering
      {"GX010001.MP4", "GX010001.LRV.bak", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(companion_fit(c.clip, c.copy), c.fit) << c.clip << " " << c.copy;
  EXPECT_TRUE(is_companion_name("A.LrV"));
  EXPECT_FALSE(is_companion_name("A.THM"));
}

TEST(Companion, ProbeReadsStreamsAndKeyFrameDistance) {
  // Packets of sound come between the picture's; the picture's key frames are 0.5 s apart, and the read
  // ends 0.7 s after the last one.
  const Json ff = Json::parse(R"({
    "packets": [
      {"stream_index": 0, "pts_time": "0.000000", "flags": "K_"},
      {"stream_index": 1, "pts_time": "0.000000", "flags": "K_"},
      {"stream_index": 0, "pts_time": "0.250000", "flags": "__"},
      {"stream_index": 1, "pts_time": "0.900000", "flags": "K_"},
      {"stream_index": 0, "pts_time": "0.500000", "flags": "K_"},
      {"stream_index": 0, "pts_time": "1.000000", "flags": "K_"},
      {"stream_index": 0, "pts_time": "N/A", "dts_time": "1.700000", "flags": "__"}
    ],
    "streams": [
      {"index": 0, "codec_type": "video", "codec_name": "h264", "pix_fmt": "yuv420p", "width": 864,
       "height": 480, "has_b_frames": 0},
      {"index": 1, "codec_type": "audio", "codec_name": "aac", "channels": 2},
      {"index": 2, "codec_type": "data"}
    ],
    "format": {"duration": "12.512000"}})");
  const CompanionProbe p = companion_from_json(ff);
  EXPECT_EQ(p.dur, 12.512);
  EXPECT_EQ(p.vcodec, "h264");
  EXPECT_EQ(p.pix, "yuv420p");
  EXPECT_EQ(p.w, 864);
  EXPECT_EQ(p.h, 480);
  EXPECT_EQ(p.has_b_frames, 0);
  EXPECT_TRUE(p.audio);
  EXPECT_EQ(p.acodec, "aac");
  EXPECT_EQ(p.channels, 2);
  ASSERT_TRUE(p.max_key_gap);
  EXPECT_NEAR(*p.max_key_gap, 0.7, 1e-9);
  EXPECT_NEAR(p.read_span, 1.7, 1e-9);
  EXPECT_TRUE(companion_audio_fits(p));

  // Nothing readable: no duration, no picture, no key frames.
  for (const char* text : {"{}", R"({"streams": 3, "packets": {"a": 1}})",
                           R"({"streams": [{"codec_type": "video", "width": "x"}], "format": {"duration": "-1"}})"}) {
    const CompanionProbe e = companion_from_json(Json::parse(text));
    EXPECT_FALSE(e.dur) << text;
    EXPECT_FALSE(e.max_key_gap) << text;
    EXPECT_EQ(e.w, 0) << text;
    EXPECT_FALSE(companion_audio_fits(e)) << text;
  }
}

TEST(Companion, WhatTheCopyIsUsedFor) {
  CompanionProbe good;
  good.dur = 10.0;
  good.vcodec = "h264";
  good.pix = "yuv420p";
  good.w = 864;
  good.h = 480;
  good.max_key_gap = 0.5;
  struct Case {
    const char* what;
    std::function<void(CompanionProbe&)> change;
    std::optional<double> original;
    CompanionUse use;
  };
  const Case cases[] = {
      {"fits", [](CompanionProbe&) {}, 10.05, CompanionUse::Proxy},
      {"key frames a second apart", [](CompanionProbe& p) { p.max_key_gap = 1.0; }, 10.0, CompanionUse::Proxy},
      {"full-range pixels", [](CompanionProbe& p) { p.pix = "yuvj420p"; }, 10.0, CompanionUse::Proxy},
      {"longer by a fifth of a second", [](CompanionProbe&) {}, 9.8, CompanionUse::Ignore},
      {"original of unknown length", [](CompanionProbe&) {}, std::nullopt, CompanionUse::Ignore},
      {"copy of unknown length", [](CompanionProbe& p) { p.dur.reset(); }, 10.0, CompanionUse::Ignore},
      {"no picture", [](CompanionProbe& p) { p.vcodec.clear(); }, 10.0, CompanionUse::Ignore},
      {"key frames 4 s apart", [](CompanionProbe& p) { p.max_key_gap = 4.0; }, 10.0, CompanionUse::Input},
      {"no key frame seen", [](CompanionProbe& p) { p.max_key_gap.reset(); }, 10.0, CompanionUse::Input},
      {"B-frames", [](CompanionProbe& p) { p.has_b_frames = 2; }, 10.0, CompanionUse::Input},
      {"HEVC", [](CompanionProbe& p) { p.vcodec = "hevc"; }, 10.0, CompanionUse::Input},
      {"10 bits", [](CompanionProbe& p) { p.pix = "yuv420p10le"; }, 10.0, CompanionUse::Input},
      {"2.7K", [](CompanionProbe& p) { p.w = 2704; }, 10.0, CompanionUse::Input},
  };
  for (const Case& c : cases) {
    CompanionProbe p = good;
    c.change(p);
    const CompanionVerdict v = judge_companion(p, c.original);
    EXPECT_EQ(v.use, c.use) << c.what << ": " << v.why;
    EXPECT_EQ(v.why.empty(), c.use == CompanionUse::Proxy) << c.what;
  }
}

TEST(Companion, ProxyCommandsReadTheCopy) {
  Item it;
  it.id = "GX010001.MP4";
  it.kind = "video";
  it.full = "/f/GX010001.MP4";
  it.fps = 59.94;
  // As it is: the picture copied, the sound kept or converted, or taken from the original.
  EXPECT_THAT(remux_proxy_args(it, "/f/GL010001.LRV", true, false),
              ElementsAre("-i", "/f/GL010001.LRV", "-map", "0:v:0", "-map", "0:a:0?", "-c:v", "copy", "-c:a",
                          "copy", "-movflags", "+faststart"));
  EXPECT_THAT(remux_proxy_args(it, "/f/GL010001.LRV", false, false),
              ElementsAre("-i", "/f/GL010001.LRV", "-map", "0:v:0", "-map", "0:a:0?", "-c:v", "copy", "-c:a",
                          "aac", "-b:a", "96k", "-ac", "2", "-movflags", "+faststart"));
  EXPECT_THAT(remux_proxy_args(it, "/f/GL010001.LRV", true, true),
              ElementsAre("-i", "/f/GL010001.LRV", "-i", "/f/GX010001.MP4", "-map", "0:v:0", "-map", "1:a:0?",
                          "-c:v", "copy", "-c:a", "aac", "-b:a", "96k", "-ac", "2", "-movflags", "+faststart"));
  // Encoded: the usual proxy, its picture read from the copy.
  std::vector<std::string> from_copy = proxy_args(it, 540, "/f/GL010001.LRV", false);
  std::vector<std::string> from_original = proxy_args(it, 540);
  ASSERT_EQ(from_copy.size(), from_original.size());
  EXPECT_EQ(from_copy[1], "/f/GL010001.LRV");
  EXPECT_EQ(from_original[1], "/f/GX010001.MP4");
  for (size_t i = 2; i < from_copy.size(); ++i) EXPECT_EQ(from_copy[i], from_original[i]) << i;
  EXPECT_EQ(thumb_args(it, "/f/GL010001.LRV")[3], "/f/GL010001.LRV");
}

}  // namespace
}  // namespace montra
