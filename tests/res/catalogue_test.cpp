#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "base/json.h"
#include "logger/logger.h"
#include "res/res/res.h"
#include "res/rw/rw.h"
#include "test_util.h"

namespace {

using restest::Bytes;

// Collects log lines; each test starts with an empty catalogue under a fresh store root.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& r : res::GetRess(false)) res::Catalogue().Del(r.Rid);
    res::SetStoreRoot(dir_.path());
    logger::SetWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return base::Error();
    });
  }
  void TearDown() override {
    for (const auto& r : res::GetRess(false)) res::Catalogue().Del(r.Rid);
    logger::SetWriter([](std::string_view) { return base::Error(); });
  }
  std::string Logs() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }
  static res::ResInfo Record(const std::string& url, std::vector<uint64_t> ids) {
    res::ResInfo r;
    r.Url = url;
    r.Name = "name of " + url;
    auto [ih, rid] = res::GetInfoHash(url);
    r.InfoHash = ih;
    r.Rid = rid;
    for (uint64_t id : ids) {
      res::SegmentInfo s;
      s.ID = id;
      s.Location = "seg/" + std::to_string(id) + ".ts";
      s.Size = 100 + id;
      s.Sha1 = restest::Sha1Hex("p" + std::to_string(id));
      s.Ts = 1700000000 + id;
      s.Filename = res::SegmentFileName(id);
      s.Sha1cry = restest::Sha1Hex("c" + std::to_string(id));
      r.Segments.push_back(s);
    }
    return r;
  }
  // Puts a record on disk as the add path would.
  void Store(const res::ResInfo& r) {
    ::mkdir((dir_.path() + "/" + r.Rid).c_str(), 0755);
    ASSERT_FALSE(res::SaveSindex(r));
    // Load keeps only segments whose files are there; their content is not read.
    for (const auto& s : r.Segments)
      restest::WriteText(dir_.path() + "/" + r.Rid + "/" + s.Filename, "x");
  }

  restest::TempDir dir_{"cat"};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(CatalogueTest, InfoHashAndRid) {
  auto [ih, rid] = res::GetInfoHash("");
  EXPECT_EQ(rid, restest::Sha1Hex(std::string("2")));
  EXPECT_EQ(restest::Hex(ih.data(), ih.size()), rid);
  EXPECT_EQ(res::GetInfoHash("http://a/x.m3u8").second,
            restest::Sha1Hex(std::string("2http://a/x.m3u8")));
  EXPECT_NE(res::GetInfoHash("http://a/X").second, res::GetInfoHash("http://a/x").second);
  EXPECT_EQ(res::SegmentFileName(7), "0007");
  EXPECT_EQ(res::SegmentFileName(123), "0123");
  EXPECT_EQ(res::SegmentFileName(10000), "10000");
}

TEST_F(CatalogueTest, JsonForms) {
  res::ResInfo r = Record("http://h/a&b<c>", {1});
  EXPECT_EQ(
      base::JsonEncode(res::ToJson(r)),
      R"({"url":"http://h/a\u0026b\u003cc\u003e","name":"name of http://h/a\u0026b\u003cc\u003e",)"
      R"("segments":[{"id":1,"location":"seg/1.ts","size":101,"sha1":")" +
          r.Segments[0].Sha1 + R"(","ts":1700000001,"filename":"0001","sha1cry":")" +
          r.Segments[0].Sha1cry + R"("}]})");
  r.Segments[0].Filename.clear();
  r.Segments[0].Sha1cry.clear();
  EXPECT_EQ(base::JsonEncode(res::ToJson(r.Segments[0])),
            R"({"id":1,"location":"seg/1.ts","size":101,"sha1":")" + r.Segments[0].Sha1 +
                R"(","ts":1700000001})");
  EXPECT_EQ(base::JsonEncode(res::ToJson(Record("u", {}))),
            R"({"url":"u","name":"name of u","segments":[]})");
  EXPECT_EQ(base::JsonEncode(res::ToJson(res::ResBriefInfo{"u", {}})),
            R"({"url":"u","segment_ids":[]})");

  auto back = res::ResInfoFromJson(
      base::Json::parse(base::JsonEncode(res::ToJson(Record("http://x/y", {3, 4})))));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value.Rid, res::GetInfoHash("http://x/y").second);
  ASSERT_EQ(back.value.Segments.size(), 2u);
  EXPECT_EQ(back.value.Segments[1].Filename, "0004");
  EXPECT_FALSE(res::ResInfoFromJson(base::Json::parse(R"({"url":5})")).ok());
  EXPECT_FALSE(res::ResInfoFromJson(base::Json::parse(R"({"segments":[{"id":-1}]})")).ok());
}

