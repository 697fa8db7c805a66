/*
 * Checks the JSON indenter, the command table and the shortcut builder by direct calls, the path
 * decoding through a real loopback socket, and the build information by pattern. Commands reach
 * their collaborators through the Deps handed to rest::Init, which is process-wide state: a test
 * that needs a callback must call Init before it issues a command. The server test polls until its
 * background thread answers and then sends its cases one after another.
 */
#include "rest/rest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "binfo/binfo.h"
#include "gc/gc.h"

namespace {

// Commas, colons and brackets inside a string must not trigger a line break, not even after an
// escaped quote. The number 1e2 has to come back spelled as it was, so reformatting may not pass
// it through a numeric value. Text that is not JSON, and empty input, give an error.
TEST(IndentJson, TwoSpacesKeepsOrderAndEmptyContainers) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[1,2],"e":{},"l":[]})",
       "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": {},\n  \"l\": []\n}"},
      {R"({"s":"a,b:{c}[\"x"})", "{\n  \"s\": \"a,b:{c}[\\\"x\"\n}"},
      {" [ ] ", "[]"},
      {"1e2", "1e2"},
  };
  for (const auto& c : cases) {
    auto r = rest::IndentJson(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r.value, c.want);
  }
  EXPECT_FALSE(rest::IndentJson("run gc 3 times").ok());
  EXPECT_FALSE(rest::IndentJson("").ok());
}

