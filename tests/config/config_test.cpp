/*
 * Drives the YAML config loader and the range checks on its settings. The file-based tests write
 * YAML text into a temporary directory, load it into a record, then compare either the record's
 * fields or the exact error text. The bounds tests skip files and fill the settings structs
 * directly. A returned base::Error tests true on failure, so EXPECT_FALSE around a load or check
 * means it succeeded. Loading leaves absent numbers at 0, and the default is put in later by
 * separate helpers.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture for each test, so tests share no directory. Within one test, every
// write() goes to the same config.yml and replaces the text before it.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array rather than
    // a pointer to a literal.
    char tmpl[] = "/tmp/es-config-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& text) {
    std::string path = dir_ + "/config.yml";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path reaches loadConfig.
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
  max_message_size: 1048576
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
webtorrent:
  conns_per_torrent: 16
  max_conns: 64
  idle_timeout: 60
  offers_per_second: 5
  answers_in_progress: 4
  max_message_size: 65536
  max_candidates: 12
)"),
                                  c));
  EXPECT_EQ(c.WssConn.Addr, "wss://ctl.example:8443");
  EXPECT_EQ(c.WssConn.ClientId, "node-client");
  EXPECT_EQ(c.WssConn.SignKey, "s3cret");
  EXPECT_EQ(c.WssConn.MaxMessageSize, 1048576);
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
  const config::WebtorrentConfig& w = c.Webtorrent;
  EXPECT_EQ(w.ConnsPerTorrent, 16);
  EXPECT_EQ(w.MaxConns, 64);
  EXPECT_EQ(w.IdleTimeout, 60);
  EXPECT_EQ(w.OffersPerSecond, 5);
  EXPECT_EQ(w.AnswersInProgress, 4);
  EXPECT_EQ(w.MaxMessageSize, 65536);
  EXPECT_EQ(w.MaxCandidates, 12);
  // The loaded values also have to agree with each other: 16 connections per torrent fit within
  // the 64 allowed in total.
  EXPECT_FALSE(config::checkWebtorrent(w));
}

TEST_F(ConfigFile, FlowListsUnknownKeysAndMissingSections) {
  config::configStruct c;
  // Covers an unknown key inside a known section (colour) and a whole unknown section (extra).
  // Both are ignored rather than refused, and the quoted list item loads like the plain ones.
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
  // An empty document and one holding only a comment both count as a valid configuration with
  // nothing set.
  EXPECT_FALSE(config::loadConfig(write(""), empty));
  EXPECT_FALSE(config::loadConfig(write("# nothing but a comment\n"), empty));
  EXPECT_TRUE(empty.Stor.Partition.empty());
}

TEST_F(ConfigFile, WrongTypesFailTheWholeLoad) {
  struct Case {
    std::string yaml;
    // The line number here counts from the start of this case's own yaml; the loop below shifts
    // it.
    std::string error;
  };
  // Values are not coerced: 1.5 is not truncated, a lone ext4 does not become a one-item list, and
  // 99999999999 is a valid YAML integer but too large for a 32-bit int.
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
      {"webtorrent:\n  max_conns: lots\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `lots` into int"},
      {"logger: verbose\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `verbose` into a mapping"},
  };
  for (const auto& c : cases) {
    config::configStruct rec;
    // A marker value: if it is still 7 after the failed load, the record was left alone.
    rec.RestApi.Port = 7;
    // The two prefix lines are valid and come first, so an Addr that stays empty shows that
    // sections read before the bad one are not stored either.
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

// Absent or 0 takes the default; anything else outside its range stops the start with the key,
// the range and the default in the text.
TEST(WebtorrentBounds, DefaultsAndRefusals) {
  config::WebtorrentConfig none;
  EXPECT_FALSE(config::checkWebtorrent(none));
  config::WebtorrentConfig d = config::withDefaults(none);
  EXPECT_EQ(d.ConnsPerTorrent, 32);
  EXPECT_EQ(d.MaxConns, 128);
  EXPECT_EQ(d.IdleTimeout, 120);
  EXPECT_EQ(d.OffersPerSecond, 10);
  EXPECT_EQ(d.AnswersInProgress, 8);
  EXPECT_EQ(d.MaxMessageSize, 1048576);
  EXPECT_EQ(d.MaxCandidates, 32);

  struct Case {
    // A pointer to member lets one table set a different int field in each case.
    int config::WebtorrentConfig::*field;
    int value;
    std::string error;  // empty: accepted
  };
  using W = config::WebtorrentConfig;
  // Each case sets one field and leaves the rest at 0, so the check between fields works on
  // defaults: 129 per torrent exceeds the default total of 128, and a total of 16 is below the
  // default 32 per torrent.
  const Case cases[] = {
      {&W::ConnsPerTorrent, -1,
       "webtorrent.conns_per_torrent -1 is out of range 1-1024 (0 or absent: 32)"},
      {&W::ConnsPerTorrent, 1, ""},
      {&W::ConnsPerTorrent, 129,
       "webtorrent.conns_per_torrent 129 is more than webtorrent.max_conns 128"},
      {&W::MaxConns, 4096, ""},
      {&W::MaxConns, 4097, "webtorrent.max_conns 4097 is out of range 1-4096 (0 or absent: 128)"},
      {&W::MaxConns, 16, "webtorrent.conns_per_torrent 32 is more than webtorrent.max_conns 16"},
      {&W::IdleTimeout, 4, "webtorrent.idle_timeout 4 is out of range 5-86400 (0 or absent: 120)"},
      {&W::OffersPerSecond, 1001,
       "webtorrent.offers_per_second 1001 is out of range 1-1000 (0 or absent: 10)"},
      {&W::AnswersInProgress, -8,
       "webtorrent.answers_in_progress -8 is out of range 1-256 (0 or absent: 8)"},
      {&W::MaxMessageSize, 1024,
       "webtorrent.max_message_size 1024 is out of range 16384-16777216 (0 or absent: 1048576)"},
      {&W::MaxMessageSize, 16777216, ""},
      {&W::MaxCandidates, 2000,
       "webtorrent.max_candidates 2000 is out of range 1-1024 (0 or absent: 32)"},
  };
  for (const auto& c : cases) {
    W w;
    w.*c.field = c.value;
    base::Error err = config::checkWebtorrent(w);
    EXPECT_EQ(err ? err.text() : "", c.error) << c.value;
    if (c.error.empty()) {
      // An accepted nonzero value must pass through withDefaults unchanged.
      EXPECT_EQ(config::withDefaults(w).*c.field, c.value);
    }
  }
}

TEST(WssConnBounds, MessageSizeDefaultAndRefusals) {
  // Tries both ends of the range and the value just outside each. Only 0 stands for absent; -1 is
  // refused like any other value out of range.
  const std::pair<int, std::string> cases[] = {
      {0, ""},
      {65536, ""},
      {16777216, ""},
      {65535,
       "wssconn.max_message_size 65535 is out of range 65536-16777216 (0 or absent: 4194304)"},
      {16777217,
       "wssconn.max_message_size 16777217 is out of range 65536-16777216 (0 or absent: 4194304)"},
      {-1, "wssconn.max_message_size -1 is out of range 65536-16777216 (0 or absent: 4194304)"},
  };
  for (const auto& [value, error] : cases) {
    config::WssConnConfig c;
    c.MaxMessageSize = value;
    base::Error err = config::checkWssConn(c);
    EXPECT_EQ(err ? err.text() : "", error) << value;
    if (error.empty()) {
      EXPECT_EQ(config::maxMessageSize(c), value == 0 ? 4194304 : value);
    }
  }
}

TEST_F(ConfigFile, MalformedOrUnreadableFiles) {
  config::configStruct c;
  // The flow list is never closed, so parsing itself fails. Only the start of the message is
  // compared, not the position or the parser's wording.
  base::Error err = config::loadConfig(write("stor:\n  fstypes: [ext4\n"), c);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("yaml-cpp: error at line"), std::string::npos) << err.text();

  err = config::loadConfig(write("a: b\n  c: d\n"), c);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("yaml-cpp: error at line"), std::string::npos) << err.text();

  // This is well-formed YAML, so it gets past the parser and fails because the top level is a list
  // instead of a mapping.
  err = config::loadConfig(write("- a\n- b\n"), c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into configStruct");

  err = config::loadConfig(dir_ + "/missing.yml", c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + dir_ + "/missing.yml: No such file or directory");

  // A directory can be opened for reading on Linux and fails only at the first read, hence "read"
  // in the message where the missing file gives "open".
  err = config::loadConfig(dir_, c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "read " + dir_ + ": Is a directory");
}

}  // namespace
