// A stand-in for the gateway's device-information service, for tests and the sandbox.
//
//   devinfo-sim [--address ADDR] [--bare] [--prop NAME=T:VALUE]... [--drop NAME]...
//               [--reply a{sv}|string|a{ss}|empty] [--fail]
//
// Owns "com.oqx.igd1" on the bus at ADDR (default: $DBUS_SYSTEM_BUS_ADDRESS) and answers
// com.oqx.igd1.Properties.GetAll("com.oqx.igd1.DeviceInfo") at /com/oqx/igd1/Info/Device.
// Without --bare it starts from a complete profile (MAC "AABBCCDDEEFF00112233", 20 characters
// as WebSocket trackers require of peer ids); --prop adds or replaces a property, T being its
// D-Bus type code (s y b n q i u x t d), --drop removes one. --reply picks a reply of another
// shape, --fail answers with a D-Bus error. Prints "ready" once the name is owned.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

namespace {

constexpr const char* kService = "com.oqx.igd1";
constexpr const char* kObject = "/com/oqx/igd1/Info/Device";
constexpr const char* kInterface = "com.oqx.igd1.Properties";
constexpr const char* kArgument = "com.oqx.igd1.DeviceInfo";

using Props = std::map<std::string, sdbus::Variant>;

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "devinfo-sim: " << msg << "\n";
  std::exit(2);
}

sdbus::Variant parseValue(const std::string& typed) {
  if (typed.size() < 2 || typed[1] != ':') die("property value must be T:VALUE, got " + typed);
  const char t = typed[0];
  const std::string v = typed.substr(2);
  try {
    switch (t) {
      case 's': return sdbus::Variant(v);
      case 'y': return sdbus::Variant(static_cast<uint8_t>(std::stoul(v)));
      case 'b': return sdbus::Variant(v == "true" || v == "1");
      case 'n': return sdbus::Variant(static_cast<int16_t>(std::stol(v)));
      case 'q': return sdbus::Variant(static_cast<uint16_t>(std::stoul(v)));
      case 'i': return sdbus::Variant(static_cast<int32_t>(std::stol(v)));
      case 'u': return sdbus::Variant(static_cast<uint32_t>(std::stoul(v)));
      case 'x': return sdbus::Variant(static_cast<int64_t>(std::stoll(v)));
      case 't': return sdbus::Variant(static_cast<uint64_t>(std::stoull(v)));
      case 'd': return sdbus::Variant(std::stod(v));
      default: break;
    }
  } catch (const std::exception&) {
    die("bad number in " + typed);
  }
  die(std::string("unknown type code ") + t);
}

Props defaultProfile() {
  return {
      {"MAC", sdbus::Variant(std::string("AABBCCDDEEFF00112233"))},
      {"Vendor", sdbus::Variant(std::string("ACME"))},
      {"ProductClass", sdbus::Variant(std::string("HG-1000"))},
      {"DevType", sdbus::Variant(static_cast<uint8_t>(1))},
      {"RamSize", sdbus::Variant(static_cast<uint32_t>(262144))},
      {"FlashSize", sdbus::Variant(static_cast<uint32_t>(131072))},
      {"FlashUsage", sdbus::Variant(static_cast<uint8_t>(42))},
  };
}

}  // namespace

int main(int argc, char** argv) {
  Props props = defaultProfile();
  std::string reply_shape = "a{sv}";
  bool fail = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--address") {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", next().c_str(), 1);
    } else if (a == "--bare") {
      props.clear();
    } else if (a == "--prop") {
      std::string p = next();
      size_t eq = p.find('=');
      if (eq == std::string::npos) die("--prop wants NAME=T:VALUE");
      props.insert_or_assign(p.substr(0, eq), parseValue(p.substr(eq + 1)));
    } else if (a == "--drop") {
      props.erase(next());
    } else if (a == "--reply") {
      reply_shape = next();
      if (reply_shape != "a{sv}" && reply_shape != "string" && reply_shape != "a{ss}" &&
          reply_shape != "empty") {
        die("unknown reply shape " + reply_shape);
      }
    } else if (a == "--fail") {
      fail = true;
    } else {
      die("unknown argument " + a);
    }
  }

  try {
    auto conn = sdbus::createSystemBusConnection(kService);
    auto object = sdbus::createObject(*conn, kObject);
    const std::string out_sig = reply_shape == "a{sv}"    ? "a{sv}"
                                : reply_shape == "string" ? "s"
                                : reply_shape == "a{ss}"  ? "a{ss}"
                                                          : "";
    object->registerMethod(kInterface, "GetAll", "s", out_sig, [&](sdbus::MethodCall call) {
      std::string which;
      call >> which;
      if (fail) throw sdbus::Error("com.oqx.igd1.Error.Failed", "device service failure");
      if (which != kArgument) {
        throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "unknown interface " + which);
      }
      auto reply = call.createReply();
      if (reply_shape == "a{sv}") {
        reply << props;
      } else if (reply_shape == "string") {
        reply << std::string("not a dictionary");
      } else if (reply_shape == "a{ss}") {
        reply << std::map<std::string, std::string>{{"MAC", "AABBCCDDEEFF00112233"}};
      }
      reply.send();
    });
    object->finishRegistration();
    std::printf("ready\n");
    std::fflush(stdout);
    conn->enterEventLoop();
  } catch (const sdbus::Error& e) {
    die(e.getName() + ": " + e.getMessage());
  }
  return 0;
}
