#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/es-config-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& text) {
    std::string path = dir_ + "/config.yml";
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(ConfigFile, EveryKeyInBlockForm) {
  config::configStruct c;
  ASSERT_FALSE(config::loadConfig(write(R"(
wssconn:
  addr: wss://ctl.example:8443
  client_id: node-client
  sign_key: s3cret
stor:
  partition: /mnt/usb
  fstypes:
    - ext4
    - vfat
  check_interval: 30
  dirname: .store
gc:
  interval: 60
  runcnt: 2
restapi:
  enabled: true
  port: 8080
logger:
  dir: /var/log/edgeseed
  name: node.log
  level: debug
  max_size: 5
  max_backups: 3
  max_age: 7
  stdout_enabled: true
)"),
                                  c));
  EXPECT_EQ(c.WssConn.Addr, "wss://ctl.example:8443");
  EXPECT_EQ(c.WssConn.ClientId, "node-client");
  EXPECT_EQ(c.WssConn.SignKey, "s3cret");
  EXPECT_EQ(c.Stor.Partition, "/mnt/usb");
  EXPECT_EQ(c.Stor.Fstypes, (std::vector<std::string>{"ext4", "vfat"}));
  EXPECT_EQ(c.Stor.CheckInterval, 30);
  EXPECT_EQ(c.Stor.Dirname, ".store");
  EXPECT_EQ(c.GC.Interval, 60);
  EXPECT_EQ(c.GC.RunCnt, 2);
  EXPECT_TRUE(c.RestApi.Enabled);
  EXPECT_EQ(c.RestApi.Port, 8080);
  EXPECT_EQ(c.Logger.Dir, "/var/log/edgeseed");
  EXPECT_EQ(c.Logger.Name, "node.log");
  EXPECT_EQ(c.Logger.Level, "debug");
  EXPECT_EQ(c.Logger.MaxSize, 5);
  EXPECT_EQ(c.Logger.MaxBackups, 3);
  EXPECT_EQ(c.Logger.MaxAge, 7);
  EXPECT_TRUE(c.Logger.StdoutEnabled);
}

TEST_F(ConfigFile, FlowListsUnknownKeysAndMissingSections) {
  config::configStruct c;
  ASSERT_FALSE(config::loadConfig(write(R"(
stor: {fstypes: [ext4, vfat, "fuseblk"], colour: blue}
extra:
  nested: [1, 2]
)"),
                                  c));
  EXPECT_EQ(c.Stor.Fstypes, (std::vector<std::string>{"ext4", "vfat", "fuseblk"}));
  EXPECT_EQ(c.Stor.CheckInterval, 0);
  EXPECT_FALSE(c.RestApi.Enabled);
  EXPECT_EQ(c.Logger.MaxSize, 0);

  config::configStruct empty;
  EXPECT_FALSE(config::loadConfig(write(""), empty));
  EXPECT_FALSE(config::loadConfig(write("# nothing but a comment\n"), empty));
  EXPECT_TRUE(empty.Stor.Partition.empty());
}

TEST_F(ConfigFile, WrongTypesFailTheWholeLoad) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"restapi:\n  port: abc\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into int"},
      {"restapi:\n  enabled: maybe\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `maybe` into bool"},
      {"stor:\n  check_interval: 1.5\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!float `1.5` into int64"},
      {"gc:\n  interval: 99999999999\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `99999999999` into int"},
      {"stor:\n  fstypes: ext4\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `ext4` into []string"},
      {"stor:\n  fstypes: [[ext4]]\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
      {"logger: verbose\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `verbose` into a mapping"},
  };
  for (const auto& c : cases) {
    config::configStruct rec;
    rec.RestApi.Port = 7;
    base::Error err = config::loadConfig(write("wssconn:\n  addr: ws://x\n" + c.yaml), rec);
    ASSERT_TRUE(err) << c.yaml;
    // Line numbers count from the wssconn prefix.
    std::string want = c.error;
    size_t at = want.find("line ");
    want.replace(at + 5, 1, std::to_string(std::stoi(want.substr(at + 5, 1)) + 2));
    EXPECT_EQ(err.text(), want) << c.yaml;
    EXPECT_EQ(rec.RestApi.Port, 7) << "a failed load must not touch the record";
    EXPECT_TRUE(rec.WssConn.Addr.empty());
  }
}

TEST_F(ConfigFile, MalformedOrUnreadableFiles) {
  config::configStruct c;
  base::Error err = config::loadConfig(write("stor:\n  fstypes: [ext4\n"), c);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("yaml-cpp: error at line"), std::string::npos) << err.text();

  err = config::loadConfig(write("a: b\n  c: d\n"), c);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("yaml-cpp: error at line"), std::string::npos) << err.text();

  err = config::loadConfig(write("- a\n- b\n"), c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into configStruct");

  err = config::loadConfig(dir_ + "/missing.yml", c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + dir_ + "/missing.yml: No such file or directory");

  err = config::loadConfig(dir_, c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "read " + dir_ + ": Is a directory");
}

}  // namespace
