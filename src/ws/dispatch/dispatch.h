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
  std::function<res::DelResult(const res::ResBriefInfo&)> resDel;
  std::function<void()> edgeDevInfoUpload;
  std::function<void()> edgeResInfoUpload;
};

void Init(Deps deps);

base::Result<std::string> MsgHandle(const std::string& text);

// Whether the text holds a request that may take long to answer ("resSegDel", alone or in a
// batch): a delete waits until a download of the same resource has stopped. The control
// connection runs such texts beside its reader.
bool IsSlowRequest(const std::string& text);
base::Result<msg::MsgStruct> MsgHandleReq(const base::Json& body);
base::Result<msg::MsgStruct> MsgHandleBatchReq(const base::Json& body);
msg::OpRspStruct msgHandleReq(const msg::OpReqStruct& request);

}  // namespace dispatch
