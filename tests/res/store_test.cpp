// Adding, downloading and deleting resources against a real local content server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "harness/content/content_server.h"
#include "logger/logger.h"
#include "res/res/download.h"
#include "res/res/res.h"
#include "res/rw/rw.h"
#include "test_util.h"

namespace {

using restest::Bytes;
namespace fs = std::filesystem;

// Download limits shortened for the stall tests: 1 s connection set-up, 2 s without a byte.
const bool kDivisorSet = (::setenv("EDGESEED_TEST_TIME_DIVISOR", "30", 1), true);

class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)kDivisorSet;
    top_ = new restest::TempDir("store");
    content_ = top_->path() + "/content";
    fs::create_directories(content_ + "/a/b/seg");
    fs::create_directories(content_ + "/q");
    for (int i = 0; i < 12; ++i) {
      restest::WriteFile(content_ + "/a/b/seg/" + std::to_string(i) + ".ts", Content(i));
    }
    restest::WriteFile(content_ + "/q/x.ts", Content(99));
    restest::WriteFile(content_ + "/a/b/seg/empty.ts", {});
    server_ = new testharness::ContentServer({content_, "", "", 150});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete top_;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok());
    for (const auto& r : res::GetRess(false)) res::Catalogue().Del(r.Rid);
    store_ =
        top_->path() + "/store-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(store_);
    res::SetStoreRoot(store_);
    logger::SetWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_ += line;
      if (std::getenv("STORE_TEST_ECHO")) fprintf(stderr, "%.*s", (int)line.size(), line.data());
      return base::Error();
    });
  }
  void TearDown() override {
    for (const auto& r : res::GetRess(false)) res::Catalogue().Del(r.Rid);
    logger::SetWriter([](std::string_view) { return base::Error(); });
  }

  static Bytes Content(int i) {
    return restest::Pattern(5000 + 3001 * static_cast<size_t>(i), i + 1);
  }
  static std::string Base() { return server_->BaseUrl(); }
  std::string Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  static res::ResInfo Order(const std::string& url,
                            std::vector<std::pair<uint64_t, std::string>> segs) {
    res::ResInfo o;
    o.Url = url;
    o.Name = "movie";
    for (auto& [id, loc] : segs) {
      res::SegmentInfo s;
      s.ID = id;
      s.Location = loc;
      o.Segments.push_back(s);
    }
    return o;
  }
  // The stored segment decrypts to `want` and its record carries the right digests.
  void ExpectStored(const std::string& url, uint64_t id, const Bytes& want) {
    auto seg = res::ResGetSeg(url, id);
    ASSERT_TRUE(seg.ok()) << seg.err.text();
    const std::string path = store_ + "/" + res::GetInfoHash(url).second + "/" + seg.value.Filename;
    Bytes got;
    auto n = rw::ReadFromFile(path, res::SegmentKey(url, seg.value.Filename),
                              [&](std::span<const uint8_t> d) {
                                got.insert(got.end(), d.begin(), d.end());
                                return base::Error();
                              });
    ASSERT_TRUE(n.ok()) << n.err.text();
    EXPECT_EQ(got, want);
    EXPECT_EQ(seg.value.Size, want.size());
    EXPECT_EQ(seg.value.Sha1, restest::Sha1Hex(want));
    EXPECT_EQ(seg.value.Sha1cry, restest::Sha1Hex(restest::ReadFile(path)));
  }
  std::vector<std::string> IndexRids() {
    auto idx = res::LoadIndex();
    std::vector<std::string> out;
    for (auto& e : idx.value) out.push_back(e.Rid);
    return out;
  }

  static restest::TempDir* top_;
  static std::string content_;
  static testharness::ContentServer* server_;
  std::string store_;
  std::mutex mu_;
  std::string logs_;
};

restest::TempDir* StoreTest::top_ = nullptr;
std::string StoreTest::content_;
testharness::ContentServer* StoreTest::server_ = nullptr;

