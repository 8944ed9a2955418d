// Who listens on the model port: the socket tables the kernel publishes, read line by line, and the
// verdict on a real socket of this process.

#include "llm/port.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "core/process.h"
#include "core/text.h"
#include "fixtures/file_server.h"

namespace montra::test {
namespace {

// An address word as the kernel prints it: the address's bytes read as one number of this machine.
std::string word(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  // The bytes are copied in memory order, so the number follows this machine's byte order, as the
  // kernel's own printing does. On a little-endian machine 127, 0, 0, 1 is read as 0x0100007F and
  // printed as "0100007F".
  const unsigned char bytes[4] = {a, b, c, d};
  uint32_t w = 0;
  std::memcpy(&w, bytes, 4);
  // Eight hex digits and the closing zero byte fill this array exactly.
  char text[9];
  std::snprintf(text, sizeof text, "%08X", w);
  return text;
}

std::string v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) { return word(a, b, c, d); }
// ::ffff:a.b.c.d
std::string mapped(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  // An IPv6 address is printed as four separate 32-bit words, so each group of four bytes is
  // converted by itself. Converting all sixteen bytes as one number would put the words in the
  // wrong order on a little-endian machine.
  return word(0, 0, 0, 0) + word(0, 0, 0, 0) + word(0, 0, 0xff, 0xff) + word(a, b, c, d);
}

// Every field is taken as text, not as a number, so that a case can also pass a malformed one,
// such as a port of five digits. Port and state are hexadecimal, uid and inode decimal: "2258" is
// 2*4096 + 2*256 + 5*16 + 8 = 8792.
std::string line(const std::string& local, const std::string& port, const std::string& state,
                 const std::string& uid, const std::string& inode) {
  return "   3: " + local + ":" + port + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " +
         uid + "        0 " + inode + " 1 0000000000000000 100 0 0 10 0";
}

TEST(ModelPort, SocketTableLines) {
  struct Case {
    std::string what, text;
    // Empty means that the parser must reject the line.
    std::optional<TcpSocketLine> socket;
  };
  const std::string lo = v4(127, 0, 0, 1);
  // State 0A is a listening socket and 01 an established connection. The line cut to 60 characters
  // ends inside the timer field, before uid and inode, and substr(5) drops "   3:" so that the
  // line starts at the address. The malformed lines each break one field, which shows which check
  // rejected them.
  const Case cases[] = {
      {"a listener on 127.0.0.1:8792", line(lo, "2258", "0A", "1000", "4242"),
       TcpSocketLine{"127.0.0.1", 8792, 10, 1000, 4242}},
      {"every address", line(v4(0, 0, 0, 0), "0050", "0A", "0", "7"), TcpSocketLine{"0.0.0.0", 80, 10, 0, 7}},
      {"a connection", line(v4(192, 168, 1, 20), "D431", "01", "1001", "99"),
       TcpSocketLine{"192.168.1.20", 54321, 1, 1001, 99}},
      {"IPv6 any", line(std::string(32, '0'), "2258", "0A", "1000", "5"), TcpSocketLine{"::", 8792, 10, 1000, 5}},
      {"IPv4 in IPv6", line(mapped(127, 0, 0, 1), "2258", "0A", "1000", "6"),
       TcpSocketLine{"::ffff:127.0.0.1", 8792, 10, 1000, 6}},
      {"lower-case hex", line(to_lower_ascii(lo), "22ab", "0a", "1", "2"),
       TcpSocketLine{"127.0.0.1", 0x22ab, 10, 1, 2}},
      {"the heading",
       "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
       std::nullopt},
      {"empty", "", std::nullopt},
      {"cut short", line(lo, "2258", "0A", "1000", "4242").substr(0, 60), std::nullopt},
      {"an address of six digits", line("00007F", "2258", "0A", "1000", "1"), std::nullopt},
      {"a port of five digits", line(lo, "22580", "0A", "1000", "1"), std::nullopt},
      {"no port", "   3: " + lo + " 00000000:0000 0A 0 0 0 1000 0 1", std::nullopt},
      {"a state of three digits", line(lo, "2258", "00A", "1000", "1"), std::nullopt},
      {"a negative uid", line(lo, "2258", "0A", "-1", "1"), std::nullopt},
      {"an inode with letters", line(lo, "2258", "0A", "1000", "12ab"), std::nullopt},
      {"an inode past 64 bits", line(lo, "2258", "0A", "1000", "99999999999999999999999"), std::nullopt},
      {"no slot number", line(lo, "2258", "0A", "1000", "1").substr(5), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = parse_proc_net_tcp_line(c.text);
    // This must stop the test on a mismatch, because the lines below dereference both optionals.
    // When both are empty there is nothing left to compare.
    ASSERT_EQ(got.has_value(), c.socket.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->local, c.socket->local);
    EXPECT_EQ(got->port, c.socket->port);
    EXPECT_EQ(got->state, c.socket->state);
    EXPECT_EQ(got->uid, c.socket->uid);
    EXPECT_EQ(got->inode, c.socket->inode);
  }
}

TEST(ModelPort, OnlyListenersAConnectionTo127001CanReachCount) {
  // Each socket has its own inode, 1 to 9, so the inodes alone tell which rows were kept. The
  // heading and the last line are no sockets and must be skipped without spoiling the other rows.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n" +
      line(v4(127, 0, 0, 1), "2258", "0A", "1000", "1") + "\n" +       // here
      line(v4(127, 0, 0, 1), "2259", "0A", "1000", "2") + "\n" +       // another port
      line(v4(127, 0, 0, 1), "2258", "01", "1000", "3") + "\n" +       // a connection, not a listener
      line(v4(0, 0, 0, 0), "2258", "0A", "1001", "4") + "\n" +         // every address
      line(v4(192, 168, 1, 2), "2258", "0A", "1001", "5") + "\n" +     // another address
      line(v4(127, 0, 0, 2), "2258", "0A", "1001", "6") + "\n" +       // another loopback address
      line(std::string(32, '0'), "2258", "0A", "1001", "7") + "\n" +   // IPv6 any, IPv4 too
      line(mapped(127, 0, 0, 1), "2258", "0A", "1001", "8") + "\n" +   // IPv4 127.0.0.1 in IPv6
      line(word(0, 0, 0, 0) + word(0, 0, 0, 0) + word(0, 0, 0, 0) + word(0, 0, 0, 1), "2258", "0A", "1001",
           "9") +  // ::1, which IPv4 never reaches
      "\nbroken line\n";
  std::vector<uint64_t> inodes;
  for (const TcpSocketLine& s : loopback_listeners(table, 8792)) inodes.push_back(s.inode);
  // The comparison is also about order: the rows come back as they stand in the table. 2 and 3
  // fail on port and state, 5, 6 and 9 on the address.
  EXPECT_EQ(inodes, (std::vector<uint64_t>{1, 4, 7, 8}));
  EXPECT_TRUE(loopback_listeners(table, 8000).empty());
  EXPECT_TRUE(loopback_listeners("", 8792).empty());
}

TEST(ModelPort, APortIsTheProcesssOnlyWhileItsOwnSocketListens) {
  // The descriptor has to stay open until the last verdict but one, since closing it ends the
  // listening.
  const auto [fd, port] = listen_loopback();
  EXPECT_EQ(port_holder(port, static_cast<int>(::getpid())), PortHolder::Process);
  // No process of ours, or one that holds no such socket: someone else listens.
  EXPECT_EQ(port_holder(port, 0), PortHolder::Other);
  ProcessOptions o;
  o.argv = {"sleep", "60"};
  // The child must not inherit the listening descriptor: it would then hold the same socket, and
  // the verdict Other would no longer fit. Its 60 seconds only need to outlast the check.
  Process other = Process::start(o);
  EXPECT_EQ(port_holder(port, other.pid()), PortHolder::Other);
  other.kill();
  ::close(fd);
  // With the socket closed even the former owner's pid gives Nobody, which is a different verdict
  // from a port that somebody else holds.
  EXPECT_EQ(port_holder(port, static_cast<int>(::getpid())), PortHolder::Nobody);
}

}  // namespace
}  // namespace montra::test
