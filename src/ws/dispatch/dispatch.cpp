#include "ws/dispatch/dispatch.h"

#include <map>
#include <memory>
#include <optional>

#include "base/given.h"
#include "base/jsondec.h"
#include "devinfo/devinfo.h"
#include "gc/gc.h"
#include "logger/logger.h"
#include "res/res/res.h"
#include "ws/dispatch/delete_lane.h"
#include "ws/msg/builders.h"

namespace dispatch {
namespace {

// The reader, the slow lane and the local interface read them at once.
const Deps& Current() {
  return base::Given<Deps>();
}

using Method = base::Result<base::Json> (*)(const base::Json& mdata);

// Resource lists in replies are written into the reply text record by record (with 10,000
// resources one document of them costs over 100 MB). While MsgHandle runs, a method leaves a
// placeholder where the list goes and the list, as it stood when the method ran, here; MsgHandle
// splices the lists in once the reply is encoded. Called on their own, the methods build the
// whole document.
struct DeferredList {
  std::string placeholder;
  std::vector<res::ResInfo> items;
};
// Per thread, so replies being built at the same time on different threads cannot mix their lists.
thread_local bool t_deferring = false;
thread_local std::vector<DeferredList> t_deferred;

// While deferring, the returned value is a plain JSON string, the placeholder; a caller must put
// it into the reply unchanged, or the splice will not find it.
base::Json ResourceList(std::vector<res::ResInfo> items) {
  if (!t_deferring) return base::JsonEncodeValue(items);
  std::string placeholder = msg::ListPlaceholder();
  t_deferred.push_back({placeholder, std::move(items)});
  return placeholder;
}

// A record whose "resources" field is the catalogue; the other fields come from `head`.
template <class R>
base::Json WithResources(R head, bool brief) {
  base::Json out = base::JsonEncodeRecord(head);
  // Replaces whatever the encoded head holds under "resources", so callers can leave that field
  // empty.
  out["resources"] = ResourceList(res::GetRess(brief));
  return out;
}

// Fills `rec` from "mdata" (absent or null: all empty); the method's decode-failed text otherwise.
template <class R>
base::Error DecodeMdata(const char* method, const base::Json& mdata, R& rec) {
  if (base::Error err = base::JsonDecode(mdata, rec)) {
    return base::Error("[" + std::string(method) + "] decode failed: " + err.text() + ". " +
                       base::JsonGoValue(mdata));
  }
  return base::Error();
}

// With no node or no running client the result is an empty object, not an error.
base::Result<base::Json> getStat(const base::Json&) {
  const Deps& d = Current();
  if (d.node != nullptr) {
    if (auto stat = d.node->GetStat()) return *stat;
  }
  return base::Json::object();
}

msg::SvrConf CurrentSvrConf(const conf::Node& node) {
  return {node.StunAddr(), node.TrackerAddr()};
}
msg::SchConf CurrentSchConf(const conf::Node& node) {
  return {node.MinStorageBytes(), node.MinMemBytes()};
}

base::Result<base::Json> svrConfGet(const base::Json&) {
  const Deps& d = Current();
  return base::JsonEncodeRecord(d.node ? CurrentSvrConf(*d.node) : msg::SvrConf{});
}

base::Result<base::Json> schConfGet(const base::Json&) {
  const Deps& d = Current();
  return base::JsonEncodeRecord(d.node ? CurrentSchConf(*d.node) : msg::SchConf{});
}

base::Result<base::Json> enabledConfGet(const base::Json&) {
  const Deps& d = Current();
  return base::JsonEncodeRecord(msg::EnabledConf{d.node ? d.node->Enabled() : false});
}

// Nests the three settings replies under their own method names. Taking `.value` unchecked relies
// on these getters having no error path; one that gains such a path needs a check here.
base::Result<base::Json> allConfGet(const base::Json& mdata) {
  base::Json all = base::Json::object();
  all["enabledConfGet"] = enabledConfGet(mdata).value;
  all["schConfGet"] = schConfGet(mdata).value;
  all["svrConfGet"] = svrConfGet(mdata).value;
  return all;
}

base::Result<base::Json> msgSvrConfSet(const base::Json& mdata) {
  msg::SvrConf rec;
  if (base::Error err = DecodeMdata("msgSvrConfSet", mdata, rec)) return err;
  const Deps& d = Current();
  // The node skips an empty address, so a request naming only one of the two leaves the other as
  // it was. The peer client restarts within this call, and only if an address really changed.
  if (d.node) d.node->SvrConfSet(rec.Stun, rec.Tracker);
  return base::Json();
}

base::Result<base::Json> msgSchConfSet(const base::Json& mdata) {
  msg::SchConf rec;
  if (base::Error err = DecodeMdata("msgSchConfSet", mdata, rec)) return err;
  const Deps& d = Current();
  // Both thresholds are stored together and no restart follows; the watchdog compares against them
  // at its next check. A threshold of 0 turns its check off, since no unsigned reading is below 0.
  if (d.node) d.node->SchConfSet(rec.MinStorageBytes, rec.MinMemBytes);
  return base::Json();
}

base::Result<base::Json> msgEnabledConfSet(const base::Json& mdata) {
  msg::EnabledConf rec;
  if (base::Error err = DecodeMdata("msgEnabledConfSet", mdata, rec)) return err;
  const Deps& d = Current();
  if (d.node) d.node->EnabledConfSet(rec.Enabled);
  return base::Json();
}

// Success means only that the order was queued. The node's worker adds the resources later and
// reports then, so a resource that fails to be added does not show in this reply.
base::Result<base::Json> msgResSegAdd(const base::Json& mdata) {
  msg::ResSegAddStruct rec;
  if (base::Error err = DecodeMdata("msgResSegAdd", mdata, rec)) return err;
  const Deps& d = Current();
  if (d.node == nullptr || !d.node->QueueAdd(std::move(rec.Resources))) {
    // The queue's capacity plus the order in the worker's hands.
    return base::Error("[msgResSegAdd] there are already " +
                       std::to_string(conf::Node::kAddQueueCapacity + 1) +
                       " tasks, ignore this one");
  }
  return base::Json();
}

// `tickets`: the places the order's resources took when it arrived, one per resource (none:
// each takes its place when it runs).
base::Result<base::Json> msgResSegDel(const base::Json& mdata, std::vector<res::Ticket>* tickets) {
  msg::ResSegDelStruct rec;
  if (base::Error err = DecodeMdata("msgResSegDel", mdata, rec)) return err;
  const Deps& d = Current();
  std::string failed;
  for (size_t i = 0; i < rec.Resources.size(); ++i) {
    if (!d.resDel) break;
    res::Ticket ticket;
    if (tickets != nullptr && i < tickets->size()) ticket = std::move((*tickets)[i]);
    res::DelResult r = d.resDel(rec.Resources[i], std::move(ticket));
    if (r.removed && r.changed && d.node) d.node->DropTorrent(r.infohash);
    if (r.err) failed += (failed.empty() ? "" : "; ") + r.err.text();
  }
  if (d.edgeDevInfoUpload) d.edgeDevInfoUpload();
  if (d.edgeResInfoUpload) d.edgeResInfoUpload();
  if (!failed.empty()) return base::Error(failed);
  return base::Json();
}

base::Result<base::Json> msgResSegDelNow(const base::Json& mdata) {
  return msgResSegDel(mdata, nullptr);
}

base::Result<base::Json> edgeAllInfoGet(const base::Json&) {
  msg::EdgeInfo head;
  // Assigns only the device part of the larger record; WithResources supplies the list.
  static_cast<msg::EdgeDevInfo&>(head) = msg::GetEdgeDevInfo();
  return WithResources(std::move(head), false);
}

base::Result<base::Json> edgeDevInfoGet(const base::Json&) {
  return base::JsonEncodeRecord(msg::GetEdgeDevInfo());
}

base::Result<base::Json> msgEdgeResInfoGet(const base::Json&) {
  return WithResources(msg::EdgeResInfo{devinfo::PeerID(), {}}, true);
}

base::Result<base::Json> edgeResBriefInfoGet(const base::Json&) {
  return base::JsonEncodeRecord(msg::GetEdgeResBriefInfo());
}

const std::map<std::string, Method>& MethodTable() {
  static const std::map<std::string, Method> table = {
      {"getStat", getStat},
      {"resSegAdd", msgResSegAdd},
      {"resSegDel", msgResSegDelNow},
      {"allConfGet", allConfGet},
      {"svrConfGet", svrConfGet},
      {"svrConfSet", msgSvrConfSet},
      {"schConfGet", schConfGet},
      {"schConfSet", msgSchConfSet},
      {"enabledConfGet", enabledConfGet},
      {"enabledConfSet", msgEnabledConfSet},
      {"edgeAllInfoGet", edgeAllInfoGet},
      {"edgeDevInfoGet", edgeDevInfoGet},
      {"edgeResInfoGet", msgEdgeResInfoGet},
      {"edgeResBriefInfoGet", edgeResBriefInfoGet},
  };
  return table;
}

constexpr std::string_view kDeleteMethod = "resSegDel";
constexpr std::string_view kAddMethod = "resSegAdd";

// What was settled of one request when its text arrived, before it runs on the delete lane.
struct Admitted {
  std::optional<msg::OpRspStruct> answered;  // queued adds, refusals
  std::vector<res::Ticket> tickets;          // a delete: one per resource
};

msg::OpRspStruct handleReq(const msg::OpReqStruct& request, Admitted* admitted) {
  if (admitted != nullptr && admitted->answered) return *admitted->answered;
  msg::OpRspStruct rsp;
  rsp.Method = request.Method;
  rsp.Id = request.Id;
  if (!request.Mdata.is_null() && !request.Mdata.is_object()) {
    rsp.Code = 400;
    rsp.Msg = "No mdata";
    return rsp;
  }
  const auto& table = MethodTable();
  auto it = table.find(request.Method);
  if (it == table.end()) {
    rsp.Code = 300;
    rsp.Msg = "Unknown method";
    return rsp;
  }
  auto result = request.Method == kDeleteMethod
                    ? msgResSegDel(request.Mdata, admitted ? &admitted->tickets : nullptr)
                    : it->second(request.Mdata);
  if (!result.ok()) {
    rsp.Code = 400;
    rsp.Msg = result.err.text();
    return rsp;
  }
  rsp.Code = 200;
  rsp.Msg = "ok";
  rsp.Result = std::move(result.value);
  return rsp;
}

Admitted* At(std::vector<Admitted>* admitted, size_t i) {
  return admitted != nullptr && i < admitted->size() ? &(*admitted)[i] : nullptr;
}

base::Result<msg::MsgStruct> handleSingle(const base::Json& body, std::vector<Admitted>* admitted) {
  msg::OpReqStruct req;
  if (base::Error err = base::JsonDecode(body, req))
    return base::Error("[MsgHandleReq] decode failed: " + err.text());
  return msg::MsgStruct{msg::kOpRsp, msg::EncodeRsp(handleReq(req, At(admitted, 0)))};
}

base::Result<msg::MsgStruct> handleBatch(const base::Json& body, std::vector<Admitted>* admitted) {
  msg::OpBatchReqStruct batch;
  if (base::Error err = base::JsonDecode(body, batch))
    return base::Error("[MsgHandleBatchReq] decode failed: " + err.text());
  if (batch.Id.empty()) return base::Error("[MsgHandleBatchReq] empty id");
  if (batch.Requests.empty()) return base::Error("[MsgHandleBatchReq] empty requests");
  base::Json results = base::Json::array();
  for (size_t i = 0; i < batch.Requests.size(); ++i)
    results.push_back(msg::EncodeRsp(handleReq(batch.Requests[i], At(admitted, i))));
  base::Json out = base::JsonEncodeRecord(msg::OpBatchRspStruct{batch.Id, {}});
  out["results"] = std::move(results);
  return msg::MsgStruct{msg::kOpBatchRsp, std::move(out)};
}

base::Result<std::string> handleText(const std::string& text, std::vector<Admitted>* admitted) {
  t_deferring = true;
  t_deferred.clear();
  struct Reset {
    ~Reset() {
      t_deferring = false;
      t_deferred.clear();
    }
  } reset;
  auto env = msg::DecodeMsg(text);
  if (!env.ok())
    return base::Error("[MsgHandle] Unmarshal failed: " + env.err.text() + ". " + text);
  const msg::MsgStruct& m = env.value;
  if (!m.D.is_object()) {
    return base::Error("[MsgHandle] invalid d: " + std::string(base::JsonGoType(m.D)) + ". " +
                       text);
  }
  base::Result<msg::MsgStruct> reply;
  if (m.Op == msg::kOpReq) {
    reply = handleSingle(m.D, admitted);
  } else if (m.Op == msg::kOpBatchReq) {
    reply = handleBatch(m.D, admitted);
  } else {
    return base::Error("[MsgHandle] invalid Op: " + std::to_string(m.Op) + ". " + text);
  }
  if (!reply.ok()) return reply.err;
  std::string out = msg::EncodeMsg(std::move(reply.value));
  if (t_deferred.empty()) return out;
  for (auto& list : t_deferred) {
    if (!msg::SpliceList(out, list.placeholder, msg::EncodeResourceList(list.items)))
      return base::Error("[MsgHandle] reply list lost");
    std::vector<res::ResInfo>().swap(list.items);
  }
  t_deferred.clear();
  // A large reply leaves megabytes of freed heap behind.
  gc::RunGC(1);
  return out;
}

// The requests of a text that decodes as a single request or a batch; nothing otherwise (the
// text is then handled at once: it fails before any method runs).
std::optional<std::vector<msg::OpReqStruct>> Requests(const std::string& text) {
  auto env = msg::DecodeMsg(text);
  if (!env.ok() || !env.value.D.is_object()) return std::nullopt;
  if (env.value.Op == msg::kOpReq) {
    msg::OpReqStruct req;
    if (base::JsonDecode(env.value.D, req)) return std::nullopt;
    return std::vector<msg::OpReqStruct>{std::move(req)};
  }
  msg::OpBatchReqStruct batch;
  if (env.value.Op != msg::kOpBatchReq || base::JsonDecode(env.value.D, batch) ||
      batch.Id.empty() || batch.Requests.empty())
    return std::nullopt;
  return std::move(batch.Requests);
}

// Settles, in arrival order, what must not wait for the lane: the places of the deletes'
// resources and the adds of the same text, which are queued now as they would be alone.
std::vector<Admitted> Admit(const std::vector<msg::OpReqStruct>& requests) {
  const Deps& d = Current();
  std::vector<Admitted> admitted(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const msg::OpReqStruct& req = requests[i];
    if (req.Method == kAddMethod) {
      admitted[i].answered = handleReq(req, nullptr);
    } else if (req.Method == kDeleteMethod && d.takeDelTicket && req.Mdata.is_object()) {
      msg::ResSegDelStruct rec;
      if (!base::JsonDecode(req.Mdata, rec)) {
        for (const auto& brief : rec.Resources)
          admitted[i].tickets.push_back(d.takeDelTicket(brief));
      }
    }
  }
  return admitted;
}

std::vector<Admitted> Refused(const std::vector<msg::OpReqStruct>& requests,
                              const std::string& why) {
  std::vector<Admitted> refused(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    msg::OpRspStruct rsp;
    rsp.Method = requests[i].Method;
    rsp.Id = requests[i].Id;
    rsp.Code = 400;
    rsp.Msg = why;
    refused[i].answered = std::move(rsp);
  }
  return refused;
}

}  // namespace

void Init(Deps deps) {
  base::Given<Deps>() = std::move(deps);
}

msg::OpRspStruct msgHandleReq(const msg::OpReqStruct& request) {
  return handleReq(request, nullptr);
}

base::Result<msg::MsgStruct> MsgHandleReq(const base::Json& body) {
  return handleSingle(body, nullptr);
}

base::Result<msg::MsgStruct> MsgHandleBatchReq(const base::Json& body) {
  return handleBatch(body, nullptr);
}

bool IsSlowRequest(const std::string& text) {
  // Most texts never name the method; only those that might are decoded.
  if (text.find(kDeleteMethod) == std::string::npos) return false;
  auto env = msg::DecodeMsg(text);
  if (!env.ok() || !env.value.D.is_object()) return false;
  auto names = [&](const base::Json& req) {
    const base::Json* m = base::JsonFindKey(req, "method");
    return m != nullptr && m->is_string() && m->get<std::string>() == kDeleteMethod;
  };
  if (env.value.Op == msg::kOpReq) return names(env.value.D);
  if (env.value.Op != msg::kOpBatchReq) return false;
  const base::Json* reqs = base::JsonFindKey(env.value.D, "requests");
  if (reqs == nullptr || !reqs->is_array()) return false;
  for (const auto& r : *reqs)
    if (names(r)) return true;
  return false;
}

base::Result<std::string> MsgHandle(const std::string& text) {
  return handleText(text, nullptr);
}

base::Result<std::string> ControlHandle(const std::string& text) {
  if (!IsSlowRequest(text)) return MsgHandle(text);
  auto requests = Requests(text);
  if (!requests) return MsgHandle(text);
  DeleteLane& lane = Lane();
  if (base::Error full = lane.Reserve(text.size())) {
    logger::Warn("{}", full.text());
    auto refused = Refused(*requests, full.text());
    return handleText(text, &refused);
  }
  struct Job {
    std::string text;
    std::vector<Admitted> admitted;
  };
  auto job = std::make_shared<Job>(Job{text, Admit(*requests)});
  base::Error err = lane.Push(text.size(), [job] {
    auto reply = handleText(job->text, &job->admitted);
    // The tickets not used go back before the reply is queued.
    job->admitted.clear();
    if (!reply.ok()) {
      logger::Error("{}", reply.err.text());
      return;
    }
    const auto& send = Current().sendReply;
    if (!reply.value.empty() && send) send(reply.value);
  });
  if (!err) return std::string();
  // The lane cannot run it: its deletes and the rest are refused; adds already queued stay.
  auto refused = Refused(*requests, err.text());
  for (size_t i = 0; i < refused.size(); ++i)
    if (job->admitted[i].answered) refused[i].answered = job->admitted[i].answered;
  job->admitted.clear();
  return handleText(text, &refused);
}

}  // namespace dispatch