// The stored file is exactly what the openssl command line makes of the plain bytes with the
// key MD5(url + file name), and the digests are those of sha1sum.
TEST_F(StoreTest, FormatMatchesOpensslCommandLine) {
  const std::string url = Base() + "/a/b/index.m3u8";
  auto r = res::ResAdd(Order(url, {{7, "seg/7.ts"}}));
  EXPECT_TRUE(r.isNew);
  EXPECT_TRUE(r.added);
  const std::string rid = res::GetInfoHash(url).second;
  const std::string stored = store_ + "/" + rid + "/0007";
  const std::string plain = content_ + "/a/b/seg/7.ts";
  const std::string expected = store_ + "/expected";
  restest::Run("openssl enc -aes-128-ecb -K " + restest::Md5Hex(url + "0007") + " -in '" + plain +
               "' -out '" + expected + "'");
  ASSERT_FALSE(restest::ReadFile(expected).empty());
  EXPECT_EQ(restest::ReadFile(stored), restest::ReadFile(expected));
  auto seg = res::ResGetSeg(url, 7);
  ASSERT_TRUE(seg.ok());
  EXPECT_EQ(seg.value.Sha1 + "  " + plain + "\n", restest::Run("sha1sum '" + plain + "'"));
  EXPECT_EQ(seg.value.Sha1cry + "  " + stored + "\n", restest::Run("sha1sum '" + stored + "'"));
  EXPECT_EQ(seg.value.Location, "seg/7.ts");
  EXPECT_EQ(seg.value.Filename, "0007");

  const std::string sindex = restest::Run("openssl enc -d -aes-128-ecb -K " + restest::Md5Hex(rid) +
                                          " -in '" + store_ + "/" + rid + "/.sindex'");
  EXPECT_EQ(sindex, base::JsonEncode(res::ToJson(res::ResGetWithUrl(url).value)));
  EXPECT_NE(sindex.find(R"("name":"movie")"), std::string::npos);
  EXPECT_EQ(IndexRids(), std::vector<std::string>{rid});
  EXPECT_NE(Logs().find("[resAddSeg] begin download " + Base() + "/a/b/seg/7.ts"),
            std::string::npos);
  EXPECT_NE(Logs().find("[resAddSeg] end download " + Base() + "/a/b/seg/7.ts"), std::string::npos);
}

TEST_F(StoreTest, AddOrders) {
  const std::string url = Base() + "/a/b/index.m3u8";
  // Not http(s): nothing happens.
  for (const std::string bad : {"ftp://h/a/b", "HTTP://h/a/b", "", "https:/x"}) {
    auto r = res::ResAdd(Order(bad, {{1, "seg/1.ts"}}));
    EXPECT_FALSE(r.isNew);
    EXPECT_FALSE(r.added);
  }
  EXPECT_TRUE(fs::is_empty(store_));

  // Repeated id downloaded once; ids become zero-padded names; absolute locations are used as is.
  auto r = res::ResAdd(
      Order(url, {{5, "seg/5.ts"}, {5, "seg/5.ts"}, {10000, Base() + "/a/b/seg/10.ts"}}));
  EXPECT_TRUE(r.isNew);
  EXPECT_TRUE(r.added);
  EXPECT_EQ(server_->CountRequests("/a/b/seg/5.ts"), 1);
  const std::string dir = store_ + "/" + res::GetInfoHash(url).second;
  EXPECT_TRUE(fs::exists(dir + "/0005"));
  EXPECT_TRUE(fs::exists(dir + "/10000"));
  ExpectStored(url, 5, Content(5));
  ExpectStored(url, 10000, Content(10));
  EXPECT_EQ(res::ResGetSeg(url, 10000).value.Location, Base() + "/a/b/seg/10.ts");

  // The same order again: nothing downloaded. One new segment: only that one, and the new name.
  auto again = res::ResAdd(Order(url, {{5, "seg/5.ts"}}));
  EXPECT_FALSE(again.isNew);
  EXPECT_FALSE(again.added);
  EXPECT_EQ(server_->CountRequests("/a/b/seg/5.ts"), 1);
  auto o = Order(url, {{5, "seg/5.ts"}, {6, "seg/6.ts"}});
  o.Name = "renamed";
  auto more = res::ResAdd(o);
  EXPECT_FALSE(more.isNew);
  EXPECT_TRUE(more.added);
  EXPECT_EQ(server_->CountRequests("/a/b/seg/5.ts"), 1);
  auto rec = res::ResGetWithUrl(url).value;
  EXPECT_EQ(rec.Name, "renamed");
  ASSERT_EQ(rec.Segments.size(), 3u);
  EXPECT_EQ(rec.Segments[2].ID, 6u);
  EXPECT_EQ(res::LoadSindex(rec.Rid).value.Name, "renamed");
}

