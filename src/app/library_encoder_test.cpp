#include "app/library_encoder.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "core/json.hpp"
#include "fsutil/test_dirs.hpp"

using namespace onyx;
using namespace onyx::fsutil::testing;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSite = "http://127.0.0.1:8080/x?a=<b>&c";

// Tracks with every kind of member, text that needs escapes and absent optional values,
// about 400 bytes each in the snapshot.
std::vector<api::Track> MakeTracks(int count, int first) {
  std::vector<api::Track> out;
  for (int i = first; i < first + count; ++i) {
    api::Track t;
    t.ID = "t" + std::to_string(i);
    t.Title = "Lied \"" + std::to_string(i) + "\" <Zwölf> & \u2028 " + std::string(40, 'x');
    t.Slug = "lied-" + std::to_string(i);
    if (i % 3 != 0) t.Lyrics = "Zeile eins\nZeile zwei\t" + std::string(100, 'l');
    if (i % 2 == 0) t.CategoryName = "Kategorie";
    if (i % 2 == 0) t.CategorySlug = "kategorie";
    t.HasCover = i % 5 != 0;
    if (i % 4 != 0) t.Duration = 60 + i;
    t.DownloadCount = i;
    t.PlayCount = 2 * i;
    t.LikeCount = -i;
    out.push_back(std::move(t));
  }
  return out;
}

// The pages of a catalogue of pages x perPage tracks (one empty page for none).
std::vector<std::vector<api::Track>> MakePages(int pages, int perPage) {
  std::vector<std::vector<api::Track>> out;
  for (int p = 0; p < pages; ++p) out.push_back(MakeTracks(perPage, p * perPage));
  if (out.empty()) out.emplace_back();
  return out;
}

// Hands the pages over from a thread of their own, in order, as the fetch does.
void AddPages(app::LibraryEncoder& enc, const std::vector<std::vector<api::Track>>& pages) {
  std::jthread fetch([&] {
    for (const auto& p : pages) enc.Add(p);
  });
}

std::string Expected(const std::vector<std::vector<api::Track>>& pages, core::Time at) {
  app::librarySnapshot snap;
  snap.SiteURL = std::string(kSite);
  snap.FetchedAt = at;
  std::vector<api::Track> all;
  for (const auto& p : pages) all.insert(all.end(), p.begin(), p.end());
  if (!all.empty()) snap.Tracks = std::move(all);
  return json::Encode(snap);
}

std::vector<std::string> TempFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& n : Names(dir)) {
    if (n.ends_with(".tmp")) out.push_back(n);
  }
  return out;
}

// Waits, a bounded while, until pred holds.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

class LibraryEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    fs::create_directories(folder());
    Spit(target(), std::string(kOld));
  }
  fs::path folder() const { return tmp.path() / "config"; }
  fs::path target() const { return folder() / "library.json"; }
  static constexpr std::string_view kOld = "{\"siteURL\": \"old\"}";
  TempDir tmp;
};

