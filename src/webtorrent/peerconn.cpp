#include "webtorrent/peerconn.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "logger/logger.h"
#include "res/res/res.h"
#include "res/rw/rw.h"

namespace webtorrent {
namespace {

// An optional "-" then decimal digits, fitting a signed 32-bit integer.
bool ParseSegmentId(std::string_view s, int32_t* out) {
  if (s.empty() || s[0] == '+') return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, *out, 10);
  return ec == std::errc() && p == end;
}

bool IsCode(const nlohmann::json& c, double code) {
  return c.is_number() && c.get<double>() == code;
}

base::Json EventJson(const EdgeUploadInfo& e) {
  base::Json j = base::JsonObject();
  j["SegmentID"] = e.SegmentID;
  j["Ts"] = e.Ts;
  j["UploadBytes"] = e.UploadBytes;
  return j;
}

}  // namespace

uint64_t NowSeconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string PeerConn::getDebugIdentity() const {
  return fmt::format("[PeerConn({} - {}, {})]", LocalAddr, RemoteAddr, ToPeerId);
}

base::Error PeerConn::SendSegmentsMap() {
  auto res = res::ResGetWithUrl(Url);
  if (!res.ok()) return base::Error(fmt::format("{}[SendSegmentsMap] {}", getDebugIdentity(), res.err.text()));
  std::string ids;
  base::Json zeros = base::JsonArray();
  for (const auto& seg : res.value.Segments) {
    if (!zeros.empty()) ids += '|';
    ids += std::to_string(seg.ID);
    zeros.push_back(0);
  }
  base::Json entry = base::JsonArray();
  entry.push_back(ids);
  entry.push_back(std::move(zeros));
  base::Json m = base::JsonObject();
  m[Url] = std::move(entry);
  base::Json msg = base::JsonObject();
  msg["c"] = 2;
  msg["m"] = std::move(m);
  std::string text = base::JsonEncode(msg);
  logger::Info("{}[SendSegmentsMap] send segments map: {}", getDebugIdentity(), text);
  // A broken channel shows up as a failing read in the read loop.
  (void)conn->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  return {};
}

base::Error PeerConn::MainReadLoop() {
  std::vector<uint8_t> buf(kPeerMessageMax);
  for (;;) {
    ChannelRead rd = conn->Read(buf);
    if (rd.err)
      return base::Error(fmt::format("{}[MainReadLoop] Datachannel read failed, exit the readloop: {}",
                                     getDebugIdentity(), rd.err.text()));
    std::string_view text(reinterpret_cast<const char*>(buf.data()), rd.n);
    logger::Info("{}[MainReadLoop] Message from DataChannel: {}", getDebugIdentity(), text);
    nlohmann::json msg;
    try {
      msg = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
      logger::Error("{}[MainReadLoop] invalid json: {}", getDebugIdentity(), e.what());
      continue;
    }
    if (msg.is_null()) msg = nlohmann::json::object();
    if (!msg.is_object()) {
      logger::Error("{}[MainReadLoop] invalid json: not an object: {}", getDebugIdentity(), text);
      continue;
    }
    auto c = msg.find("c");
    if (c == msg.end()) return base::Error(fmt::format("{}[MainReadLoop] invalid json: no c", getDebugIdentity()));
    // A "c" that is not a number is treated like an unknown code.
    if (!IsCode(*c, 3)) continue;
    auto i = msg.find("i");
    if (i == msg.end() || !i->is_string()) continue;
    if (auto err = HandleSegmentRequest(i->get<std::string>())) logger::Error("{}", err.text());
  }
}

base::Error PeerConn::HandleSegmentRequest(const std::string& request) {
  const std::string id = getDebugIdentity();
  size_t plus = request.rfind('+');
  if (plus == std::string::npos)
    return base::Error(fmt::format("{}[HandleSegmentRequest] invalid {} without +", id, request));
  std::string urlPart = request.substr(0, plus);
  if (urlPart != Url)
    return base::Error(fmt::format("{}[HandleSegmentRequest] url({}) is not the same with {}", id, urlPart, Url));
  std::string idPart = request.substr(plus + 1);
  int32_t signedId = 0;
  if (!ParseSegmentId(idPart, &signedId))
    return base::Error(fmt::format("{}[HandleSegmentRequest] segmentId({}) is not number", id, idPart));
  uint64_t segId = static_cast<uint64_t>(static_cast<int64_t>(signedId));
  auto seg = res::ResGetSeg(urlPart, segId);
  if (!seg.ok()) return base::Error(fmt::format("{}[HandleSegmentRequest]{}", id, seg.err.text()));

  base::Json header = base::JsonObject();
  header["c"] = 0;
  header["i"] = request;
  header["s"] = seg.value.Size;
  std::string text = base::JsonEncode(header);
  logger::Info("{}[HandleSegmentRequest] send segment info: {}", id, text);
  // A broken channel makes the content writes below fail.
  (void)conn->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});

  std::string path = res::StoreRoot() + "/" + Rid + "/" + seg.value.Filename;
  auto key = res::SegmentKey(urlPart, seg.value.Filename);
  auto sent = rw::ReadFromFile(path, key, [this](std::span<const uint8_t> chunk) -> base::Error {
    return conn->Write(chunk).err;
  });
  if (!sent.ok())
    return base::Error(fmt::format("{}[HandleSegmentRequest] send segment data failed: {}", id, sent.err.text()));

  auto info = std::make_shared<EdgeUploadInfo>();
  info->PeerID = PeerID;
  info->ResName = Name;
  info->ResUrl = Url;
  info->SegmentID = segId;
  info->UploadBytes = seg.value.Size;
  info->Ts = NowSeconds();
  info->ToPeerId = ToPeerId;
  cl->uploadInfo(info);

  cl->lock();
  while (!Events.empty() && Events.size() >= MaxEventCnt) Events.pop_front();
  Events.push_back(info);
  TotalUploadBytes += info->UploadBytes;
  cl->unlock();
  return {};
}

base::Error PeerConn::Close() {
  if (closed.Set()) {
    (void)conn->Close();
    return {};
  }
  return base::Error(fmt::format("{} already closed", getDebugIdentity()));
}

base::Json PeerConn::GetStat() const {
  base::Json events = base::JsonArray();
  for (const auto& e : Events) events.push_back(EventJson(*e));
  base::Json j = base::JsonObject();
  j["CreatedTime"] = CreatedTime;
  j["Events"] = std::move(events);
  j["LocalAddr"] = LocalAddr;
  j["RemoteAddr"] = RemoteAddr;
  j["ToPeerId"] = ToPeerId;
  j["TotalUploadBytes"] = TotalUploadBytes;
  return j;
}

}  // namespace webtorrent