TEST_F(StoreTest, EmptyBodyAndUnwritableStore) {
  const std::string url = Base() + "/a/b/index.m3u8";
  ASSERT_TRUE(res::ResAdd(Order(url, {{1, "seg/empty.ts"}})).added);
  ExpectStored(url, 1, {});
  EXPECT_EQ(fs::file_size(store_ + "/" + res::GetInfoHash(url).second + "/0001"), 16u);

  restest::WriteText(store_ + "/file", "x");
  res::SetStoreRoot(store_ + "/file");
  const std::string other = Base() + "/a/b/other.m3u8";
  auto r = res::ResAdd(Order(other, {{1, "seg/1.ts"}}));
  EXPECT_FALSE(r.isNew);
  EXPECT_FALSE(r.added);
  const std::string dir = store_ + "/file/" + res::GetInfoHash(other).second;
  EXPECT_NE(Logs().find("level=error msg=\"[ResAdd] mkdir " + dir + " failed: mkdir " + store_ +
                        "/file: not a directory\""),
            std::string::npos)
      << Logs();
}

TEST_F(StoreTest, RelativeLocations) {
  // Cut at the last "/" of the whole URL, query included.
  const std::string withQuery = Base() + "/q/index.m3u8?token=a/b";
  EXPECT_TRUE(res::ResAdd(Order(withQuery, {{1, "x.ts"}})).isNew);
  EXPECT_EQ(server_->CountRequests("/q/index.m3u8?token=a/x.ts"), 1);
  EXPECT_FALSE(res::ResGetSeg(withQuery, 1).ok());  // the server has no such file: 404

  // "../" in a location only changes the URL; the file is still named by the id.
  const std::string url = Base() + "/a/b/c/index.m3u8";
  auto r = res::ResAdd(Order(url, {{3, "../seg/3.ts"}, {4, "/../../../../etc/passwd"}}));
  EXPECT_TRUE(r.added);
  ExpectStored(url, 3, Content(3));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store_ + "/" + res::GetInfoHash(url).second)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".sindex", "0003"}));

  // A record URL without "/" (only reachable through resAddSeg itself).
  res::ResInfo rec;
  rec.Url = "nourl";
  EXPECT_EQ(res::resAddSeg(rec, 1, "x.ts").text(), "[resAddSeg] nourl is wrong");
}

// A non-2xx answer fails the segment and stores nothing, not even a file.
TEST_F(StoreTest, ErrorStatusStoresNothing) {
  const std::string url = Base() + "/404/a/b/index.m3u8";
  auto r = res::ResAdd(Order(url, {{1, "seg/1.ts"}, {2, "seg/2.ts"}}));
  EXPECT_TRUE(r.isNew);
  EXPECT_FALSE(r.added);
  const std::string dir = store_ + "/" + res::GetInfoHash(url).second;
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(IndexRids().empty());
  EXPECT_FALSE(res::ResGetWithUrl(url).ok());
  EXPECT_NE(Logs().find("level=error msg=\"[resAddSeg] " + Base() +
                        "/404/a/b/seg/1.ts download failed: unexpected HTTP status 404\""),
            std::string::npos)
      << Logs();
  // A missing file on a normal server: 404 as well.
  res::ResInfo rec;
  rec.Url = Base() + "/a/b/index.m3u8";
  rec.Rid = res::GetInfoHash(rec.Url).second;
  EXPECT_EQ(
      res::resAddSeg(rec, 1, "seg/none.ts").text(),
      "[resAddSeg] " + Base() + "/a/b/seg/none.ts download failed: unexpected HTTP status 404");
}

TEST_F(StoreTest, GzipRedirectAndSlowTransfers) {
  const std::string url = Base() + "/a/b/index.m3u8";
  auto r = res::ResAdd(Order(url, {{1, Base() + "/gzip/a/b/seg/1.ts"},
                                   {2, Base() + "/redirect/3/a/b/seg/2.ts"},
                                   {3, Base() + "/redirect/11/a/b/seg/3.ts"},
                                   {4, Base() + "/slow/a/b/seg/0.ts"}}));
  EXPECT_TRUE(r.added);
  ExpectStored(url, 1, Content(1));  // stored decoded
  ExpectStored(url, 2, Content(2));
  EXPECT_FALSE(res::ResGetSeg(url, 3).ok());  // more than 10 redirects
  EXPECT_NE(Logs().find("/redirect/11/a/b/seg/3.ts download failed: "), std::string::npos)
      << Logs();
  // 5,000 bytes at 1 KiB per 150 ms: slow but moving, never cut by the stall limit.
  ExpectStored(url, 4, Content(0));
}

