// The node behind a masquerading NAT, Chromium and a STUN server outside it. Runs under the
// browser harness's namespace ("outside", 10.77.0.1 on d0) and builds the rest itself:
//
//   node namespace               router namespace                  outside
//   lan0 192.168.77.2/24 ---- lanr 192.168.77.1/24
//   default via .1               wan 10.78.0.2/24  ------------- wanp 10.78.0.1/24
//                                default via 10.78.0.1             d0 10.77.0.1 (coturn, Chromium)
//                                MASQUERADE out of wan
//
// Nothing outside routes to 192.168.77.0/24, so the node's host candidate is useless to Chromium
// and only the server-reflexive one (10.78.0.2, the NAT's outside address) can carry the session.
// The stack's threads start on the test's main thread after it has entered the node namespace,
// so every socket the stack opens lives there; the browser and coturn start before, outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <regex>
#include <string>

#include "harness/browser/browser_test.h"
#include "once_event.h"
#include "platform/rtc/rtc.h"
#include "platform/rtc/stun_server.h"

namespace {

using namespace std::chrono_literals;

// A process that only holds a fresh network namespace open; dies with the test.
pid_t HoldNamespace() {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  if (read(ready[0], &ok, 1) != 1 || !ok) pid = -1;
  close(ready[0]);
  return pid;
}

std::string Shell(const std::string& script) {
  std::string out;
  FILE* p = popen(("bash -c '" + script + "' 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  if (status != 0) out += "\nexit status " + std::to_string(status);
  return status == 0 ? "" : out;
}

std::string In(pid_t ns, const std::string& cmd) {
  return "nsenter --net=/proc/" + std::to_string(ns) + "/ns/net " + cmd;
}

class NatTest : public harness::BrowserTest {
 protected:
  static void SetUpTestSuite() {
    node_ = HoldNamespace();
    router_ = HoldNamespace();
    ASSERT_GT(node_, 0);
    ASSERT_GT(router_, 0);
    const std::string n = std::to_string(node_), r = std::to_string(router_);
    std::string err = Shell(
        "set -e\n"
        "ip link add lan0 type veth peer name lanr\n"
        "ip link set lan0 netns " +
        n +
        "\n"
        "ip link set lanr netns " +
        r +
        "\n"
        "ip link add wan type veth peer name wanp\n"
        "ip link set wan netns " +
        r +
        "\n"
        "ip addr add 10.78.0.1/24 dev wanp\n"
        "ip link set wanp up\n" +
        In(node_, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1") + "\n" +
        In(node_, "ip link set lo up") + "\n" + In(node_, "ip addr add 192.168.77.2/24 dev lan0") +
        "\n" + In(node_, "ip link set lan0 up") + "\n" +
        In(node_, "ip route add default via 192.168.77.1") + "\n" +
        In(router_, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1") + "\n" +
        In(router_, "sysctl -qw net.ipv4.ip_forward=1") + "\n" +
        In(router_, "ip addr add 192.168.77.1/24 dev lanr") + "\n" +
        In(router_, "ip addr add 10.78.0.2/24 dev wan") + "\n" +
        In(router_, "ip link set lanr up") + "\n" + In(router_, "ip link set wan up") + "\n" +
        In(router_, "ip route add default via 10.78.0.1") + "\n" +
        In(router_, "iptables -t nat -A POSTROUTING -o wan -j MASQUERADE") + "\n");
    ASSERT_EQ(err, "");
    stun_ = new rtctest::StunServer("10.77.0.1");
    ASSERT_TRUE(stun_->Ready());
    BrowserTest::SetUpTestSuite();
    outside_ = open("/proc/self/ns/net", O_RDONLY);  // inherited by the commands run outside
    ASSERT_GE(outside_, 0);
    // From here on this thread, and every thread it starts, is inside the NAT.
    int fd = open(("/proc/" + n + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
  }
  static void TearDownTestSuite() {
    BrowserTest::TearDownTestSuite();
    delete stun_;
    stun_ = nullptr;
    if (outside_ >= 0) close(outside_);
    for (pid_t p : {node_, router_})
      if (p > 0) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
  }

  // Packets the router's MASQUERADE rule has rewritten so far.
  static long Masqueraded() {
    std::string out;
    FILE* p = popen(In(router_, "iptables -t nat -L POSTROUTING -v -n -x").c_str(), "r");
    if (!p) return -1;
    char buf[512];
    while (size_t k = fread(buf, 1, sizeof buf, p)) out.append(buf, k);
    pclose(p);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(\n\s*(\d+)\s+\d+\s+MASQUERADE)"))) return -1;
    return std::stol(m[1]);
  }

  static std::string Outside(const std::string& cmd) {
    return "nsenter --net=/proc/self/fd/" + std::to_string(outside_) + " " + cmd;
  }

  static inline int outside_ = -1;
  static inline pid_t node_ = -1;
  static inline pid_t router_ = -1;
  static inline rtctest::StunServer* stun_ = nullptr;
};

struct NatPeer {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannelStream> stream;
  std::string offer;
};

NatPeer ConnectThroughNat(harness::BrowserDriver& browser, const std::string& name) {
  NatPeer p;
  rtc::Configuration config;
  config.iceServers = {"stun:10.77.0.1:3478"};
  auto created = rtc::PeerConnection::Create(config);
  EXPECT_TRUE(created.ok()) << created.err.text();
  if (!created.ok()) return p;
  p.pc = created.value;
  auto ch = p.pc->CreateDataChannel("webrtc-datachannel").value;
  rtc_test::OnceEvent opened;  // shared with the handler, which may outlive this function
  ch->OnOpen([opened] { opened.Fire(); });
  auto done = p.pc->GatheringComplete();
  EXPECT_FALSE(p.pc->SetLocalDescription(p.pc->CreateOffer().value));
  EXPECT_TRUE(done.WaitFor(20s));
  p.offer = p.pc->LocalDescription()->sdp;
  std::string err;
  auto answer = browser.Must("acceptOffer", {{"pc", name}, {"sdp", p.offer}}, &err);
  EXPECT_FALSE(answer.is_null()) << err;
  if (answer.is_null()) return p;
  EXPECT_FALSE(
      p.pc->SetRemoteDescription({rtc::SdpType::kAnswer, answer["sdp"].get<std::string>()}));
  if (!opened.WaitFor(20s)) {
    ADD_FAILURE() << "channel did not open";
    return p;
  }
  EXPECT_FALSE(browser.Must("waitOpen", {{"pc", name}}, &err).is_null()) << err;
  p.stream = rtc::Detach(ch).value;
  return p;
}

TEST_F(NatTest, OfferCarriesTheNatsOutsideAddressAndChromiumConnectsThroughIt) {
  // The node's private network is not reachable from outside.
  EXPECT_NE(Shell(Outside("ip route get 192.168.77.2")), "");

  auto p = ConnectThroughNat(*browser_, "nat");
  EXPECT_TRUE(std::regex_search(
      p.offer, std::regex(R"(a=candidate:\S+ 1 udp \d+ 192\.168\.77\.2 \d+ typ host)")))
      << p.offer;
  EXPECT_TRUE(std::regex_search(
      p.offer,
      std::regex(
          R"(a=candidate:\S+ 1 udp \d+ 10\.78\.0\.2 \d+ typ srflx raddr 192\.168\.77\.2 rport \d+)")))
      << p.offer;
  EXPECT_TRUE(stun_->Logged("handle_turn_binding", 5s));
  ASSERT_TRUE(p.stream);

  std::string err;
  const std::string hello = "through the NAT";
  ASSERT_TRUE(
      p.stream->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}, true).ok());
  auto got = browser_->Must("messages", {{"pc", "nat"}, {"count", 1}}, &err);
  ASSERT_FALSE(got.is_null()) << err;
  EXPECT_EQ(got["messages"][0]["size"], hello.size());
  ASSERT_FALSE(
      browser_->Must("send", {{"pc", "nat"}, {"kind", "text"}, {"text", "back"}}, &err).is_null())
      << err;
  std::vector<uint8_t> buf(64);
  auto r = p.stream->Read(buf);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), r.n), "back");

  auto pair = p.pc->SelectedCandidatePair();
  ASSERT_TRUE(pair);
  // The pair's local end is the NAT's mapping (libnice names it srflx, or prflx when the
  // checks learnt it first), never the private address.
  EXPECT_EQ(pair->local.address, "10.78.0.2");
  EXPECT_TRUE(pair->local.type == "srflx" || pair->local.type == "prflx") << pair->local.type;
  EXPECT_GT(Masqueraded(), 0);
  p.pc->Close();
}

// The router starts dropping everything: nothing closes, no packet says goodbye, yet consent
// checks going unanswered end the connection (libnice 0.1.21 gives up about 10 s after the last
// answer, and the transport holds that failure 5 s more while nothing comes; the RFC's 30 s is
// the upper bound).
TEST_F(NatTest, PeerThatStopsAnsweringDisconnectsWithinConsentTimeout) {
  auto p = ConnectThroughNat(*browser_, "silent");
  ASSERT_TRUE(p.stream);
  rtc_test::OnceEvent gone;
  p.pc->OnConnectionStateChange([gone](rtc::PeerConnectionState s) {
    if (s == rtc::PeerConnectionState::Disconnected || s == rtc::PeerConnectionState::Failed)
      gone.Fire();
  });
  ASSERT_EQ(Shell(In(router_, "iptables -I FORWARD -j DROP")), "");
  auto since = std::chrono::steady_clock::now();
  auto pending = std::async(std::launch::async, [s = p.stream] {
    std::vector<uint8_t> buf(16);
    return s->Read(buf);
  });
  bool ended = gone.WaitFor(45s);
  auto took =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since);
  EXPECT_EQ(Shell(In(router_, "iptables -D FORWARD -j DROP")), "");
  EXPECT_TRUE(ended) << "still " << rtc::StateName(p.pc->State()) << " after " << took.count()
                     << " s";
  EXPECT_GE(took.count(), 5);  // consent, not some earlier guess, ended it
  if (ended) {
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(pending.get().err);
  }
  p.pc->Close();
}

}  // namespace
