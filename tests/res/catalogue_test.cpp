/*
 * Exercises the resource catalogue in memory, its JSON forms, the .index file that lists rids, the
 * encrypted .sindex description in each resource directory, and res::Load, which rebuilds the
 * catalogue from those files. A typical load test builds records with Record, writes them with
 * Store, names them in .index, runs Load, and then reads the outcome from GetRess and from the
 * captured log. The catalogue, store root and log writer are shared by the whole process, so the
 * fixture resets the catalogue and writer around each test. BadStoreFiles adds a time limit on
 * Load and helpers for stores with damaged, foreign or leftover files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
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
    // The lock is needed because LoadWithin runs Load, and so its logging, on another thread.
    logger::SetWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return base::Error();
    });
  }
  void TearDown() override {
    for (const auto& r : res::GetRess(false)) res::Catalogue().Del(r.Rid);
    // The writer from SetUp captures this fixture, so it must be replaced before the fixture is
    // destroyed; a later log line would otherwise touch dead members.
    logger::SetWriter([](std::string_view) { return base::Error(); });
  }
  // Joins the lines captured since SetUp with nothing added between them. Nothing is cleared by
  // reading, so a message from an early step still matches later in the same test.
  std::string Logs() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }
  // Derives each field from the URL or the id, so tests can predict them: id 5 gives location
  // seg/5.ts, size 105, time 1700000005 and filename 0005. The two digests are of the short texts
  // p5 and c5, not of any file, so they do not match what Store writes.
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
    // A base::Error tests true when it holds a failure, so ASSERT_FALSE means the save worked. If
    // it fails, the assertion returns from Store only and the calling test carries on.
    ASSERT_FALSE(res::SaveSindex(r));
    // Load keeps only segments whose files are there; their content is not read.
    for (const auto& s : r.Segments)
      restest::WriteText(dir_.path() + "/" + r.Rid + "/" + s.Filename, "x");
  }

  restest::TempDir dir_{"cat"};
  // Guards lines_.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The rid is the SHA-1, in hex, of the digit 2 followed by the URL, and the info hash is the same
// digest as raw bytes. The URL is hashed as given, so a change of letter case makes another
// resource.
TEST_F(CatalogueTest, InfoHashAndRid) {
  auto [ih, rid] = res::GetInfoHash("");
  EXPECT_EQ(rid, restest::Sha1Hex(std::string("2")));
  EXPECT_EQ(restest::Hex(ih.data(), ih.size()), rid);
  EXPECT_EQ(res::GetInfoHash("http://a/x.m3u8").second,
            restest::Sha1Hex(std::string("2http://a/x.m3u8")));
  EXPECT_NE(res::GetInfoHash("http://a/X").second, res::GetInfoHash("http://a/x").second);
  // Ids are padded with zeros to at least four digits and longer ones are not cut: 7 becomes 0007,
  // 10000 stays as it is.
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
  // Once empty, these two fields must vanish from the output instead of appearing as empty
  // strings.
  r.Segments[0].Filename.clear();
  r.Segments[0].Sha1cry.clear();
  EXPECT_EQ(base::JsonEncode(res::ToJson(r.Segments[0])),
            R"({"id":1,"location":"seg/1.ts","size":101,"sha1":")" + r.Segments[0].Sha1 +
                R"(","ts":1700000001})");
  // A record without segments still writes an empty array, not null and not a missing key.
  EXPECT_EQ(base::JsonEncode(res::ToJson(Record("u", {}))),
            R"({"url":"u","name":"name of u","segments":[]})");
  EXPECT_EQ(base::JsonEncode(res::ToJson(res::ResBriefInfo{"u", {}})),
            R"({"url":"u","segment_ids":[]})");

  // The JSON carries no rid, so the parsed record can only get one by hashing its URL again.
  auto back = res::ResInfoFromJson(
      base::Json::parse(base::JsonEncode(res::ToJson(Record("http://x/y", {3, 4})))));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value.Rid, res::GetInfoHash("http://x/y").second);
  ASSERT_EQ(back.value.Segments.size(), 2u);
  EXPECT_EQ(back.value.Segments[1].Filename, "0004");
  EXPECT_FALSE(res::ResInfoFromJson(base::Json::parse(R"({"url":5})")).ok());
  // Ids are unsigned 64-bit, so a negative one has to be refused; converted silently, -1 would
  // turn into 18446744073709551615.
  EXPECT_FALSE(res::ResInfoFromJson(base::Json::parse(R"({"segments":[{"id":-1}]})")).ok());
}

TEST_F(CatalogueTest, CopiesAreTheCallersOwn) {
  // The key here is the plain text r, not the record's Rid: Set files the record under the key it
  // is given.
  res::Catalogue().Set("r", Record("http://a/b", {1, 2}));
  auto [copy, found] = res::Catalogue().Get("r");
  ASSERT_TRUE(found);
  // Changing the returned record must leave the stored one alone until it is put back with Set,
  // which replaces the whole entry.
  copy.Segments.clear();
  copy.Name = "changed";
  EXPECT_EQ(res::Catalogue().Get("r").first.Segments.size(), 2u);
  EXPECT_EQ(res::Catalogue().Get("r").first.Name, "name of http://a/b");
  res::Catalogue().Set("r", copy);
  EXPECT_TRUE(res::Catalogue().Get("r").first.Segments.empty());
  // This also cleans up for the next test: the loops in SetUp and TearDown delete by Rid, the hash
  // of the URL, and would miss the key r.
  res::Catalogue().Del("r");
  res::Catalogue().Del("r");  // absent is no error
  EXPECT_FALSE(res::Catalogue().Get("r").second);
}

TEST_F(CatalogueTest, Lookups) {
  res::ResInfo r = Record("http://a/b", {5, 6});
  // The duplicate of id 5 gets a different size, so the lookup below shows which of the two was
  // picked.
  r.Segments.push_back(r.Segments[0]);
  r.Segments.back().Size = 999;
  r.Segments.insert(r.Segments.begin(), r.Segments[1]);  // id 6 first, then 5, 6, 5(999)
  res::Catalogue().Set(r.Rid, r);

  auto seg = res::ResGetSeg("http://a/b", 5);
  ASSERT_TRUE(seg.ok());
  // The first match in list order wins: 105 from the earlier entry, not 999 from the later one.
  EXPECT_EQ(seg.value.Size, 105u);
  EXPECT_EQ(res::ResGetSeg("http://a/b", 9).err.text(), "[ResGetSeg] http://a/b has no seg id 9");
  // An unknown URL fails in the record lookup, before any segment is searched, so the text names
  // ResGetWithUrl instead of ResGetSeg.
  EXPECT_EQ(res::ResGetSeg("http://a/c", 5).err.text(), "[ResGetWithUrl] http://a/c not found");
  EXPECT_EQ(res::ResGetWithRid("nope").err.text(), "[ResGetWithRid] nope not found");
  EXPECT_TRUE(res::ResGetWithRid(r.Rid).ok());

  auto brief = res::GetRess(true);
  ASSERT_EQ(brief.size(), 1u);
  // Passing true to GetRess blanks the two fields that describe the stored file.
  for (const auto& s : brief[0].Segments) {
    EXPECT_TRUE(s.Filename.empty());
    EXPECT_TRUE(s.Sha1cry.empty());
  }
  // The stored record still has its filenames after the brief call, and segments keep their
  // insertion order: id 6 was put in front and stays there unsorted.
  EXPECT_EQ(res::GetRess(false)[0].Segments[0].Filename, "0006");
  ASSERT_EQ(res::GetInfoHashes().size(), 1u);
  EXPECT_EQ(res::GetInfoHashes()[0], r.InfoHash);
}

TEST_F(CatalogueTest, IndexFileRoundTrip) {
  ASSERT_FALSE(res::SaveIndex());
  EXPECT_EQ(restest::ReadFile(dir_.path() + "/.index"), Bytes({'[', ']'}));
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() + "/.index").c_str(), &st), 0);
  // Fails on any permission bit outside 0644, such as group write or execute. A mode narrowed by
  // the umask, for example 0600, passes.
  EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);

  res::ResInfo a = Record("http://a/1", {1});
  res::Catalogue().Set(a.Rid, a);
  ASSERT_FALSE(res::SaveIndex());
  const Bytes index = restest::ReadFile(dir_.path() + "/.index");
  // The index holds rids alone; URL, name and segments live in each resource's own .sindex.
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
  // Decrypting with the openssl tool checks the format independently of the project's own reader.
  // The key is the MD5 of the rid's 40-character hex text, not of the raw hash bytes.
  const std::string cmd =
      "openssl enc -d -aes-128-ecb -K " + restest::Md5Hex(r.Rid) + " -in '" + path + "'";
  EXPECT_EQ(restest::Run(cmd), base::JsonEncode(res::ToJson(r)));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  auto back = res::LoadSindex(r.Rid);
  ASSERT_TRUE(back.ok()) << back.err.text();
  EXPECT_EQ(base::JsonEncode(res::ToJson(back.value)), base::JsonEncode(res::ToJson(r)));
  // The info hash is not part of the JSON compared above, so it needs its own check.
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
  // This is valid JSON but an object where an array is expected, which must be an error as well.
  restest::WriteText(dir_.path() + "/.index", "{\"rid\":\"x\"}");
  EXPECT_FALSE(res::LoadIndex().ok());

  // Good entries load around a missing directory and a mismatched description; a repeated
  // entry loads twice, harmlessly.
  res::ResInfo good = Record("http://a/good", {1});
  res::ResInfo other = Record("http://a/other", {2});
  Store(good);
  Store(other);
  // Both made-up rids are 40 hex digits, so they pass the check on a rid's form and fail later, at
  // the directory or the description.
  const std::string missing(40, 'a');
  const std::string wrong(40, 'b');
  ::mkdir((dir_.path() + "/" + wrong).c_str(), 0755);
  std::filesystem::copy_file(dir_.path() + "/" + other.Rid + "/.sindex",
                             dir_.path() + "/" + wrong + "/.sindex");
  // The bad entries stand before and between good ones, so the good records below appear only if
  // Load carries on after each failure.
  restest::WriteText(dir_.path() + "/.index", R"([{"rid":")" + missing + R"("},{"rid":")" +
                                                  good.Rid + R"("},{"rid":")" + wrong +
                                                  R"("},{"rid":")" + other.Rid + R"("},{"rid":")" +
                                                  good.Rid + R"("}])");
  res::Load();
  auto all = res::GetRess(false);
  // Five entries leave two records: one directory is missing, one description does not belong, and
  // the repeated good entry lands on the same rid.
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
  // The directory name and the key agree here, so the description decrypts and parses. What gives
  // it away is that its URL hashes to another rid.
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
  // Encrypting under the right key makes decryption succeed, so the failure has to come from the
  // JSON parser.
  auto key = res::SindexKey(rid);
  ASSERT_TRUE(rw::WriteToFile(
                  rw::MemoryReader({reinterpret_cast<const uint8_t*>(text.data()), text.size()}),
                  key, dir_.path() + "/" + rid + "/.sindex")
                  .ok());
  auto r = res::LoadSindex(rid);
  // Searching with rfind from position 0 matches only at the start, which makes this a prefix
  // test; the parser's own wording after it is left open.
  EXPECT_EQ(
      r.err.text().rfind(
          "[LoadSindex] sindex file " + dir_.path() + "/" + rid + "/.sindex parse failed: ", 0),
      0u)
      << r.err.text();
}

// Load on a store holding what a crash, a bad disk or someone else left: it returns, loads every
// good resource, reads nothing outside the store and nothing unbounded.
class BadStoreFiles : public CatalogueTest {
 protected:
  // Runs Load, failing (instead of hanging) when it does not return within a few seconds.
  void LoadWithin(const std::vector<std::string>& fifos) {
    // The explicit launch policy forces a separate thread. Under the default policy the call could
    // be deferred, and wait_for would then never report it ready.
    auto done = std::async(std::launch::async, [] { res::Load(); });
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return;
    ADD_FAILURE() << "Load did not return";
    // Lets a reader blocked in open() of a FIFO go.
    for (const auto& f : fifos) {
      // A non-blocking open for writing succeeds only if someone has the FIFO open or is waiting
      // to open it for reading. Closing it straight away gives that reader end of file.
      int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    // Waits without a limit, because Load still uses the fixture's log writer and store; the test
    // must not go on or be torn down under it.
    done.wait();
  }
  // Writes the rids in the given order, without checking their form or dropping repeats. Text
  // longer than the opening bracket means an entry is already there, so a comma goes first.
  void Index(const std::vector<std::string>& rids) {
    std::string text = "[";
    for (const auto& r : rids)
      text += (text.size() > 1 ? "," : "") + base::JsonEncode(base::Json{{"rid", r}});
    restest::WriteText(dir_.path() + "/.index", text + "]");
  }
  std::string Dir(const std::string& rid) { return dir_.path() + "/" + rid; }
};

TEST_F(BadStoreFiles, PlantedFilesAtStartUp) {
  namespace fs = std::filesystem;
  restest::TempDir outside("outside");
  res::ResInfo good = Record("http://a/good", {1});
  res::ResInfo fifo = Record("http://a/fifo", {1});
  res::ResInfo big = Record("http://a/big", {1});
  res::ResInfo linked = Record("http://a/linked", {1});
  res::ResInfo linkedSindex = Record("http://a/linked-sindex", {1});
  // All five start out as complete, loadable resources, so each one below fails for the single
  // thing then changed.
  for (const auto* r : {&good, &fifo, &big, &linked, &linkedSindex}) Store(*r);
  // A FIFO as the description: opening it for reading would wait for a writer for ever.
  fs::remove(Dir(fifo.Rid) + "/.sindex");
  ASSERT_EQ(::mkfifo((Dir(fifo.Rid) + "/.sindex").c_str(), 0644), 0);
  // A description far over the limit (sparse: no room taken).
  {
    int fd = ::open((Dir(big.Rid) + "/.sindex").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    // The file is emptied on opening and then extended to 536870912 bytes.
    ASSERT_EQ(::ftruncate(fd, 512 << 20), 0);
    ::close(fd);
  }
  // A resource directory that is a link to a store elsewhere.
  fs::rename(Dir(linked.Rid), outside.path() + "/moved");
  // The moved directory still holds a valid description, so nothing but the link itself can be the
  // reason for refusing it.
  fs::create_directory_symlink(outside.path() + "/moved", Dir(linked.Rid));
  // A description that is a link to one elsewhere.
  fs::rename(Dir(linkedSindex.Rid) + "/.sindex", outside.path() + "/sindex");
  fs::create_symlink(outside.path() + "/sindex", Dir(linkedSindex.Rid) + "/.sindex");
  // Rids that are not 40 hex digits: a path out of the store, upper case, too short.
  const std::string upper = [&] {
    std::string u = good.Rid;
    for (auto& ch : u) ch = static_cast<char>(std::toupper(ch));
    return u;
  }();
  // The good rid comes last and loads only if Load gets past all seven entries before it.
  Index({"../x", upper, "abc", fifo.Rid, big.Rid, linked.Rid, linkedSindex.Rid, good.Rid});

  LoadWithin({Dir(fifo.Rid) + "/.sindex"});
  auto all = res::GetRess(false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Url, "http://a/good");
  const std::string logs = Logs();
  for (const std::string& bad : {std::string("../x"), upper, std::string("abc")}) {
    // The rid is quoted inside a message that is itself quoted, so its quotes appear in the log
    // line with backslashes.
    EXPECT_NE(logs.find("level=warning msg=\"[Load] skip index entry with invalid rid \\\"" + bad +
                        "\\\"\""),
              std::string::npos)
        << bad << "\n"
        << logs;
  }
  EXPECT_NE(logs.find("[Load] load " + fifo.Rid + " failed: [ReadFromFile] open " + Dir(fifo.Rid) +
                      "/.sindex failed: not a regular file"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("[Load] load " + big.Rid + " failed: [LoadSindex] sindex file " +
                      Dir(big.Rid) + "/.sindex too large"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("[Load] load " + linked.Rid + " failed: [LoadSindex] " + Dir(linked.Rid) +
                      " is not a directory"),
            std::string::npos)
      << logs;
  // Only the failure is pinned here, not its reason, unlike the three checks above.
  EXPECT_NE(logs.find("[Load] load " + linkedSindex.Rid + " failed: "), std::string::npos) << logs;
  // What was named stays; the link's target is untouched.
  EXPECT_TRUE(fs::exists(outside.path() + "/moved/.sindex"));
  EXPECT_TRUE(fs::exists(outside.path() + "/sindex"));
}

TEST_F(BadStoreFiles, OversizedOrSpecialIndexLoadsNothingAndRemovesNothing) {
  namespace fs = std::filesystem;
  res::ResInfo good = Record("http://a/good", {1});
  Store(good);
  // A load that had read its index would remove this directory as unnamed, as
  // LeftoversOfCrashesAreCleanedAtLoad shows, so it serves as the probe here.
  const std::string unnamed(40, 'e');
  fs::create_directories(Dir(unnamed));
  const std::string index = dir_.path() + "/.index";
  {
    int fd = ::open(index.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 512 << 20), 0);
    ::close(fd);
  }
  LoadWithin({});
  EXPECT_TRUE(res::GetRess(false).empty());
  EXPECT_NE(Logs().find("[LoadIndex] index file " + index + " too large"), std::string::npos)
      << Logs();
  fs::remove(index);
  ASSERT_EQ(::mkfifo(index.c_str(), 0644), 0);
  // The index path is handed over so that a Load stuck opening the FIFO can be released.
  LoadWithin({index});
  EXPECT_TRUE(res::GetRess(false).empty());
  EXPECT_NE(Logs().find("[LoadIndex] index file " + index + " is not a regular file"),
            std::string::npos)
      << Logs();
  // Not knowing what the store holds, nothing is removed.
  EXPECT_TRUE(fs::exists(Dir(unnamed)));
  EXPECT_TRUE(fs::exists(Dir(good.Rid) + "/.sindex"));
}

// After a load that read the index, directories it does not name go (what a crash during a
// whole delete or before a new resource was indexed leaves), links among them removed as
// links; a segment whose file is gone (a crash inside a partial delete) is not loaded.
TEST_F(BadStoreFiles, LeftoversOfCrashesAreCleanedAtLoad) {
  namespace fs = std::filesystem;
  restest::TempDir outside("outside");
  restest::WriteText(outside.path() + "/keep", "k");
  res::ResInfo named = Record("http://a/named", {1, 2, 3});
  res::ResInfo gone = Record("http://a/gone", {1});
  Store(named);
  Store(gone);
  // The description still lists ids 1, 2 and 3, but the file of id 2 is gone.
  fs::remove(Dir(named.Rid) + "/0002");
  // Forty hex digits make the link look like a resource directory, so the clean-up has to deal
  // with it.
  const std::string link(40, 'f');
  fs::create_directory_symlink(outside.path(), Dir(link));
  // This name does not have the form of a rid, and the clean-up must leave it alone.
  restest::WriteText(dir_.path() + "/not-a-resource", "x");
  Index({named.Rid});
  LoadWithin({});
  auto rec = res::ResGetWithUrl("http://a/named");
  ASSERT_TRUE(rec.ok());
  ASSERT_EQ(rec.value.Segments.size(), 2u);
  EXPECT_EQ(rec.value.Segments[0].ID, 1u);
  EXPECT_EQ(rec.value.Segments[1].ID, 3u);
  EXPECT_NE(Logs().find("[Load] http://a/named seg id 2 dropped"), std::string::npos) << Logs();
  EXPECT_FALSE(fs::exists(Dir(gone.Rid)));
  // is_symlink looks at the link itself. exists would follow it, and so would also report false
  // for a link left dangling.
  EXPECT_FALSE(fs::is_symlink(Dir(link)));
  // Had the clean-up descended through the link, this file would have been deleted with it.
  EXPECT_TRUE(fs::exists(outside.path() + "/keep"));
  EXPECT_TRUE(fs::exists(dir_.path() + "/not-a-resource"));
  EXPECT_TRUE(fs::exists(Dir(named.Rid) + "/0003"));
}

// Writes never go through a link planted under a segment's or a temporary file's name.
TEST_F(BadStoreFiles, WritesDoNotFollowLinks) {
  namespace fs = std::filesystem;
  restest::TempDir outside("outside");
  const std::string victim = outside.path() + "/victim";
  restest::WriteText(victim, "precious");
  res::ResInfo r = Record("http://a/w", {1});
  Store(r);
  // The links sit at the temporary names used when saving, so a write that followed them would
  // overwrite the file outside the store.
  fs::create_symlink(victim, Dir(r.Rid) + "/.sindex.tmp");
  fs::create_symlink(victim, dir_.path() + "/.index.tmp");
  res::Catalogue().Set(r.Rid, r);
  // A planted link must not block saving either: both saves succeed, and the loads below read the
  // results back.
  EXPECT_FALSE(res::SaveSindex(r));
  EXPECT_FALSE(res::SaveIndex());
  EXPECT_EQ(restest::ReadFile(victim), Bytes({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
  EXPECT_TRUE(res::LoadSindex(r.Rid).ok());
  EXPECT_EQ(res::LoadIndex().value.size(), 1u);
}

}  // namespace