// A server that stops sending, never answers or resets costs one segment, not the queue.
TEST_F(StoreTest, DeadServersFailInBoundedTime) {
  const std::string url = Base() + "/a/b/index.m3u8";
  const auto start = std::chrono::steady_clock::now();
  auto r = res::ResAdd(Order(url, {{1, Base() + "/stall/a/b/seg/11.ts"},
                                   {2, Base() + "/hang/a/b/seg/1.ts"},
                                   {3, Base() + "/reset/a/b/seg/11.ts"},
                                   {4, "seg/4.ts"}}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.added);
  EXPECT_LT(took, std::chrono::seconds(30));
  auto rec = res::ResGetWithUrl(url).value;
  ASSERT_EQ(rec.Segments.size(), 1u);
  EXPECT_EQ(rec.Segments[0].ID, 4u);
  const std::string logs = Logs();
  // A stall after the status is a failed copy into the file; the partial file goes with it
  // (on a full partition it would hold the space that every later segment needs).
  EXPECT_NE(logs.find("msg=\"[WriteToFile] io copy failed: Operation too slow"), std::string::npos)
      << logs;
  const std::string dir = store_ + "/" + rec.Rid;
  EXPECT_FALSE(fs::exists(dir + "/0001"));
  EXPECT_FALSE(fs::exists(dir + "/0003"));
  EXPECT_NE(logs.find("/hang/a/b/seg/1.ts download failed: Operation too slow"), std::string::npos)
      << logs;
  EXPECT_NE(logs.find("/reset/a/b/seg/11.ts"), std::string::npos) << logs;
  // Connection refused.
  res::ResInfo rec2;
  rec2.Url = "http://127.0.0.1:1/x/y";
  rec2.Rid = rec.Rid;
  EXPECT_EQ(res::resAddSeg(rec2, 9, "z")
                .text()
                .rfind("[resAddSeg] http://127.0.0.1:1/x/z download failed: ", 0),
            0u);
}

// The content served over TLS with a certificate for "localhost" from a CA of the test's own,
// which the downloads trust.
class StoreTlsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    pki_ = testharness::MakeTestPki(pki_dir_.path(), "DNS:localhost");
    ASSERT_TRUE(pki_.ok);
    tls_ = std::make_unique<testharness::ContentServer>(
        testharness::ContentServer::Options{content_, pki_.certFile, pki_.keyFile, 100});
    ASSERT_TRUE(tls_->ok());
    res::SetDownloadCaFile(pki_.caFile);
  }
  void TearDown() override {
    res::SetDownloadCaFile("");
    tls_.reset();
    StoreTest::TearDown();
  }

  restest::TempDir pki_dir_{"pki"};
  testharness::TestPki pki_;
  std::unique_ptr<testharness::ContentServer> tls_;
};

TEST_F(StoreTlsTest, HttpsVerifiesCertificateAndHostName) {
  testharness::ContentServer& tls = *tls_;
  const std::string url = tls.BaseUrl("localhost") + "/a/b/index.m3u8";

  res::SetDownloadCaFile("");  // system roots: our test CA is unknown there
  res::ResAdd(Order(url, {{1, "seg/1.ts"}}));
  EXPECT_FALSE(res::ResGetSeg(url, 1).ok());

  res::SetDownloadCaFile(pki_.caFile);
  res::ResAdd(Order(url, {{1, "seg/1.ts"}}));
  ExpectStored(url, 1, Content(1));

  // Right CA, wrong host name.
  const std::string byIp = tls.BaseUrl("127.0.0.1") + "/a/b/index.m3u8";
  res::ResAdd(Order(byIp, {{1, "seg/1.ts"}}));
  EXPECT_FALSE(res::ResGetSeg(byIp, 1).ok());
  EXPECT_NE(
      Logs().find("[resAddSeg] " + tls.BaseUrl("127.0.0.1") + "/a/b/seg/1.ts download failed: "),
      std::string::npos);
}

