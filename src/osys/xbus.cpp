#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <memory>

#include "osys/osys.h"

namespace osys {
namespace {

constexpr const char* kService = "com.oqx.igd1";
constexpr const char* kObject = "/com/oqx/igd1/Info/Device";
constexpr const char* kInterface = "com.oqx.igd1.Properties";
constexpr const char* kMember = "GetAll";
constexpr const char* kArgument = "com.oqx.igd1.DeviceInfo";

using Properties = std::map<std::string, sdbus::Variant>;

std::string devTypeText(uint8_t b) {
  switch (b) {
    case 0: return "家庭网关";
    case 1:
    case 2: return "FTTR网关";
    default: return "Unknown";
  }
}

// A property counts only when present and of exactly the bus type the service documents;
// anything else leaves the field at its zero value.
template <class T>
bool take(const Properties& props, const char* name, T& out) {
  auto it = props.find(name);
  if (it == props.end() || !it->second.containsValueOfType<T>()) return false;
  out = it->second.get<T>();
  return true;
}

base::Result<DeviceInfo> decode(sdbus::MethodReply& reply) {
  std::string type, contents;
  reply.peekType(type, contents);
  if (type != "a" || contents != "{sv}")
    return base::Error("Failed to type convert for device info");
  Properties props;
  reply >> props;

  DeviceInfo info;
  take(props, "MAC", info.MAC);
  if (info.MAC.empty()) return base::Error("get device mac failed");
  take(props, "Vendor", info.Vendor);
  take(props, "ProductClass", info.Model);
  uint8_t dev_type = 0;
  if (take(props, "DevType", dev_type)) info.DevType = devTypeText(dev_type);
  uint32_t u32 = 0;
  if (take(props, "RamSize", u32)) info.RamSize = u32;
  u32 = 0;
  if (take(props, "FlashSize", u32)) info.FlashSize = u32;
  take(props, "FlashUsage", info.FlashUsage);
  return info;
}

}  // namespace

base::Result<DeviceInfo> GetDeviceInfo() {
  try {
    // A private connection per call: the proxy only borrows it, and both go when this scope
    // ends, whichever way it ends.
    std::unique_ptr<sdbus::IConnection> conn = sdbus::createSystemBusConnection();
    std::unique_ptr<sdbus::IProxy> proxy = sdbus::createProxy(*conn, kService, kObject);
    sdbus::MethodCall call = proxy->createMethodCall(kInterface, kMember);
    call << std::string(kArgument);
    sdbus::MethodReply reply = proxy->callMethod(call);
    return decode(reply);
  } catch (const sdbus::Error& e) {
    return base::Error(e.getMessage().empty() ? e.getName() : e.getMessage());
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

}  // namespace osys
