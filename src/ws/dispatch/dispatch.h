#pragma once
// Request dispatch: every text from the control server, and every local "commReq", passes
// through MsgHandle, which answers with the JSON reply to send back (op 3 or op 5).
#include <functional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "res/res/res.h"
#include "ws/conf/conf.h"
#include "ws/msg/records.h"

namespace dispatch {

// What the methods reach beyond the node settings, given once by start-up before the first
// request.
struct Deps {
  conf::Node* node = nullptr;
  // A delete carries the ticket its resource took when the request arrived (empty without
  // takeDelTicket: it takes one when it runs).
  std::function<res::Ticket(const res::ResBriefInfo&)> takeDelTicket;
  std::function<res::DelResult(const res::ResBriefInfo&, res::Ticket)> resDel;
  std::function<void()> edgeDevInfoUpload;
  std::function<void()> edgeResInfoUpload;
  // Queues the reply to a request that was answered after ControlHandle returned.
  std::function<void(const std::string& reply)> sendReply;
};

void Init(Deps deps);

// Handles one text (a "commReq" of the local interface) and returns its reply.
base::Result<std::string> MsgHandle(const std::string& text);

// Handles one text of the control server. A text holding a delete is admitted at once, in
// arrival order: its resources take their tickets, the adds of a batch are queued, and the rest
// runs on the delete lane, whose reply goes out through sendReply; the reply returned then is
// empty. Every other text is handled as MsgHandle does. A delete that finds the lane over its
// limits is refused at once (every request of its text answered 400).
base::Result<std::string> ControlHandle(const std::string& text);

// Whether the text holds a request that may take long to answer ("resSegDel", alone or in a
// batch): a delete waits until a download of the same resource has stopped. The control
// connection runs such texts beside its reader.
bool IsSlowRequest(const std::string& text);
base::Result<msg::MsgStruct> MsgHandleReq(const base::Json& body);
base::Result<msg::MsgStruct> MsgHandleBatchReq(const base::Json& body);
msg::OpRspStruct msgHandleReq(const msg::OpReqStruct& request);

}  // namespace dispatch