TEST(CommandTable, AnswersOfTheCommands) {
  std::atomic<int> gc_runs{0};
  std::string errmsg;
  rest::Deps deps;
  // The wrapper adds up what the collector reports, not what was requested, so the total below
  // also proves the cap: a request for 2147483647 adds 100.
  deps.runGC = [&](int n) {
    int ran = gc::RunGC(n);
    gc_runs += ran;
    return ran;
  };
  deps.edgeErrInfoUpload = [&](const std::string& m) { errmsg = m; };
  deps.edgeDevInfoUpload = [] {};
  deps.msgHandle = [](const std::string& t) -> base::Result<std::string> {
    if (t == "bad") return base::Error("[MsgHandle] invalid Op: 3. bad");
    return std::string(R"({"op":3,"d":{"code":200}})");
  };
  rest::Init(deps);

  struct Case {
    std::string cmd, body, want;
  };
  // Non-empty answers end in a newline, while a successful upload answers with nothing at all. A
  // rejected count is quoted back unchanged, which is why the body "3\n" puts a raw line break
  // inside the message. A handler error becomes plain text, and a handler's JSON answer is
  // indented.
  const Case cases[] = {
      {"gc", "3", "run gc 3 times\n"},
      {"gc", "", "run gc 1 times\n"},
      {"gc", "0", "run gc 1 times\n"},
      {"gc", "x", "invalid number: strconv.Atoi: parsing \"x\": invalid syntax\n"},
      {"gc", "3\n", "invalid number: strconv.Atoi: parsing \"3\n\": invalid syntax\n"},
      // Counts are the target's 32-bit int, and a request runs at most the collector's cap.
      {"gc", "2147483647", "run gc 100 times\n"},
      {"gc", "2147483648",
       "invalid number: strconv.Atoi: parsing \"2147483648\": value out of range\n"},
      {"gc", "-2147483649",
       "invalid number: strconv.Atoi: parsing \"-2147483649\": value out of range\n"},
      {"gc", "-2147483648", "run gc 1 times\n"},
      {"svrConfSet", "", "invalid cmd\n"},
      {"api/gc", "", "invalid cmd\n"},
      {"edgeDevInfo_upload", "", ""},
      {"edgeErrInfo_upload", "{}", "invalid json: no errmsg\n"},
      {"edgeErrInfo_upload", R"({"errmsg":5})", "invalid json: errmsg is not a string\n"},
      {"edgeErrInfo_upload", R"({"errmsg":"disk <full>"})", ""},
      {"commReq", "bad", "[MsgHandle] invalid Op: 3. bad\n"},
      {"commReq", "x", "{\n  \"op\": 3,\n  \"d\": {\n    \"code\": 200\n  }\n}\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rest::cmdHandle(c.cmd, c.body), c.want) << c.cmd << " " << c.body;
  EXPECT_EQ(gc_runs.load(), 3 + 1 + 1 + 100 + 1);  // "0", "" and negatives mean once
  EXPECT_EQ(errmsg, "disk <full>");
  // An array is valid JSON but has no errmsg member. Searching backwards from position 0 makes
  // this a starts-with test, so the rest of the message is left open.
  EXPECT_EQ(rest::cmdHandle("edgeErrInfo_upload", "[1]").rfind("invalid json: ", 0), 0u);
}

TEST(Shortcuts, BuildTheCommReqBodyWithAFreshId) {
  rest::Deps deps;
  // A fixed id makes the generated body predictable, so it can be compared as exact text, spaces
  // included.
  deps.msgGenID = [] { return std::string("0123456789abcdef0123"); };
  rest::Init(deps);
  auto [cmd, body] = rest::cliCommReqGen("getStat");
  EXPECT_EQ(cmd, "commReq");
  EXPECT_EQ(body, R"({"op": 2,"d": {"method": "getStat","id": "0123456789abcdef0123"}})");
  EXPECT_TRUE(rest::IsShortcut("edgeAllInfoGet"));
  EXPECT_FALSE(rest::IsShortcut("svrConfSet"));
}

// A loopback port nobody listens on now (the kernel's pick for an ephemeral bind).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which asks the kernel to choose one; getsockname
  // then writes the choice back into the same structure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One HTTP/1.0 request to the server on `port`; the whole answer, or empty when none came.
std::string Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The limit applies to one recv call, not to the whole exchange. A timeout ends the read loop
  // like a closed connection does, and whatever has arrived by then is returned.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The command in the request path is percent-decoded (either case of hex digit); a broken
// escape stays as it is and names no command.
TEST(Server, DecodesThePercentEscapesOfTheCommand) {
  rest::Deps deps;
  // The callback captures nothing, because the server thread may outlive this test. msgHandle
  // stays unset on purpose: "commReq not available" then shows that the escaped name was decoded
  // and recognised.
  deps.runGC = [](int n) { return n; };
  rest::Init(deps);
  const int port = FreePort();
  // The thread is detached and keeps serving after the test returns, so it takes its own copy of
  // the port.
  std::thread([port] { rest::restApi({true, port}); }).detach();
  auto post = [port](const std::string& target, const std::string& body) {
    std::string answer = Exchange(port, "POST " + target + " HTTP/1.0\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body);
    // The body starts four bytes after the blank line that ends the headers. A reply without that
    // separator becomes "no answer", which keeps it distinct from an empty body.
    auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string("no answer") : answer.substr(end + 4);
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The listener may not be up yet, so the first request is repeated until something comes back.
  // If ten seconds pass without an answer, the loop gives up and the cases below fail with "no
  // answer".
  while (post("/api/v1/cmd/gc", "1") == "no answer" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  struct Case {
    std::string target, want;
  };
  // %67%63 is "gc", and %6F and %6f are both "o". The query string does not become part of the
  // command, and escapes are decoded in the fixed part of the path too, as %63md shows. The broken
  // ones are an escape cut short, a lone percent sign and non-hex digits.
  const Case cases[] = {
      {"/api/v1/cmd/gc", "run gc 2 times\n"},
      {"/api/v1/cmd/%67%63", "run gc 2 times\n"},
      {"/api/v1/cmd/c%6Fmm%52eq", "commReq not available\n"},
      {"/api/v1/cmd/c%6fmm%52eq", "commReq not available\n"},
      {"/api/v1/cmd/%67c?x=%20", "run gc 2 times\n"},
      {"/api/v1/cmd/g%6", "invalid cmd\n"},
      {"/api/v1/cmd/gc%", "invalid cmd\n"},
      {"/api/v1/cmd/g%zzc", "invalid cmd\n"},
      {"/api/v1/%63md/gc", "run gc 2 times\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.target, "2"), c.want) << c.target;
}

TEST(BuildInfo, FourTextKeysInOrder) {
  // regex_match has to cover the whole text, so an extra key or another key order fails. The
  // package version is spelled out and must change here together with the real one; the user may
  // be empty.
  std::regex re(
      R"(^\{"pkg_ver":"1\.0\.2","src_ver":"[0-9a-f]{7}","build_time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d","build_user":"[^"]*"\}$)");
  EXPECT_TRUE(std::regex_match(binfo::Json(), re)) << binfo::Json();
}

}  // namespace