// The tracks are streamed after room for an instant with all nine digits of its fraction;
// the real instant either fills that room exactly or has the whole text written again.
// Both give exactly the encoding of the snapshot record, for small catalogues and for ones
// that go to disk in several parts.
TEST_F(LibraryEncoderTest, SnapshotIsExactlyTheEncodingOfTheRecord) {
  struct Instant {
    std::string name;
    core::Time at;
  } instants[] = {
      {"full fraction", core::Time::FromUnix(1741986462, 123456789)},
      {"trailing zeros cut", core::Time::FromUnix(1741986462, 500000000)},
      {"one trailing zero", core::Time::FromUnix(1741986462, 123456780)},
      {"whole second", core::Time::FromUnix(1741986462, 0)},
  };
  struct Catalogue {
    std::string name;
    int pages, perPage;
  } catalogues[] = {
      {"empty", 0, 0}, {"one small page", 1, 3}, {"several parts", 12, 250},  // about 1.2 MB
  };
  for (const auto& c : catalogues) {
    auto pages = MakePages(c.pages, c.perPage);
    for (const auto& in : instants) {
      SCOPED_TRACE(c.name + ", " + in.name);
      Spit(target(), std::string(kOld));
      {
        app::LibraryEncoder enc(false, target(), std::string(kSite));
        AddPages(enc, pages);
        enc.Finish();
        auto st = enc.Save(in.at);
        ASSERT_TRUE(st) << st.error().Message();
      }
      std::string file = Slurp(target());
      std::string want = Expected(pages, in.at);
      ASSERT_EQ(file.size(), want.size());
      EXPECT_TRUE(file == want) << "first difference at "
                                << std::mismatch(file.begin(), file.end(), want.begin()).first -
                                       file.begin();
      EXPECT_EQ(Names(folder()), std::set<std::string>{"library.json"});
      struct stat st {};
      ASSERT_EQ(::stat(target().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
  }
}

// A load whose fetch fails ends without Save: the streamed temporary file goes and the old
// snapshot stays as it was. Where the folder is missing nothing is made until Save.
TEST_F(LibraryEncoderTest, WithoutSaveNothingIsLeftBehind) {
  auto pages = MakePages(6, 250);
  {
    app::LibraryEncoder enc(true, target(), std::string(kSite));
    AddPages(enc, pages);
    enc.Finish();
    auto temps = TempFiles(folder());
    ASSERT_EQ(temps.size(), 1u);
    // The parts are on their way to disk while the pages come.
    EXPECT_TRUE(Eventually([&] {
      std::error_code ec;
      return fs::file_size(folder() / temps[0], ec) > 256 * 1024;
    }));
  }
  EXPECT_EQ(Names(folder()), std::set<std::string>{"library.json"});
  EXPECT_EQ(Slurp(target()), kOld);

  fs::path elsewhere = tmp.path() / "new" / "config" / "library.json";
  {
    app::LibraryEncoder enc(false, elsewhere, std::string(kSite));
    AddPages(enc, pages);
    enc.Finish();
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "new"));
  {
    app::LibraryEncoder enc(false, elsewhere, std::string(kSite));
    AddPages(enc, pages);
    enc.Finish();
    auto at = core::Time::FromUnix(1741986462, 123456789);
    ASSERT_TRUE(enc.Save(at));
    EXPECT_EQ(Slurp(elsewhere), Expected(pages, at));
  }
}

TEST_F(LibraryEncoderTest, UnencodableInstantWritesNothing) {
  app::LibraryEncoder enc(false, target(), std::string(kSite));
  AddPages(enc, MakePages(3, 400));
  enc.Finish();
  auto st = enc.Save(core::Time::FromUnix(253402300800));  // the year 10000
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "encode library.json: json: time year outside of range [0,9999]");
  EXPECT_EQ(Names(folder()), std::set<std::string>{"library.json"});
  EXPECT_EQ(Slurp(target()), kOld);
}

// A write that fails while the pages still come (here past the file size limit) ends the
// streaming and gives the space back at once; Save then answers that error.
TEST_F(LibraryEncoderTest, WriteFailureWhileStreamingIsAnsweredBySave) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  core::Status st;
  std::string tempName;
  bool tempGone = false;
  {
    app::LibraryEncoder enc(false, target(), std::string(kSite));
    auto temps = TempFiles(folder());
    if (temps.size() == 1) tempName = temps[0];
    AddPages(enc, MakePages(4, 400));  // parts of 256 KiB and more
    tempGone = Eventually([&] { return TempFiles(folder()).empty(); });
    enc.Finish();
    st = enc.Save(core::Time::FromUnix(1741986462, 123456789));
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(tempName.empty());
  EXPECT_TRUE(tempGone);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write " + (folder() / tempName).string() + ": File too large");
  EXPECT_EQ(Names(folder()), std::set<std::string>{"library.json"});
  EXPECT_EQ(Slurp(target()), kOld);
}

}  // namespace
