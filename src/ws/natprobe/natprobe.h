#pragma once
// NAT behaviour discovery after RFC 5780 against the node's STUN server. The verdicts go to the
// log only; nothing is kept between runs.
#include <string>

#include "base/error.h"

namespace natprobe {

// Runs the mapping tests, then the filtering tests, against `stunAddr` ("host:port", optionally
// prefixed "stun:"). Blocks for up to a few seconds per test; call it in a task of its own.
void natProbe(const std::string& stunAddr);

// Starts natProbe in a detached task named "natprobe"; what the control channel calls each
// time the STUN server setting changes to a new, non-empty value.
void StartNatProbe(const std::string& stunAddr);

// Each returns an error when its series reached no conclusion.
base::Error mappingTests(const std::string& addr);
base::Error filteringTests(const std::string& addr);

}  // namespace natprobe
