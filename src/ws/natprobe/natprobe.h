#pragma once
// NAT behaviour discovery after RFC 5780 against the node's STUN server. The verdicts go to the
// log only; nothing is kept between runs.
#include <memory>
#include <string>

#include "base/error.h"
#include "ws/natprobe/stun_server_conn.h"

namespace natprobe {

// Runs the mapping tests, then the filtering tests, against `stunAddr` ("host:port", optionally
// prefixed "stun:"). Blocks for up to a few seconds per test; call it in a task of its own.
// Once `stop` is raised the probe ends at its next step and logs no verdict it has not reached.
void natProbe(const std::string& stunAddr, const std::shared_ptr<Stop>& stop = nullptr);

// What the control channel calls each time the STUN server setting changes to a new, non-empty
// value: probes `stunAddr` in the one probe task ("natprobe"), started when none runs. A probe
// still running is stopped and its results dropped; a start the system refuses is logged and
// only that probe is lost.
void StartNatProbe(const std::string& stunAddr);

// Each returns an error when its series reached no conclusion.
base::Error mappingTests(const std::string& addr, const std::shared_ptr<Stop>& stop = nullptr);
base::Error filteringTests(const std::string& addr, const std::shared_ptr<Stop>& stop = nullptr);

}  // namespace natprobe