// A redirect may move a download to another https address, never from https to plain http.
TEST_F(StoreTlsTest, HttpsNeverRedirectsToHttp) {
  testharness::ContentServer& tls = *tls_;
  const std::string url = tls.BaseUrl("localhost") + "/a/b/index.m3u8";
  const std::string hostPort = "localhost:" + std::to_string(tls.port());
  const std::string plainHostPort = "127.0.0.1:" + std::to_string(server_->port());
  const int plainBefore = server_->CountRequests("/a/b/seg/2.ts");

  res::ResAdd(
      Order(url, {{1, tls.BaseUrl("localhost") + "/goto/https/" + hostPort + "/a/b/seg/1.ts"}}));
  ExpectStored(url, 1, Content(1));

  res::ResAdd(Order(
      url, {{2, tls.BaseUrl("localhost") + "/goto/http/" + plainHostPort + "/a/b/seg/2.ts"}}));
  EXPECT_FALSE(res::ResGetSeg(url, 2).ok());
  EXPECT_EQ(server_->CountRequests("/a/b/seg/2.ts"), plainBefore);
}

TEST_F(StoreTest, DeleteOrders) {
  const std::string url = Base() + "/a/b/index.m3u8";
  const std::string rid = res::GetInfoHash(url).second;
  const std::string dir = store_ + "/" + rid;
  ASSERT_TRUE(res::ResAdd(Order(url, {{1, "seg/1.ts"}, {2, "seg/2.ts"}, {3, "seg/3.ts"}})).added);

  auto d = res::ResDel({Base() + "/unknown", {1}});
  EXPECT_FALSE(d.removed);
  EXPECT_FALSE(d.changed);
  EXPECT_EQ(d.infohash, res::InfoHash{});
  EXPECT_NE(Logs().find("level=warning msg=\"[ResDel] " + Base() + "/unknown not found\""),
            std::string::npos);

  // Unknown ids only: nothing changes, the description is rewritten all the same.
  fs::remove(dir + "/.sindex");
  d = res::ResDel({url, {8, 9}});
  EXPECT_FALSE(d.removed);
  EXPECT_FALSE(d.changed);
  EXPECT_EQ(d.infohash, res::GetInfoHash(url).first);
  EXPECT_EQ(res::LoadSindex(rid).value.Segments.size(), 3u);

  // One segment: its file goes, the others keep their order.
  d = res::ResDel({url, {2, 9}});
  EXPECT_FALSE(d.removed);
  EXPECT_TRUE(d.changed);
  EXPECT_FALSE(fs::exists(dir + "/0002"));
  auto rec = res::ResGetWithUrl(url).value;
  ASSERT_EQ(rec.Segments.size(), 2u);
  EXPECT_EQ(rec.Segments[0].ID, 1u);
  EXPECT_EQ(rec.Segments[1].ID, 3u);
  EXPECT_EQ(res::LoadSindex(rid).value.Segments.size(), 2u);

  // A missing file is logged; the segment leaves the catalogue anyway. Then every stored id.
  fs::remove(dir + "/0001");
  d = res::ResDel({url, {1, 3}});
  EXPECT_TRUE(d.removed);
  EXPECT_TRUE(d.changed);
  EXPECT_NE(Logs().find("[ResDel] remove " + url + " seg id 1 file(" + dir + "/0001) failed: "),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(res::ResGetWithUrl(url).ok());
  EXPECT_TRUE(IndexRids().empty());

  // An empty list removes the whole resource.
  ASSERT_TRUE(res::ResAdd(Order(url, {{1, "seg/1.ts"}})).added);
  EXPECT_EQ(IndexRids(), std::vector<std::string>{rid});
  d = res::ResDel({url, {}});
  EXPECT_TRUE(d.removed);
  EXPECT_TRUE(d.changed);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(IndexRids().empty());
}

// A delete that arrives during a download of the same resource wins: the download stops at
// once, and neither its file, nor a catalogue entry, nor an index entry, nor the directory the
// add made is left. The add hears back only once the delete is done.
TEST_F(StoreTest, DeleteCancelsRunningAdd) {
  struct Case {
    const char* name;
    bool known;  // the resource already has a stored segment
  };
  for (const Case c : {Case{"new resource", false}, Case{"known resource", true}}) {
    SCOPED_TRACE(c.name);
    const std::string url = Base() + "/a/b/" + c.name + ".m3u8";
    const std::string dir = store_ + "/" + res::GetInfoHash(url).second;
    if (c.known) {
      ASSERT_TRUE(res::ResAdd(Order(url, {{1, "seg/1.ts"}})).added);
    }
    const std::string slow = "/slow/a/b/seg/11.ts";  // about 37 KiB at 1 KiB per 150 ms
    const int before = server_->CountRequests(slow);
    const int third_before = server_->CountRequests("/a/b/seg/3.ts");
    bool add_after_del = false;
    std::thread adder([&] {
      res::ResAdd(Order(url, {{2, Base() + slow}, {3, "seg/3.ts"}}));
      // The add hears back only once the delete is done: the resource is gone by then.
      add_after_del = !res::ResGetWithUrl(url).ok() && !fs::exists(dir);
    });
    while (server_->CountRequests(slow) == before)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Another resource is not held up by it.
    EXPECT_FALSE(res::ResDel({Base() + "/other", {}}).changed);
    const auto start = std::chrono::steady_clock::now();
    auto d = res::ResDel({url, {}});
    const auto took = std::chrono::steady_clock::now() - start;
    adder.join();
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_TRUE(add_after_del);
    EXPECT_EQ(d.removed, c.known);
    EXPECT_FALSE(res::ResGetWithUrl(url).ok());
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(IndexRids().empty());
    EXPECT_EQ(server_->CountRequests("/a/b/seg/3.ts"), third_before) << "the order went on";
  }
  EXPECT_NE(Logs().find("cancelled by a delete"), std::string::npos) << Logs();
}

// A rolling window of a live stream: new segments are added while old ones are deleted. A
// partial delete during the add removes what it names at once and the add goes on; a segment
// the delete names that the add has still to store (or is storing) is never stored.
TEST_F(StoreTest, PartialDeleteDuringAddKeepsTheAddGoing) {
  const std::string url = Base() + "/a/b/live.m3u8";
  const std::string dir = store_ + "/" + res::GetInfoHash(url).second;
  ASSERT_TRUE(res::ResAdd(Order(url, {{1, "seg/1.ts"}, {2, "seg/2.ts"}, {3, "seg/3.ts"}})).added);
  const std::string slow = "/slow/a/b/seg/7.ts";  // about 26 KiB at 1 KiB per 150 ms
  const int before = server_->CountRequests(slow);
  const int ninth = server_->CountRequests("/a/b/seg/9.ts");
  res::AddResult added;
  std::thread adder([&] {
    added = res::ResAdd(
        Order(url, {{7, Base() + slow}, {8, "seg/8.ts"}, {9, "seg/9.ts"}, {10, "seg/10.ts"}}));
  });
  while (server_->CountRequests(slow) == before)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // The old segment goes at once, while 7 is still on its way.
  auto d = res::ResDel({url, {1}});
  EXPECT_TRUE(d.changed);
  EXPECT_FALSE(d.removed);
  EXPECT_FALSE(res::ResGetSeg(url, 1).ok());
  EXPECT_FALSE(fs::exists(dir + "/0001"));
  // 9 is yet to come: it is struck from the add.
  EXPECT_FALSE(res::ResDel({url, {9}}).changed);
  adder.join();
  EXPECT_TRUE(added.added);
  EXPECT_FALSE(added.isNew);

  auto rec = res::ResGetWithUrl(url);
  ASSERT_TRUE(rec.ok());
  std::vector<uint64_t> ids;
  for (const auto& seg : rec.value.Segments) ids.push_back(seg.ID);
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 3, 7, 8, 10}));
  for (uint64_t id : {7, 8, 10}) {
    ExpectStored(url, id, Content(static_cast<int>(id)));
  }
  EXPECT_EQ(server_->CountRequests("/a/b/seg/9.ts"), ninth) << "a deleted segment was fetched";
  EXPECT_FALSE(fs::exists(dir + "/0009"));
  EXPECT_EQ(Logs().find("cancelled by a delete"), std::string::npos) << Logs();
  auto back = res::LoadSindex(rec.value.Rid);
  ASSERT_TRUE(back.ok()) << back.err.text();
  EXPECT_EQ(base::JsonEncode(res::ToJson(back.value)), base::JsonEncode(res::ToJson(rec.value)));
}

