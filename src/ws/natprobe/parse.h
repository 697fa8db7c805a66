#pragma once
#include <optional>
#include <string>

#include "platform/stun/address.h"
#include "platform/stun/message.h"

namespace natprobe {

// The attributes of a response the probe reads; each is absent when missing or unreadable.
struct parsedAttributes {
  std::optional<stun::Address> xorAddr;
  std::optional<stun::Address> otherAddr;
  std::optional<stun::Address> respOrigin;
  std::optional<stun::Address> mappedAddr;
  std::optional<std::string> software;
};

// Reads the attributes and logs the whole message at debug level.
parsedAttributes parse(const stun::Message& msg);

}  // namespace natprobe
