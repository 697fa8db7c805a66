#include "ws/natprobe/natprobe.h"

#include <mutex>
#include <optional>

#include "base/thread_start.h"
#include "logger/logger.h"
#include "platform/stun/attributes.h"
#include "ws/natprobe/parse.h"
#include "ws/natprobe/stun_server_conn.h"

namespace natprobe {
namespace {

constexpr std::string_view kStunScheme = "stun:";

base::Result<std::unique_ptr<stunServerConn>> openSeries(const std::string& addr,
                                                         const std::shared_ptr<Stop>& stop) {
  auto c = connect(addr, stop);
  if (!c.ok()) logger::Warn("[natprobe] Error creating STUN connection: {}", c.err.text());
  return c;
}

// Reads XOR-MAPPED-ADDRESS of a mapping test II or III response; a server that leaves it out
// gives the series nothing to compare.
base::Result<std::string> mappedAddressOf(const stun::Message& resp) {
  auto p = parse(resp);
  if (!p.xorAddr) {
    logger::Info("[natprobe] Error: no XOR-MAPPED-ADDRESS in message");
    return base::Error("no XOR-MAPPED-ADDRESS in message");
  }
  logger::Info("[natprobe] Received XOR-MAPPED-ADDRESS: {}", p.xorAddr->String());
  return p.xorAddr->String();
}

// Test I of either series: a plain request to the primary address. Only a server that names
// its other address (RFC 5780) can run the rest; that address becomes `conn.OtherAddr`.
base::Result<parsedAttributes> regularBinding(stunServerConn& conn,
                                              logger::Level unsupportedLevel) {
  auto request = stun::BindingRequest();
  auto resp = conn.roundTrip(request, conn.RemoteAddr);
  if (!resp.ok()) return resp.err;
  auto attrs = parse(resp.value);
  // Both attributes are needed: the mapped address is the base for the mapping comparison, and
  // without the other address there is no second destination to test.
  if (!attrs.xorAddr || !attrs.otherAddr) {
    logger::Logf(unsupportedLevel,
                 "[natprobe] Error: NAT discovery feature not supported by this server");
    return base::Error("no OTHER-ADDRESS in message");
  }
  auto other = resolveUdp4(attrs.otherAddr->String());
  if (!other.ok()) {
    logger::Info("[natprobe] Failed resolving OTHER-ADDRESS: {}", attrs.otherAddr->String());
    return other.err;
  }
  conn.OtherAddr = other.value;
  return attrs;
}

// The flags ask the server to answer from its other IP, its other port or both; the request itself
// still goes wherever the caller sends it.
stun::Message changeRequest(uint32_t flags) {
  auto m = stun::BindingRequest();
  m.Add(stun::kAttrChangeRequest, stun::ChangeRequestValue(flags));
  return m;
}

}  // namespace

base::Error mappingTests(const std::string& addr, const std::shared_ptr<Stop>& stop) {
  auto opened = openSeries(addr, stop);
  if (!opened.ok()) return opened.err;
  stunServerConn& mapTestConn = *opened.value;  // closed with `opened`, whatever the outcome
  auto request = stun::BindingRequest();

  logger::Info("[natprobe] Mapping Test I: Regular binding request");
  const auto resp1 = regularBinding(mapTestConn, logger::Level::Info);
  if (!resp1.ok()) return resp1.err;
  const std::string mapped1 = resp1.value.xorAddr->String();
  logger::Info("[natprobe] Received XOR-MAPPED-ADDRESS: {}", mapped1);
  if (mapped1 == mapTestConn.LocalAddr.String()) {
    logger::Warn("[natprobe] => NAT mapping behavior: endpoint independent (no NAT)");
    return {};
  }

  logger::Info(
      "[natprobe] Mapping Test II: Send binding request to the other address but primary port");
  auto resp =
      mapTestConn.roundTrip(request, mapTestConn.OtherAddr.WithPort(mapTestConn.RemoteAddr.Port()));
  if (!resp.ok()) return resp.err;
  const auto mapped2 = mappedAddressOf(resp.value);
  if (!mapped2.ok()) return mapped2.err;
  if (mapped2.value == mapped1) {
    logger::Warn("[natprobe] => NAT mapping behavior: endpoint independent");
    return {};
  }

  logger::Info("[natprobe] Mapping Test III: Send binding request to the other address and port");
  resp = mapTestConn.roundTrip(request, mapTestConn.OtherAddr);
  if (!resp.ok()) return resp.err;
  const auto mapped3 = mappedAddressOf(resp.value);
  if (!mapped3.ok()) return mapped3.err;
  if (mapped3.value == mapped2.value) {
    logger::Warn("[natprobe] => NAT mapping behavior: address dependent");
  } else {
    logger::Warn("[natprobe] => NAT mapping behavior: address and port dependent");
  }
  return {};
}

base::Error filteringTests(const std::string& addr, const std::shared_ptr<Stop>& stop) {
  auto opened = openSeries(addr, stop);
  if (!opened.ok()) return opened.err;
  stunServerConn& filterTestConn = *opened.value;  // closed with `opened`, whatever the outcome

  logger::Info("[natprobe] Filtering Test I: Regular binding request");
  const auto resp1 = regularBinding(filterTestConn, logger::Level::Warning);
  if (!resp1.ok()) return resp1.err;

  // A time-out is a verdict here; any other failure to get a response is not.
  bool timedOut = false;
  logger::Info("[natprobe] Filtering Test II: Request to change both IP and port");
  auto request = changeRequest(stun::kChangeIp | stun::kChangePort);
  auto resp = filterTestConn.roundTrip(request, filterTestConn.RemoteAddr, &timedOut);
  if (resp.ok()) {
    parse(resp.value);
    logger::Warn("[natprobe] => NAT filtering behavior: endpoint independent");
    return {};
  }
  if (!timedOut) return resp.err;

  logger::Info("[natprobe] Filtering Test III: Request to change port only");
  request = changeRequest(stun::kChangePort);
  resp = filterTestConn.roundTrip(request, filterTestConn.RemoteAddr, &timedOut);
  if (resp.ok()) {
    parse(resp.value);
    logger::Warn("[natprobe] => NAT filtering behavior: address dependent");
  } else if (timedOut) {
    logger::Warn("[natprobe] => NAT filtering behavior: address and port dependent");
  }
  return {};
}

void natProbe(const std::string& stunAddr, const std::shared_ptr<Stop>& stop) {
  std::string addr = stunAddr;
  if (addr.starts_with(kStunScheme)) addr.erase(0, kStunScheme.size());
  const auto superseded = [&] {
    if (!stop || !stop->Raised()) return false;
    logger::Info("[natprobe] Probe of {} stopped: a newer STUN server was set", addr);
    return true;
  };
  const bool mappingFailed = static_cast<bool>(mappingTests(addr, stop));
  if (superseded()) return;
  if (mappingFailed) logger::Warn("[natprobe] NAT mapping behavior: inconclusive");
  const bool filteringFailed = static_cast<bool>(filteringTests(addr, stop));
  if (superseded()) return;
  if (filteringFailed) logger::Warn("[natprobe] NAT filtering behavior: inconclusive");
}

namespace {

// One probe at a time: the address waiting to be probed next and the stop of the running probe.
// A probe runs for seconds; settings may change many times meanwhile, and only the last
// address matters.
struct Prober {
  std::mutex mu;
  bool running = false;  // a probe task exists
  std::optional<std::string> next;
  std::shared_ptr<Stop> current;
};

Prober& TheProber() {
  static auto* p = new Prober;  // its task may outlive every caller
  return *p;
}

void probeLoop() {
  Prober& p = TheProber();
  for (;;) {
    std::string addr;
    std::shared_ptr<Stop> stop;
    {
      std::lock_guard lock(p.mu);
      if (!p.next) {
        p.running = false;
        p.current.reset();
        return;
      }
      addr = std::move(*p.next);
      p.next.reset();
      stop = p.current = std::make_shared<Stop>();
    }
    natProbe(addr, stop);
  }
}

}  // namespace

void StartNatProbe(const std::string& stunAddr) {
  Prober& p = TheProber();
  std::lock_guard lock(p.mu);
  p.next = stunAddr;
  if (p.current) p.current->Raise();
  if (p.running) return;
  if (base::Error err = base::StartDetachedThread("natprobe", probeLoop)) {
    p.next.reset();
    logger::Error("[natprobe] {}", err.text());
    return;
  }
  p.running = true;
}

}  // namespace natprobe
