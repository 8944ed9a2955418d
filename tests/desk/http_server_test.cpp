#include "desk/http_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desk/desk_env.h"
#include "desk/request.h"
#include "fixtures/http_client.h"

namespace montra {
namespace {

using test::HttpClient;
using test::HttpResponse;

namespace fs = std::filesystem;

std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

// A server with a few frame-level routes: files from a folder, fixed bytes, an echo of the body, one
// route that ignores the body and one that throws.
class FrameServer {
 public:
  explicit FrameServer(HttpLimits limits = {}) : dir_(test::test_root() / "frame") {
    fs::create_directories(dir_);
    server_ = std::make_unique<HttpServer>([this](Request& req) { serve(req); }, limits);
    if (!server_->bind(0)) throw std::runtime_error("bind failed");
    thread_ = std::thread([this] { server_->serve(); });
  }
  ~FrameServer() {
    server_->stop();
    thread_.join();
  }

  int port() const { return server_->port(); }
  size_t connections() const { return server_->connections(); }
  // Whether the last /watch request saw its client leave.
  std::atomic<int> gone_seen{0};
  fs::path put_file(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  fs::path dir() const { return dir_; }

 private:
  void serve(Request& req) {
    std::string target(req.target());
    if (target.rfind("/file/", 0) == 0) {
      req.send_file(dir_ / target.substr(6), "application/octet-stream",
                    target.find("cache") != std::string::npos);
    } else if (target == "/bytes") {
      req.send_bytes("{\"a\":1}", JSON_TYPE, 200, {{"X-One", "1"}, {"X-Two", "2"}});
    } else if (target == "/echo") {
      req.send_bytes(req.body(), "text/plain");
    } else if (target == "/ignore") {
      req.send_json(Json{{"ok", true}});
    } else if (target == "/watch") {
      // Long work that stops once nobody waits for it.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < until && !req.client_gone())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (req.client_gone()) ++gone_seen;
      req.send_json(Json{{"ok", true}});
    } else if (target == "/boom") {
      throw std::runtime_error("boom in a route");
    } else {
      req.send_json(Json{{"error", "not found"}}, 404);
    }
  }

  fs::path dir_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

TEST(HttpServer, BindReportsATakenPort) {
  HttpServer a([](Request& r) { r.send_empty(204); });
  ASSERT_TRUE(a.bind(0));
  ASSERT_GT(a.port(), 0);
  HttpServer b([](Request& r) { r.send_empty(204); });
  std::string error;
  EXPECT_FALSE(b.bind(a.port(), &error));
  EXPECT_NE(error.find("bind"), std::string::npos);
  EXPECT_EQ(b.port(), 0);
}

TEST(HttpServer, FileRangesOverTheWire) {
  FrameServer s;
  s.put_file("k1000", pattern_bytes(1000));
  s.put_file("empty", "");
  struct Case {
    std::string file;
    std::optional<std::string> range;
    int status;
    std::optional<std::string> content_range;
    size_t start, length;
  };
  const std::vector<Case> cases = {
      {"k1000", std::nullopt, 200, std::nullopt, 0, 1000},
      {"k1000", "bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
      {"k1000", "bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"k1000", "bytes=500-5000", 206, "bytes 500-999/1000", 500, 500},
      {"k1000", "bytes=0-99,200-299", 206, "bytes 0-99/1000", 0, 100},
      {"k1000", "bytes=1000-", 416, "bytes */1000", 0, 0},
      {"k1000", "bytes=500-100", 416, "bytes */1000", 0, 0},
      {"k1000", "bytes=garbage", 200, std::nullopt, 0, 1000},
      {"empty", "bytes=0-", 416, "bytes */0", 0, 0},
      {"empty", std::nullopt, 200, std::nullopt, 0, 0},
  };
  const std::string content = pattern_bytes(1000);
  // All on one connection: a wrong length anywhere garbles every answer after it.
  HttpClient c(s.port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file + " " + k.range.value_or("(no range)"));
    test::HeaderList h;
    if (k.range) h.emplace_back("Range", *k.range);
    HttpResponse r = c.request("GET", "/file/" + k.file, h);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.header("Content-Range"), k.content_range);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(k.length));
    if (k.status == 416) {
      EXPECT_EQ(r.headers.size(), 2u) << "416 carries only Content-Range and Content-Length";
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
      EXPECT_EQ(r.header("Cache-Control"), "no-cache");
      EXPECT_EQ(r.body, k.file == "empty" ? "" : content.substr(k.start, k.length));
    }
  }
}

TEST(HttpServer, LargeFilesStreamAcrossPieces) {
  FrameServer s;
  const std::string content = pattern_bytes(3 * FILE_PIECE + 12345);
  s.put_file("big-cache", content);
  HttpClient c(s.port());
  HttpResponse whole = c.request("GET", "/file/big-cache");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Cache-Control"), "max-age=3600");
  EXPECT_TRUE(whole.body == content) << "whole file differs";
  HttpResponse part = c.request("GET", "/file/big-cache", {{"Range", "bytes=200000-600000"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == content.substr(200000, 400001)) << "range differs";
}

TEST(HttpServer, MissingFilesAndFoldersAreNotFound) {
  FrameServer s;
  fs::create_directories(s.dir() / "folder");
  HttpClient c(s.port());
  for (std::string name : {"nothing-here", "folder"}) {
    HttpResponse r = c.request("GET", "/file/" + name);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, R"({"error":"not found"})");
  }
}

TEST(HttpServer, HeadHasTheHeadersOfGetWithoutBody) {
  FrameServer s;
  s.put_file("k1000", pattern_bytes(1000));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/bytes", ""},
      {"/file/k1000", ""},
      {"/file/k1000", "bytes=100-199"},
      {"/file/k1000", "bytes=5000-"},
      {"/file/none", ""},
  };
  HttpClient c(s.port());
  for (const auto& [target, range] : cases) {
    SCOPED_TRACE(target + " " + range);
    test::HeaderList h;
    if (!range.empty()) h.emplace_back("Range", range);
    HttpResponse get = c.request("GET", target, h);
    HttpResponse head = c.request("HEAD", target, h);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.headers, get.headers);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.body, "");
  }
  // Had any HEAD answer carried a body, this answer would be read from its bytes.
  EXPECT_EQ(c.request("GET", "/bytes").body, R"({"a":1})");
}

TEST(HttpServer, SendBytesHeadersInOrder) {
  FrameServer s;
  HttpResponse r = test::http_request(s.port(), "GET", "/bytes");
  test::HeaderList expected = {{"Content-Type", "application/json; charset=utf-8"},
                               {"Content-Length", "7"},
                               {"Cache-Control", "no-store"},
                               {"X-One", "1"},
                               {"X-Two", "2"}};
  EXPECT_EQ(r.headers, expected);
}

TEST(HttpServer, KeepAliveServesRequestsOneAfterAnother) {
  FrameServer s;
  HttpClient c(s.port());
  EXPECT_EQ(c.request("POST", "/echo", {}, "first").body, "first");
  EXPECT_EQ(c.request("GET", "/bytes").status, 200);
  // Pipelined: both requests in one write; the body boundary must be exact.
  c.send_raw(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /bytes HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_response()->body, "abc");
  EXPECT_EQ(c.read_response()->body, R"({"a":1})");
}

TEST(HttpServer, UnreadBodyIsSkippedBeforeTheNextRequest) {
  FrameServer s;
  HttpClient c(s.port());
  EXPECT_EQ(c.request("POST", "/ignore", {}, std::string(100000, 'x')).status, 200);
  EXPECT_EQ(c.request("GET", "/bytes").body, R"({"a":1})");
}

TEST(HttpServer, BodyAfterContinue) {
  FrameServer s;
  HttpClient c(s.port());
  c.send_raw("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto interim = c.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.send_raw("hello");
  EXPECT_EQ(c.read_response()->body, "hello");
}

TEST(HttpServer, ClientAskingToCloseIsClosedAfterTheAnswer) {
  FrameServer s;
  HttpClient c(s.port());
  EXPECT_EQ(c.request("GET", "/bytes", {{"Connection", "close"}}).status, 200);
  EXPECT_TRUE(c.closed_by_server());
}

TEST(HttpServer, ExceptionClosesTheConnectionAndTheServerGoesOn) {
  FrameServer s;
  testing::internal::CaptureStderr();
  HttpClient c(s.port());
  c.send_request("GET", "/boom");
  auto answer = c.read_response();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(answer) << "a failing route sends no answer";
  EXPECT_NE(err.find("boom in a route"), std::string::npos) << err;
  EXPECT_NE(err.find("GET /boom"), std::string::npos) << err;
  EXPECT_EQ(test::http_request(s.port(), "GET", "/bytes").status, 200);
}

TEST(HttpServer, MalformedRequestGets400AndClose) {
  FrameServer s;
  HttpClient c(s.port());
  c.send_raw("NOT A REQUEST\r\n\r\n");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(c.closed_by_server());
}

TEST(HttpServer, SlowClientDoesNotHoldUpOthers) {
  FrameServer s;
  HttpClient slow(s.port());
  slow.send_raw("GET /bytes HTTP/1.1\r\nHost: x\r\n");  // the head is not finished yet
  HttpClient quick(s.port());
  EXPECT_EQ(quick.request("GET", "/bytes").status, 200);
  slow.send_raw("\r\n");
  EXPECT_EQ(slow.read_response()->status, 200);
}

TEST(HttpServer, ClientLeavingMidFileEndsQuietly) {
  auto s = std::make_unique<FrameServer>();
  // A sparse file far larger than the socket buffers: the server is still writing when we leave.
  fs::path big = s->dir() / "sparse";
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 256 << 20), 0);
    ::close(fd);
  }
  testing::internal::CaptureStderr();
  {
    HttpClient c(s->port());
    c.send_request("GET", "/file/sparse");
    ASSERT_FALSE(c.closed_by_server());  // the answer has begun
  }                                      // closed without reading the rest
  EXPECT_EQ(test::http_request(s->port(), "GET", "/bytes").status, 200);
  s.reset();  // waits for every connection thread, the abandoned transfer's included
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(HttpServer, StopEndsOpenConnections) {
  auto s = std::make_unique<FrameServer>();
  HttpClient idle(s->port());
  EXPECT_EQ(idle.request("GET", "/bytes").status, 200);
  s.reset();  // returns only once the idle connection's thread is done
  EXPECT_TRUE(idle.closed_by_server());
}