TEST_F(CatalogueTest, CopiesAreTheCallersOwn) {
  res::Catalogue().Set("r", Record("http://a/b", {1, 2}));
  auto [copy, found] = res::Catalogue().Get("r");
  ASSERT_TRUE(found);
  copy.Segments.clear();
  copy.Name = "changed";
  EXPECT_EQ(res::Catalogue().Get("r").first.Segments.size(), 2u);
  EXPECT_EQ(res::Catalogue().Get("r").first.Name, "name of http://a/b");
  res::Catalogue().Set("r", copy);
  EXPECT_TRUE(res::Catalogue().Get("r").first.Segments.empty());
  res::Catalogue().Del("r");
  res::Catalogue().Del("r");  // absent is no error
  EXPECT_FALSE(res::Catalogue().Get("r").second);
}

TEST_F(CatalogueTest, Lookups) {
  res::ResInfo r = Record("http://a/b", {5, 6});
  r.Segments.push_back(r.Segments[0]);
  r.Segments.back().Size = 999;
  r.Segments.insert(r.Segments.begin(), r.Segments[1]);  // id 6 first, then 5, 6, 5(999)
  res::Catalogue().Set(r.Rid, r);

  auto seg = res::ResGetSeg("http://a/b", 5);
  ASSERT_TRUE(seg.ok());
  EXPECT_EQ(seg.value.Size, 105u);
  EXPECT_EQ(res::ResGetSeg("http://a/b", 9).err.text(), "[ResGetSeg] http://a/b has no seg id 9");
  EXPECT_EQ(res::ResGetSeg("http://a/c", 5).err.text(), "[ResGetWithUrl] http://a/c not found");
  EXPECT_EQ(res::ResGetWithRid("nope").err.text(), "[ResGetWithRid] nope not found");
  EXPECT_TRUE(res::ResGetWithRid(r.Rid).ok());

  auto brief = res::GetRess(true);
  ASSERT_EQ(brief.size(), 1u);
  for (const auto& s : brief[0].Segments) {
    EXPECT_TRUE(s.Filename.empty());
    EXPECT_TRUE(s.Sha1cry.empty());
  }
  EXPECT_EQ(res::GetRess(false)[0].Segments[0].Filename, "0006");
  ASSERT_EQ(res::GetInfoHashes().size(), 1u);
  EXPECT_EQ(res::GetInfoHashes()[0], r.InfoHash);
}

TEST_F(CatalogueTest, IndexFileRoundTrip) {
  ASSERT_FALSE(res::SaveIndex());
  EXPECT_EQ(restest::ReadFile(dir_.path() + "/.index"), Bytes({'[', ']'}));
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() + "/.index").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);

  res::ResInfo a = Record("http://a/1", {1});
  res::Catalogue().Set(a.Rid, a);
  ASSERT_FALSE(res::SaveIndex());
  const Bytes index = restest::ReadFile(dir_.path() + "/.index");
  EXPECT_EQ(std::string(index.begin(), index.end()), R"([{"rid":")" + a.Rid + R"("}])");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/.index.tmp"));
  auto idx = res::LoadIndex();
  ASSERT_TRUE(idx.ok());
  ASSERT_EQ(idx.value.size(), 1u);
  EXPECT_EQ(idx.value[0].Rid, a.Rid);
}

// The description file is the record's JSON in the segment file format under MD5(rid).
TEST_F(CatalogueTest, SindexIsEncryptedJson) {
  res::ResInfo r = Record("http://a/b/c.m3u8", {1, 2});
  Store(r);
  const std::string path = dir_.path() + "/" + r.Rid + "/.sindex";
  const std::string cmd =
      "openssl enc -d -aes-128-ecb -K " + restest::Md5Hex(r.Rid) + " -in '" + path + "'";
  EXPECT_EQ(restest::Run(cmd), base::JsonEncode(res::ToJson(r)));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  auto back = res::LoadSindex(r.Rid);
  ASSERT_TRUE(back.ok()) << back.err.text();
  EXPECT_EQ(base::JsonEncode(res::ToJson(back.value)), base::JsonEncode(res::ToJson(r)));
  EXPECT_EQ(back.value.InfoHash, r.InfoHash);
}

