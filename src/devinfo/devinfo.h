#pragma once
// The device identity: set once by Init at start-up, read-only afterwards.
#include <cstdint>
#include <functional>
#include <string>

#include "osys/osys.h"

namespace devinfo {

// Blocks until the device profile has been read over D-Bus (retrying every 10 seconds).
void Init();

const std::string& PeerID();  // the MAC text: the node's peer id
const std::string& DevType();
const std::string& Vendor();
const std::string& Model();
uint64_t RamSize();

// Init with another source of the device profile; the retry rhythm is the same.
void InitWith(const std::function<base::Result<osys::DeviceInfo>()>& get_device_info);

// Takes `profile` as the identity, as Init does with the one it read. Tools and tests that run
// parts of the node without a bus give their own; call it before any task reads the identity.
void Set(const osys::DeviceInfo& profile);

}  // namespace devinfo
