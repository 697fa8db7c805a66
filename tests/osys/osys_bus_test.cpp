// The device profile read over a private bus from the device-service simulator, with replies of
// every shape the gateway could send.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "harness/spawn.h"
#include "osys/osys.h"

namespace {

using namespace std::chrono_literals;

// One private bus serves the whole suite, while each readWith call puts its own simulator on it.
// The bus address reaches the code under test through the environment, so it has to be set before
// the first GetDeviceInfo.
class DeviceBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = harness::MakeTempDir("es-osys-bus");
    bus_ = new harness::Child({harness::SourceDir() + "/tests/harness/dbus_bus.sh", dir_});
    auto address = bus_->ReadLine(10s);
    // Stops here if the bus printed no address within 10 s, because the next line would
    // dereference an empty optional.
    ASSERT_TRUE(address.has_value());
    address_ = *address;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The bus goes before the directory that was handed to it.
    delete bus_;
    std::filesystem::remove_all(dir_);
  }

  // Starts the simulator with `args` and reads the profile once.
  static base::Result<osys::DeviceInfo> readWith(std::vector<std::string> args) {
    // The program path is put in front, so callers list only the options. The vector is taken by
    // value, which keeps the test tables unchanged.
    args.insert(args.begin(), harness::BuildDir() + "/tools/devinfo-sim/devinfo-sim");
    // The simulator is a local object, so it outlives the call to GetDeviceInfo and is destroyed
    // only once the result exists.
    harness::Child sim(args);
    // An ASSERT cannot be used here, since it needs a function that returns void.
    EXPECT_TRUE(sim.WaitForLine("ready", 10s));
    return osys::GetDeviceInfo();
  }

  static inline std::string dir_, address_;
  static inline harness::Child* bus_ = nullptr;
};

TEST_F(DeviceBus, FullProfile) {
  auto got = readWith({});
  ASSERT_TRUE(got.ok()) << got.err.text();
  EXPECT_EQ(got.value.MAC, "AABBCCDDEEFF00112233");
  EXPECT_EQ(got.value.Vendor, "ACME");
  EXPECT_EQ(got.value.Model, "HG-1000");
  EXPECT_EQ(got.value.DevType, "FTTR网关");
  EXPECT_EQ(got.value.RamSize, 262144u);
  EXPECT_EQ(got.value.FlashSize, 131072u);
  EXPECT_EQ(got.value.FlashUsage, 42);
}

TEST_F(DeviceBus, PropertiesOfOtherTypesStayEmpty) {
  // The defaults for ram and vendor are the figures of the full profile, so a row names only what
  // its arguments change.
  struct Case {
    std::vector<std::string> args;
    std::string dev_type;
    uint64_t ram = 262144;
    std::string vendor = "ACME";
  };
  // The letter before the colon is a D-Bus type code: y is a byte, u a uint32, i an int32, t a
  // uint64. A byte outside the known device types, such as 3, gives "Unknown", but a DevType of
  // another type or none at all gives an empty string. A mistyped RamSize reads as 0 even when the
  // number would fit.
  const Case cases[] = {
      {{"--prop", "DevType=y:0"}, "家庭网关"},
      {{"--prop", "DevType=y:2"}, "FTTR网关"},
      {{"--prop", "DevType=y:3"}, "Unknown"},
      {{"--prop", "DevType=u:2"}, ""},
      {{"--drop", "DevType"}, ""},
      {{"--prop", "RamSize=t:262144"}, "FTTR网关", 0},
      {{"--prop", "RamSize=i:262144", "--prop", "Vendor=u:7"}, "FTTR网关", 0, ""},
  };
  for (const auto& c : cases) {
    auto got = readWith(c.args);
    ASSERT_TRUE(got.ok()) << c.args[1] << ": " << got.err.text();
    EXPECT_EQ(got.value.DevType, c.dev_type) << c.args[1];
    EXPECT_EQ(got.value.RamSize, c.ram) << c.args[1];
    EXPECT_EQ(got.value.Vendor, c.vendor) << c.args[1];
  }
}

TEST_F(DeviceBus, UnusableRepliesAreErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A MAC that is empty, absent or not a string fails the whole read, unlike the properties in the
  // test above, which only leave their own field empty. The --reply rows change the shape of the
  // entire answer.
  const Case cases[] = {
      {{"--prop", "MAC=s:"}, "get device mac failed"},
      {{"--drop", "MAC"}, "get device mac failed"},
      {{"--prop", "MAC=u:5"}, "get device mac failed"},
      {{"--reply", "string"}, "Failed to type convert for device info"},
      {{"--reply", "a{ss}"}, "Failed to type convert for device info"},
      {{"--reply", "empty"}, "Failed to type convert for device info"},
      {{"--fail"}, "device service failure"},
  };
  // Failures are labelled with args[0] because the --fail row has no second argument.
  for (const auto& c : cases) {
    auto got = readWith(c.args);
    ASSERT_FALSE(got.ok()) << c.args[0];
    EXPECT_EQ(got.err.text(), c.error) << c.args[0];
  }
}

TEST_F(DeviceBus, NoServiceOrNoBus) {
  auto got = osys::GetDeviceInfo();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.err.text().find("com.oqx.igd1"), std::string::npos) << got.err.text();

  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ + "/no-bus.sock").c_str(), 1);
  got = osys::GetDeviceInfo();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  // The address was put back before this check, because a failed ASSERT leaves the test at once
  // and later tests would look for the missing socket.
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.err.text().empty());
}

}  // namespace