TEST_F(CatalogueTest, LoadCases) {
  // No index file: empty catalogue, nothing logged.
  res::Load();
  EXPECT_TRUE(res::GetRess(false).empty());
  EXPECT_EQ(Logs(), "");

  // Empty array.
  restest::WriteText(dir_.path() + "/.index", "[]");
  res::Load();
  EXPECT_TRUE(res::GetRess(false).empty());
  EXPECT_EQ(Logs(), "");

  // Corrupt index: logged, catalogue stays empty.
  restest::WriteText(dir_.path() + "/.index", "[{\"rid\":");
  res::Load();
  EXPECT_TRUE(res::GetRess(false).empty());
  EXPECT_NE(Logs().find("level=error msg=\"[LoadIndex] index file parse failed: "),
            std::string::npos)
      << Logs();
  restest::WriteText(dir_.path() + "/.index", "{\"rid\":\"x\"}");
  EXPECT_FALSE(res::LoadIndex().ok());

  // Good entries load around a missing directory and a mismatched description; a repeated
  // entry loads twice, harmlessly.
  res::ResInfo good = Record("http://a/good", {1});
  res::ResInfo other = Record("http://a/other", {2});
  Store(good);
  Store(other);
  const std::string missing(40, 'a');
  const std::string wrong(40, 'b');
  ::mkdir((dir_.path() + "/" + wrong).c_str(), 0755);
  std::filesystem::copy_file(dir_.path() + "/" + other.Rid + "/.sindex",
                             dir_.path() + "/" + wrong + "/.sindex");
  restest::WriteText(dir_.path() + "/.index", R"([{"rid":")" + missing + R"("},{"rid":")" +
                                                  good.Rid + R"("},{"rid":")" + wrong +
                                                  R"("},{"rid":")" + other.Rid + R"("},{"rid":")" +
                                                  good.Rid + R"("}])");
  res::Load();
  auto all = res::GetRess(false);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_TRUE(res::ResGetWithUrl("http://a/good").ok());
  EXPECT_TRUE(res::ResGetWithUrl("http://a/other").ok());
  const std::string dir = dir_.path() + "/" + missing;
  EXPECT_NE(Logs().find("[Load] load " + missing + " failed: [LoadSindex] " + dir +
                        " not exist: stat " + dir + ": no such file or directory"),
            std::string::npos)
      << Logs();
  // The description under `wrong` decrypts with another key: either a bad padding or garbage.
  EXPECT_TRUE(Logs().find("[Load] rid abnormal: " + wrong) != std::string::npos ||
              Logs().find("[Load] load " + wrong + " failed: ") != std::string::npos)
      << Logs();
}

TEST_F(CatalogueTest, MismatchedRidIsDropped) {
  // A description whose URL hashes elsewhere, encrypted under the directory's own rid.
  res::ResInfo r = Record("http://a/real", {1});
  const std::string fake(40, 'c');
  res::ResInfo disguised = r;
  disguised.Rid = fake;
  Store(disguised);
  restest::WriteText(dir_.path() + "/.index", R"([{"rid":")" + fake + R"("}])");
  res::Load();
  EXPECT_TRUE(res::GetRess(false).empty());
  EXPECT_NE(Logs().find("level=error msg=\"[Load] rid abnormal: " + fake + "\""), std::string::npos)
      << Logs();
}

TEST_F(CatalogueTest, UnparsableSindex) {
  const std::string rid(40, 'd');
  ::mkdir((dir_.path() + "/" + rid).c_str(), 0755);
  const std::string text = "not json";
  auto key = res::SindexKey(rid);
  ASSERT_TRUE(rw::WriteToFile(
                  rw::MemoryReader({reinterpret_cast<const uint8_t*>(text.data()), text.size()}),
                  key, dir_.path() + "/" + rid + "/.sindex")
                  .ok());
  auto r = res::LoadSindex(rid);
  EXPECT_EQ(
      r.err.text().rfind(
          "[LoadSindex] sindex file " + dir_.path() + "/" + rid + "/.sindex parse failed: ", 0),
      0u)
      << r.err.text();
}

}  // namespace