TEST(HttpServer, SilentAndSlowConnectionsAreClosed) {
  HttpLimits limits;
  limits.idle_timeout = std::chrono::milliseconds(300);
  limits.header_timeout = std::chrono::milliseconds(300);
  FrameServer s(limits);
  HttpClient silent(s.port());
  HttpClient half(s.port());
  half.send_raw("GET /bytes HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  HttpClient trickle(s.port());
  trickle.send_raw("GET /bytes HTTP/1.1\r\n");
  // A byte at a time keeps the connection busy but never finishes the head.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    try {
      trickle.send_raw("X");
    } catch (const std::exception&) {
      break;  // already closed
    }
  }
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(half.closed_by_server());
  EXPECT_TRUE(trickle.closed_by_server());
  // A client that keeps talking is served across the idle limit's length.
  HttpClient busy(s.port());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(busy.request("GET", "/bytes").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST(HttpServer, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  HttpLimits limits;
  limits.max_connections = 4;
  FrameServer s(limits);
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<HttpClient>(s.port()));
    EXPECT_EQ(idle.back()->request("GET", "/bytes").status, 200);
  }
  // A fifth client is served, and the first of the idle ones (the oldest) gave way.
  HttpClient fifth(s.port());
  EXPECT_EQ(fifth.request("GET", "/bytes").status, 200);
  EXPECT_TRUE(idle[0]->closed_by_server());
  // The dropped connection leaves the count once its own thread has closed it, a moment after its client
  // saw the end.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (s.connections() > 4u && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LE(s.connections(), 4u);
  EXPECT_EQ(idle[3]->request("GET", "/bytes").status, 200);
}