// The segment under download when a delete names it is dropped once it arrives.
TEST_F(StoreTest, PartialDeleteOfTheSegmentBeingDownloaded) {
  const std::string url = Base() + "/a/b/live2.m3u8";
  const std::string dir = store_ + "/" + res::GetInfoHash(url).second;
  ASSERT_TRUE(res::ResAdd(Order(url, {{1, "seg/1.ts"}})).added);
  const std::string slow = "/slow/a/b/seg/7.ts";
  const int before = server_->CountRequests(slow);
  std::thread adder([&] { res::ResAdd(Order(url, {{7, Base() + slow}, {8, "seg/8.ts"}})); });
  while (server_->CountRequests(slow) == before)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(res::ResDel({url, {7}}).changed);
  adder.join();
  auto rec = res::ResGetWithUrl(url);
  ASSERT_TRUE(rec.ok());
  ASSERT_EQ(rec.value.Segments.size(), 2u);
  EXPECT_EQ(rec.value.Segments[1].ID, 8u);
  EXPECT_FALSE(fs::exists(dir + "/0007"));
}

// A segment file that cannot be removed fails the delete with the error; that segment stays
// stored and described, the others named go.
TEST_F(StoreTest, FailedPartialDeleteSaysSoAndKeepsTheSegment) {
  const std::string url = Base() + "/a/b/index.m3u8";
  const std::string rid = res::GetInfoHash(url).second;
  const std::string dir = store_ + "/" + rid;
  ASSERT_TRUE(res::ResAdd(Order(url, {{1, "seg/1.ts"}, {2, "seg/2.ts"}, {3, "seg/3.ts"}})).added);
  // A directory in place of the file: unlink refuses it.
  fs::remove(dir + "/0002");
  fs::create_directories(dir + "/0002/x");
  auto d = res::ResDel({url, {2, 3}});
  EXPECT_TRUE(d.err) << "the failure was reported as success";
  EXPECT_NE(d.err.text().find("[ResDel] remove " + url + " seg id 2 file(" + dir + "/0002) failed"),
            std::string::npos)
      << d.err.text();
  EXPECT_TRUE(d.changed);
  EXPECT_FALSE(d.removed);
  EXPECT_TRUE(res::ResGetSeg(url, 2).ok());
  EXPECT_FALSE(res::ResGetSeg(url, 3).ok());
  EXPECT_FALSE(fs::exists(dir + "/0003"));
  auto back = res::LoadSindex(rid);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back.value.Segments.size(), 2u);
  EXPECT_EQ(back.value.Segments[1].ID, 2u);
}

