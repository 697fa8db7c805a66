#include "node_wiring.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/jsondec.h"
#include "base/thread_start.h"
#include "devinfo/devinfo.h"
#include "gc/gc.h"
#include "logger/logger.h"
#include "osys/osys.h"
#include "peer_client_adapter.h"
#include "res/res/res.h"
#include "rest/rest.h"
#include "stor/stor.h"
#include "webtorrent/peerconn.h"
#include "webtorrent/tracker_client.h"
#include "webtorrent/webrtc/webrtc.h"
#include "ws/conf/conf.h"
#include "ws/dispatch/dispatch.h"
#include "ws/msg/builders.h"
#include "ws/msg/records.h"
#include "ws/natprobe/natprobe.h"
#include "ws/ws/link.h"
#include "ws/ws/ws.h"

namespace wiring {
namespace {

// Figures counted where start-up joins the rooms: segments reported as served, and downloads
// running in the add-queue worker.
std::atomic<uint64_t> g_servedBytes{0};
std::atomic<uint64_t> g_servedSegments{0};
std::atomic<uint64_t> g_downloads{0};

void CountServed(const webtorrent::EdgeUploadInfo& record) {
  g_servedBytes += record.UploadBytes;
  ++g_servedSegments;
  ws::EdgeUploadInfoUpload(record);
}

res::AddResult CountedResAdd(const res::ResInfo& order, res::Ticket ticket) {
  struct Running {
    Running() { ++g_downloads; }
    ~Running() { --g_downloads; }
  } running;
  return res::ResAdd(order, std::move(ticket));
}

rest::Figures NodeFigures() {
  rest::Figures f;
  f.servedBytes = g_servedBytes.load();
  f.servedSegments = g_servedSegments.load();
  const uint64_t open = webtorrent::OpenServingConns();
  f.openConnections = open;
  f.halfOpenConnections = std::max<uint64_t>(webtorrent::UnclosedPeerConnections(), open) - open;
  f.trackersConnected = webtorrent::ConnectedTrackers();
  f.controlConnected = ws::Connected();
  const uint64_t logins = ws::Connections();
  f.controlReconnects = logins > 0 ? logins - 1 : 0;
  f.downloads = g_downloads.load();
  uint64_t bytes = 0;
  res::Catalogue().Range([&bytes](const res::ResInfo& r) {
    for (const auto& seg : r.Segments) bytes += seg.Size;
  });
  f.storeBytes = bytes;
  conf::Node& node = conf::Get();
  f.sleeping = node.Sleeping();
  // Nothing while no peer client runs: then nothing is announced.
  auto stat = node.GetStat();
  const base::Json* ress = stat ? base::JsonFindKey(*stat, "Ress") : nullptr;
  f.announcedResources = ress != nullptr && ress->is_array() ? ress->size() : 0;
  return f;
}

}  // namespace

void InitRest() {
  rest::Deps h;
  h.edgeInitInfoUpload = ws::EdgeInitInfoUpload;
  h.edgeDevInfoUpload = ws::EdgeDevInfoUpload;
  h.edgeResInfoUpload = ws::EdgeResInfoUpload;
  h.edgeUploadInfoUpload = [](const std::string& object_json) -> base::Error {
    auto parsed = base::JsonParse(object_json);
    if (!parsed.ok()) return parsed.err;
    webtorrent::EdgeUploadInfo rec;
    if (base::Error err = base::JsonDecode(parsed.value, rec)) return err;
    ws::EdgeUploadInfoUpload(rec);
    return base::Error();
  };
  h.edgeErrInfoUpload = ws::EdgeErrInfoUpload;
  h.msgHandle = dispatch::MsgHandle;
  h.runGC = gc::RunGC;
  h.msgGenID = msg::MsgGenID;
  h.figures = NodeFigures;
  rest::Init(std::move(h));
}

void StartCatalogue(const std::string& store_root) {
  res::SetStoreRoot(store_root);
  res::Load();
}

void StartControlChannel(const config::WssConnConfig& wssconn) {
  // The one WebRTC API object exists before any peer connection can be made.
  webtorrent::InitWebRtcApi();
  conf::Deps d;
  d.newClient = NewPeerClient;
  d.startNatProbe = natprobe::StartNatProbe;
  d.edgeDevInfoUpload = ws::EdgeDevInfoUpload;
  d.edgeResInfoUpload = ws::EdgeResInfoUpload;
  d.edgeErrInfoUpload = ws::EdgeErrInfoUpload;
  d.edgeUploadInfoUpload = CountServed;
  d.memAvailable = []() -> base::Result<uint64_t> {
    auto m = osys::GetMemInfo();
    if (!m.ok()) return m.err;
    return m.value.Available;
  };
  d.storAvailable = []() -> base::Result<uint64_t> {
    auto s = stor::GetStorUsage();
    if (!s.ok()) return s.err;
    return s.value.Available;
  };
  d.takeAddTicket = res::TakeAddTicket;
  d.resAdd = CountedResAdd;
  d.resGetWithUrl = res::ResGetWithUrl;
  d.resGetWithRid = res::ResGetWithRid;
  d.getRess = res::GetRess;
  d.peerID = [] { return devinfo::PeerID(); };
  conf::Init(std::move(d));
  conf::Node& node = conf::Get();

  msg::Init({.nodeFlags = [&node] { return msg::NodeFlags{node.Enabled(), node.Sleeping()}; }});
  dispatch::Init({.node = &node,
                  .takeDelTicket = res::TakeDelTicket,
                  .resDel = [](const res::ResBriefInfo& order,
                               res::Ticket t) { return res::ResDel(order, std::move(t)); },
                  .edgeDevInfoUpload = ws::EdgeDevInfoUpload,
                  .edgeResInfoUpload = ws::EdgeResInfoUpload,
                  // A delete's reply goes out on whatever connection is up when it is done.
                  .sendReply =
                      [](const std::string& reply) {
                        if (ws::ConnectedFlag().load())
                          ws::PutWhile(reply, [] { return ws::ConnectedFlag().load(); });
                      }});

  // The add-queue worker and the watchdog run before the first connection is made.
  node.MsgInit();
  node.ConfInit();
  // Deletes leave the reader on dispatch's own lane, after taking their places in order.
  ws::Init(wssconn, {.msgHandle = dispatch::ControlHandle});
}

void StartLocalInterface(const config::restApiConfig& restapi) {
  if (!restapi.Enabled) return;
  if (base::Error err = base::StartDetachedThread("rest", [restapi] { rest::restApi(restapi); }))
    logger::Error("[restApi] {}", err.text());
}

}  // namespace wiring