TEST(HttpServer, WorkStopsWhenTheClientLeaves) {
  FrameServer s;
  {
    HttpClient c(s.port());
    c.send_request("GET", "/watch");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }  // gone without waiting for the answer
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s.gone_seen == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s.gone_seen, 1);
}

TEST(HttpServer, BodiesPastTheLimitAreRefusedUnread) {
  FrameServer s;
  // Bodies are held in memory whole: a length past the limit is refused from its head alone, and a
  // body that grows past it while it arrives (chunked) ends the connection.
  HttpClient c(s.port());
  c.send_raw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2147483648\r\n\r\n");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(c.closed_by_server());

  HttpClient chunked(s.port());
  chunked.send_raw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
  try {
    for (int i = 0; i < 80; ++i) chunked.send_raw(chunk);
  } catch (const std::exception&) {
    // the server closed while we were still sending
  }
  EXPECT_TRUE(chunked.closed_by_server());
  EXPECT_EQ(test::http_request(s.port(), "POST", "/echo", {}, "small").body, "small");
}

TEST(HttpServer, ATrickledBodyEndsAtItsWholeTime) {
  HttpLimits limits;
  limits.body_timeout = std::chrono::seconds(20);  // no single pause is long enough to end it
  limits.body_time = std::chrono::milliseconds(300);
  FrameServer s(limits);
  HttpClient c(s.port());
  c.send_raw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  int sent = 0;
  try {
    for (; sent < 100; ++sent) {
      c.send_raw("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } catch (const std::exception&) {
    // closed while we were still sending
  }
  EXPECT_LT(sent, 100);
  EXPECT_TRUE(c.closed_by_server());
  // A body that arrives at once is still served.
  EXPECT_EQ(test::http_request(s.port(), "POST", "/echo", {}, "whole").body, "whole");
}

TEST(HttpServer, AClientThatTakesNothingIsLetGo) {
  HttpLimits limits;
  limits.write_timeout = std::chrono::milliseconds(300);
  FrameServer s(limits);
  // More than the socket buffers of both ends hold, so the server's write has to wait for the reader.
  s.put_file("big.bin", pattern_bytes(size_t{48} << 20));
  HttpClient sleeper(s.port());
  sleeper.send_request("GET", "/file/big.bin");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (s.connections() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(s.connections(), 0u);
}

TEST(HttpServer, AtTheCapAClientThatTakesNothingMakesRoom) {
  HttpLimits limits;
  limits.write_timeout = std::chrono::seconds(60);  // longer than the test: only the cap can end them
  limits.stuck_write = std::chrono::milliseconds(100);
  limits.max_connections = 2;
  FrameServer s(limits);
  s.put_file("big.bin", pattern_bytes(size_t{48} << 20));
  HttpClient a(s.port()), b(s.port());
  a.send_request("GET", "/file/big.bin");
  b.send_request("GET", "/file/big.bin");
  // Until both writes have waited past the grace time the server is full; then one of them gives way.
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (status != 200 && std::chrono::steady_clock::now() < until) {
    status = test::http_request(s.port(), "GET", "/bytes").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace montra