// Adds and deletes of one resource take effect in the order of their tickets (the order the
// requests arrived), however the tasks carrying them out are scheduled: here each case's
// operations start in reverse order, the later ones first.
TEST_F(StoreTest, OperationsTakeEffectInTicketOrder) {
  struct Step {
    char kind;  // 'a' add, 'd' delete
    std::vector<uint64_t> ids;
  };
  struct Case {
    const char* name;
    std::vector<uint64_t> stored;  // before the case
    std::vector<Step> steps;       // in arrival order
    std::vector<uint64_t> want;    // empty: the resource is gone
  };
  const std::vector<Case> cases = {
      {"delete, add", {1}, {{'d', {}}, {'a', {2}}}, {2}},
      {"add, delete", {}, {{'a', {1, 2}}, {'d', {}}}, {}},
      {"delete, add, delete", {1}, {{'d', {}}, {'a', {2}}, {'d', {}}}, {}},
      {"add, delete, add", {}, {{'a', {1}}, {'d', {}}, {'a', {2}}}, {2}},
      {"add, partial delete of it", {1, 2}, {{'a', {3}}, {'d', {3}}}, {1, 2}},
      {"partial delete, add back", {1, 2}, {{'d', {1}}, {'a', {1}}}, {2, 1}},
      {"add, partial delete, add", {}, {{'a', {1, 2}}, {'d', {1}}, {'a', {1}}}, {2, 1}},
      {"partial delete of all, add", {1}, {{'d', {1}}, {'a', {3}}}, {3}},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = Base() + "/a/b/order" + std::to_string(k++) + ".m3u8";
    auto order = [&](const std::vector<uint64_t>& ids) {
      std::vector<std::pair<uint64_t, std::string>> segs;
      for (uint64_t id : ids) segs.emplace_back(id, "seg/" + std::to_string(id) + ".ts");
      return Order(url, segs);
    };
    if (!c.stored.empty()) {
      ASSERT_TRUE(res::ResAdd(order(c.stored)).added);
    }
    std::vector<res::Ticket> tickets;
    for (const Step& s : c.steps)
      tickets.push_back(s.kind == 'a' ? res::TakeAddTicket(url) : res::TakeDelTicket({url, s.ids}));
    std::vector<std::thread> threads;
    for (size_t i = c.steps.size(); i-- > 0;) {
      threads.emplace_back([&, i] {
        const Step& s = c.steps[i];
        if (s.kind == 'a')
          res::ResAdd(order(s.ids), std::move(tickets[i]));
        else
          res::ResDel({url, s.ids}, std::move(tickets[i]));
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& t : threads) t.join();
    auto rec = res::ResGetWithUrl(url);
    const std::string dir = store_ + "/" + res::GetInfoHash(url).second;
    if (c.want.empty()) {
      EXPECT_FALSE(rec.ok());
      EXPECT_FALSE(fs::exists(dir));
      continue;
    }
    ASSERT_TRUE(rec.ok());
    std::vector<uint64_t> ids;
    for (const auto& seg : rec.value.Segments) ids.push_back(seg.ID);
    EXPECT_EQ(ids, c.want);
    auto back = res::LoadSindex(rec.value.Rid);
    ASSERT_TRUE(back.ok()) << back.err.text();
    EXPECT_EQ(back.value.Segments.size(), c.want.size());
  }
}

// The URL's path reaches the server as given, dot segments included.
TEST_F(StoreTest, PathIsSentAsGiven) {
  const std::string url = Base() + "/q/index.m3u8";
  ASSERT_TRUE(res::ResAdd(Order(url, {{1, Base() + "/a/b/../b/./seg/1.ts"}})).added);
  EXPECT_EQ(server_->CountRequests("/a/b/../b/./seg/1.ts"), 1);
}

// Adds, partial deletes and whole deletes of the same two resources from three threads at once:
// afterwards the catalogue, the files on disk, the index file and what a restart would load all
// agree, and no segment is recorded without its file.
TEST_F(StoreTest, ConcurrentAddsAndDeletesKeepCatalogueAndDiskInStep) {
  const std::vector<std::string> urls = {Base() + "/a/b/index.m3u8", Base() + "/a/b/other.m3u8"};
  auto order = [&](int k) {
    return Order(urls[k % 2], {{1, "seg/1.ts"}, {2, "seg/2.ts"}, {3, "seg/3.ts"}});
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) res::ResAdd(order(i + t));
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 24; ++i) {
      std::vector<uint64_t> ids;
      if (i % 3 != 0) ids.push_back(static_cast<uint64_t>(i % 4));
      res::ResDel({urls[i % 2], ids});
    }
  });
  for (auto& t : threads) t.join();

  std::vector<std::string> stored;
  for (const auto& url : urls) {
    const std::string rid = res::GetInfoHash(url).second;
    const std::string dir = store_ + "/" + rid;
    auto rec = res::ResGetWithUrl(url);
    if (!rec.ok()) {
      EXPECT_FALSE(fs::exists(dir)) << url;
      continue;
    }
    stored.push_back(rid);
    ASSERT_FALSE(rec.value.Segments.empty()) << "an empty record stays in the catalogue";
    for (const auto& seg : rec.value.Segments) {
      const std::string path = dir + "/" + seg.Filename;
      ASSERT_TRUE(fs::exists(path)) << path;
      EXPECT_EQ(fs::file_size(path), (seg.Size / 16 + 1) * 16) << path;
    }
    auto back = res::LoadSindex(rid);
    ASSERT_TRUE(back.ok()) << back.err.text();
    EXPECT_EQ(base::JsonEncode(res::ToJson(back.value)), base::JsonEncode(res::ToJson(rec.value)));
  }
  auto index = IndexRids();
  std::sort(index.begin(), index.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(index, stored);

  // What a restart loads is what was there.
  std::string before;
  for (const auto& r : res::GetRess(false)) before += base::JsonEncode(res::ToJson(r));
  for (const auto& r : res::GetRess(false)) res::Catalogue().Del(r.Rid);
  res::Load();
  std::string after;
  for (const auto& r : res::GetRess(false)) after += base::JsonEncode(res::ToJson(r));
  EXPECT_EQ(after, before);
}

}  // namespace
