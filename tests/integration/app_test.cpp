/*
 * Integration tests of App, driven through Ops() and through the string-based Call() against a
 * local TestSite. RecordingShell keeps the events, URLs and restores the application asks for.
 * DataFolders points the config and cache folders at a temporary folder for each test. Started
 * builds folders, site routes, shell and app in that order, starts the app and shuts it down on
 * destruction. The tests cover the answers before start-up, refused start-ups, the library's
 * online and offline paths and its snapshot file, cache pruning, calls sharing one load, argument
 * checking in dispatch, settings and favorites across restarts, folder permissions and the
 * one-process-per-folder claim.
 */
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "fsutil/fsutil.hpp"
#include "tests/integration/app_fixture.hpp"
#include "tests/support/env.hpp"

using namespace onyx;
using namespace std::chrono_literals;
using itest::DataFolders;
using itest::RecordingShell;
namespace fs = std::filesystem;

namespace {

// Turns a Call result or an event payload into a json::Value so single fields can be checked.
json::Value Parse(const std::string& s) { return json::Value::parse(s); }

// Members are built in declaration order, so the user folders are redirected before StartApp reads
// them. The destructor's Shutdown runs before any member is destroyed, so the app stops while its
// site and folders still exist.
struct Started {
  DataFolders folders;
  support::TestSite site;
  RecordingShell shell;
  app::App app;
  core::Context shellCtx;

  // tracks is the size of the one-page catalogue. configRoot goes to DataFolders and is used where
  // the config folder must sit on a given disk.
  explicit Started(int tracks = 3, std::optional<fs::path> configRoot = std::nullopt)
      : folders(configRoot) {
    // Only this exact target is answered with the catalogue. TracksPage leaves hasMore false, so
    // one page is the whole list.
    site.On("GET", "/api/tracks?sort=newest&page=1",
            support::Reply::JSON(itest::TracksPage(tracks)));
    for (int i = 0; i < tracks; ++i) {
      // Track t<i> streams 1000 + i bytes, so t1 is 1001 bytes, the size the cache-stats check
      // expects.
      site.On("/api/stream/t" + std::to_string(i), support::Reply::Pattern(1000 + i, "audio/mpeg"));
    }
    // Only t0's play report has a route; the RecordPlay test sends t0 for that reason.
    site.On("POST", "/api/tracks/t0/play", support::Reply::JSON(R"({"ok":true,"counted":true})"));
    itest::StartApp(app, site.URL(), &shell, shellCtx);
  }
  ~Started() { app.Shutdown(); }
};

}  // namespace

// An App that was never started answers every operation with "app is still starting" or, where an
// operation has no error, with empty defaults.
TEST(AppNotReady, EveryOperationAnswersStillStarting) {
  app::App a;
  auto init = a.Ops().Init();
  EXPECT_EQ(init.StartupError, "app is still starting");
  EXPECT_EQ(init.Version, "1.0.0");
  EXPECT_EQ(init.MediaBaseURL, "");
  EXPECT_FALSE(init.Settings.AutoCache);
  // Play status before start-up is the zero record: nothing pending, no error and the zero time as
  // lastSent.
  EXPECT_EQ(json::EncodeCompact(init.Plays).value(),
            R"({"pending":0,"lastError":"","lastSent":"0001-01-01T00:00:00Z"})");
  auto lib = a.Ops().LoadLibrary();
  EXPECT_EQ(lib.Error, "app is still starting");
  EXPECT_FALSE(lib.Tracks.has_value());
  EXPECT_EQ(a.Ops().RecordPlay("abc").error().Message(), "app is still starting");
  EXPECT_EQ(a.Ops().CacheTrack("abc").error().Message(), "app is still starting");
  EXPECT_EQ(a.Ops().ClearCache().error().Message(), "app is still starting");
  EXPECT_EQ(a.Ops().SetAutoCache(true).error().Message(), "app is still starting");
  EXPECT_EQ(a.Ops().StartCacheAll().error().Message(), "app is still starting");
  EXPECT_EQ(json::EncodeCompact(a.Ops().GetCacheStats()).value(),
            R"({"tracks":0,"bytes":0,"dir":""})");
  // These two return nothing; before start-up they must simply return.
  a.Ops().CancelCacheAll();
  a.Ops().OpenTrackPage("slug");
  EXPECT_EQ(a.Ops().PlayStatus().Pending, 0);
  EXPECT_EQ(json::EncodeCompact(a.Ops().GetFavorites()).value(), R"({"ids":[]})");
  EXPECT_EQ(a.Ops().SetFavorite("abc", true).error().Message(), "app is still starting");
}

// The ftp scheme is refused. The error is kept as the start-up error and repeated by every later
// operation. The log in the config folder exists while the cache folder was never made, so the log
// opens before the URL is checked and the cache folder only after.
TEST(AppStartup, RefusedSiteURLFailsWithoutCacheFolder) {
  DataFolders folders;
  RecordingShell shell;
  log::Capture cap;
  app::App a;
  itest::StartApp(a, "ftp://example.org", &shell, core::Context::Background());
  auto init = a.Ops().Init();
  EXPECT_EQ(init.StartupError, "invalid base URL \"ftp://example.org\"");
  EXPECT_EQ(a.Ops().RecordPlay("abc").error().Message(), init.StartupError);
  EXPECT_EQ(a.Ops().LoadLibrary().Error, init.StartupError);
  EXPECT_TRUE(cap.Contains("startup failed: invalid base URL \"ftp://example.org\""));
  EXPECT_FALSE(fs::exists(folders.Cache()));
  EXPECT_TRUE(fs::exists(folders.Config() / "app.log"));
  a.Shutdown();
  EXPECT_TRUE(cap.Contains("OnyxPlayer stopped"));
}

TEST(AppStartup, InitWhenReady) {
  Started s;
  auto init = s.app.Ops().Init();
  EXPECT_EQ(init.StartupError, "");
  EXPECT_EQ(init.SiteURL, s.site.URL());
  EXPECT_TRUE(init.Settings.AutoCache);
  EXPECT_TRUE(init.MediaBaseURL.starts_with("http://127.0.0.1:")) << init.MediaBaseURL;
  // No trailing slash, so callers append paths such as "/cover/t1" directly.
  EXPECT_EQ(init.MediaBaseURL.back() != '/', true);
  auto v = Parse(json::EncodeCompact(init).value());
  std::vector<std::string> keys;
  // Collects the members in the order Parse yields them, to pin down the order of the encoding's
  // members.
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"mediaBaseURL", "siteURL", "version", "settings",
                                            "plays", "startupError"}));
}

TEST(AppStartup, LeftoversOfCutWritesAreRemovedAndSpecialFilesRefused) {
  DataFolders folders;
  fs::create_directories(folders.Config());
  // What kills during writes leave beside the documents, and names that are not ours.
  const std::vector<std::string> stale = {".library.json.123.tmp", ".settings.json.9.tmp",
                                          ".plays-queue.json.4294967295.tmp"};
  const std::vector<std::string> kept = {"notes.tmp", ".library.json.x.tmp", "library.json.5.tmp"};
  for (const auto& n : stale) std::ofstream(folders.Config() / n) << "partial";
  for (const auto& n : kept) std::ofstream(folders.Config() / n) << "not ours";
  // A FIFO as the settings would hang start-up on its open; /dev/zero as the snapshot
  // would be read without end (folders on Windows).
  support::MakeFifo(folders.Config() / "settings.json");
  support::MakeEndlessDevice(folders.Config() / "library.json");

  support::TestSite site;
  // The catalogue fetch fails, so LoadLibrary must fall back to the snapshot, which here is a
  // special file.
  site.On("/api/tracks", support::Reply::Text(503, "busy"));
  RecordingShell shell;
  app::App a;
  log::Capture cap;
  itest::StartApp(a, site.URL(), &shell, core::Context::Background());
  // Neither special file stops start-up: both are refused on open as not regular files.
  ASSERT_TRUE(a.Ready());
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(folders.Config() / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(folders.Config() / n)) << n;
  // Unreadable settings mean the defaults, where AutoCache is on.
  EXPECT_TRUE(a.Ops().Init().Settings.AutoCache);  // the defaults
  EXPECT_TRUE(cap.Contains("settings unreadable, using defaults: open " +
                           (folders.Config() / "settings.json").string() + ": not a regular file"))
      << ::testing::PrintToString(cap.Lines());

  auto lib = a.Ops().LoadLibrary();
  EXPECT_FALSE(lib.Online);
  EXPECT_FALSE(lib.Tracks.has_value());
  EXPECT_EQ(lib.Error, "fetch tracks page 1: unexpected status 503 Service Unavailable");
  EXPECT_TRUE(cap.Contains("library: read snapshot: open " +
                           (folders.Config() / "library.json").string() + ": not a regular file"));
  a.Shutdown();
}

TEST(AppLibrary, OnlineThenOfflineFromSnapshot) {
  Started s;
  log::Capture cap;
  auto lib = s.app.Ops().LoadLibrary();
  ASSERT_TRUE(lib.Online) << lib.Error;
  ASSERT_TRUE(lib.Tracks.has_value());
  ASSERT_EQ(lib.Tracks->size(), 3u);
  // Order is each track's position in the fetched list: 0, 1, 2.
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*lib.Tracks)[i].Order, i);
  // The wire page sends null lyrics and category, which arrive as empty strings.
  EXPECT_EQ((*lib.Tracks)[0].Lyrics, "");
  EXPECT_EQ((*lib.Tracks)[0].CategoryName, "");
  // An instant in UTC to the whole second, "YYYY-MM-DDTHH:MM:SSZ", is 20 characters.
  EXPECT_EQ(lib.FetchedAt.size(), 20u) << lib.FetchedAt;  // 2025-03-14T21:07:42Z
  EXPECT_EQ(lib.FetchedAt.back(), 'Z');

  app::LibrarySnapshot snap;
  // Reading the snapshot back through the same record type shows the file is a valid snapshot of
  // this site.
  ASSERT_TRUE(*fsutil::ReadJSON(s.folders.Config() / "library.json", snap));
  EXPECT_EQ(snap.SiteURL, s.site.URL());
  ASSERT_TRUE(snap.Tracks.has_value());
  EXPECT_EQ(snap.Tracks->size(), 3u);
  {
    // Written from the fetched list directly, the file is still byte for byte the
    // encoding of the snapshot record.
    std::ifstream in(s.folders.Config() / "library.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, json::Encode(snap).value());
  }

  // Replaces the page-1 route, so the next load goes offline.
  s.site.On("GET", "/api/tracks?sort=newest&page=1", support::Reply::Text(500, "down"));
  auto off = s.app.Ops().LoadLibrary();
  EXPECT_FALSE(off.Online);
  EXPECT_EQ(off.Error, "fetch tracks page 1: unexpected status 500 Internal Server Error");
  ASSERT_TRUE(off.Tracks.has_value());
  EXPECT_EQ(off.Tracks->size(), 3u);
  EXPECT_EQ((*off.Tracks)[2].Order, 2);
  // The offline answer carries the snapshot's fetch instant, the same as the online load that
  // wrote it.
  EXPECT_EQ(off.FetchedAt, lib.FetchedAt);
  EXPECT_TRUE(
      cap.Contains("library: site unreachable, using offline snapshot: fetch tracks page 1"));
  // A snapshot that reads cleanly logs nothing about reading.
  EXPECT_FALSE(cap.Contains("library: read snapshot"));
}

TEST(AppLibrary, OfflineSnapshotRules) {
  struct Case {
    std::string name;
    std::string snapshot;  // empty: no file
    bool wantTracks;
    bool wantReadLog;
  };
  // A snapshot of another site is ignored without a log line. A malformed one logs a decode error.
  // One of the same site is used: the half second in its fetchedAt is dropped and its +01:00
  // offset kept.
  std::vector<Case> cases = {
      {"no snapshot", "", false, false},
      {"other site",
       R"({"siteURL":"http://elsewhere","fetchedAt":"2025-03-14T21:07:42.5+01:00","tracks":[]})",
       false, false},
      {"malformed", "{\"siteURL\":", false, true},
      {"same site with offset",
       R"({"siteURL":"SITE","fetchedAt":"2025-03-14T21:07:42.5+01:00","tracks":[{"id":"a1","title":"x"}]})",
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataFolders folders;
    support::TestSite site;
    site.On("/api/tracks", support::Reply::Text(503, "busy"));
    RecordingShell shell;
    app::App a;
    itest::StartApp(a, site.URL(), &shell, core::Context::Background());
    ASSERT_TRUE(a.Ready());
    auto snapPath = folders.Config() / "library.json";
    if (!c.snapshot.empty()) {
      std::string text = c.snapshot;
      // Puts the test site's URL in place of the placeholder, so this snapshot counts as the same
      // site.
      if (auto p = text.find("SITE"); p != std::string::npos) text.replace(p, 4, site.URL());
      // Written after start-up and before the load, so the snapshot is read at load time.
      std::ofstream(snapPath) << text;
    }
    log::Capture cap;
    auto lib = a.Ops().LoadLibrary();
    EXPECT_FALSE(lib.Online);
    EXPECT_EQ(lib.Error, "fetch tracks page 1: unexpected status 503 Service Unavailable");
    EXPECT_EQ(lib.Tracks.has_value(), c.wantTracks);
    if (c.wantTracks) {
      EXPECT_EQ(lib.FetchedAt, "2025-03-14T21:07:42+01:00");
      EXPECT_EQ((*lib.Tracks)[0].ID, "a1");
    } else {
      EXPECT_EQ(lib.FetchedAt, "");
    }
    EXPECT_EQ(cap.Contains("library: read snapshot: decode library.json"), c.wantReadLog);
    // A refused or malformed snapshot stays on disk; a load never deletes it.
    EXPECT_EQ(fs::exists(snapPath), !c.snapshot.empty());
    a.Shutdown();
  }
}

// The audio and cover folders exist once the app has started. The test writes into them directly.
TEST(AppLibrary, PruneAndCachedFlags) {
  Started s;
  auto audio = s.folders.Cache() / "audio";
  auto cover = s.folders.Cache() / "cover";
  std::ofstream(audio / "t1.mp3") << "x";
  std::ofstream(cover / "t2.jpg") << "x";
  std::ofstream(audio / "gone1.mp3") << "x";
  std::ofstream(cover / "gone1.jpg") << "x";
  log::Capture cap;
  auto lib = s.app.Ops().LoadLibrary();
  ASSERT_TRUE(lib.Online);
  // Cached follows the audio file alone: t1 has one, t2 has only a cover.
  EXPECT_FALSE((*lib.Tracks)[0].Cached);
  EXPECT_TRUE((*lib.Tracks)[1].Cached);
  EXPECT_FALSE((*lib.Tracks)[2].Cached);  // only its cover is cached
  EXPECT_FALSE(fs::exists(audio / "gone1.mp3"));
  EXPECT_FALSE(fs::exists(cover / "gone1.jpg"));
  // The gone1 audio and cover are both counted: 2 files removed.
  EXPECT_TRUE(cap.Contains("library: removed 2 cached file(s) of tracks no longer on the site"));
  log::Capture again;
  s.app.Ops().LoadLibrary();
  // With the leftovers gone, a second load has nothing to remove and logs nothing about it.
  EXPECT_FALSE(again.Contains("library: removed"));
}

// The bound call's answer and the snapshot are put together from parts encoded while the
// pages arrived: they must be exactly the encodings of what LoadLibrary returns and of the
// snapshot record, over several pages, with a repeated track, awkward text and a cached
// track.
TEST(AppLibrary, BoundCallAnswersExactlyTheLibrary) {
  // A track with HTML, quotes, non-ASCII, U+2028, a newline and a NUL in the lyrics, a null
  // duration and no cover, to stress the encoders.
  const std::string awkward =
      R"({"id":"t9","title":"<b>\"Zw\u00f6lf\"</b> & \u2028","slug":"s","lyrics":"a\nb\u0000","categoryName":"Kat","categorySlug":"kat","hasCover":false,"duration":null,"downloadCount":1,"playCount":2,"likeCount":3})";
  struct Case {
    std::string name;
    std::vector<std::string> pages;
  } cases[] = {
      {"empty catalogue", {itest::TracksPage(0)}},
      {"one page", {itest::TracksPage(3)}},
      {"three pages with a repeat and awkward text",
       {itest::TracksPage(3, true),
        R"({"tracks":[)" + awkward + "," + R"({"id":"t1","title":"again"}],"hasMore":true})",
        itest::TracksPage(2, false, 20)}},
  };
  // Empties the value after key up to its closing quote, so "fetchedAt":"X" becomes
  // "fetchedAt":"". When key is absent the text is unchanged.
  auto withoutInstant = [](std::string text, std::string_view key) {
    auto at = text.find(key);
    if (at != std::string::npos)
      text.erase(at + key.size(), text.find('"', at + key.size()) - at - key.size());
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Started(0) installs an empty page 1, which the loop below replaces. Page i + 1 serves
    // pages[i].
    Started s(0);
    for (size_t i = 0; i < c.pages.size(); ++i) {
      s.site.On("GET", "/api/tracks?sort=newest&page=" + std::to_string(i + 1),
                support::Reply::JSON(c.pages[i]));
    }
    // Gives t1 an audio file, so the answer holds one track with Cached set. In the third case t1
    // also appears twice.
    std::ofstream(s.folders.Cache() / "audio" / "t1.mp3") << "x";
    // Goes through dispatch, whose answer is put together from encoded parts, while the load below
    // goes through Ops and is encoded whole.
    auto out = s.app.Call("LoadLibrary", "[]");
    ASSERT_EQ(out.kind, app::CallOutcome::Kind::kOK) << out.error;
    std::ifstream in(s.folders.Config() / "library.json");
    std::string file((std::istreambuf_iterator<char>(in)), {});
    app::LibrarySnapshot snap;
    ASSERT_TRUE(*fsutil::ReadJSON(s.folders.Config() / "library.json", snap));
    // The file must equal the snapshot record encoded again from its own contents.
    EXPECT_EQ(file, json::Encode(snap).value());

    auto lib = s.app.Ops().LoadLibrary();
    ASSERT_TRUE(lib.Online) << lib.Error;
    // The two loads may fall in different seconds.
    EXPECT_EQ(withoutInstant(out.resultJSON, "\"fetchedAt\":\""),
              withoutInstant(json::EncodeCompact(lib).value(), "\"fetchedAt\":\""));
  }
}

// An empty catalogue is answered as tracks [] but written to the snapshot as tracks null, and
// every cached file is then pruned.
TEST(AppLibrary, EmptyCatalogueWritesNullAndPrunesEverything) {
  Started s(0);
  std::ofstream(s.folders.Cache() / "audio" / "old1.mp3") << "x";
  auto lib = s.app.Ops().LoadLibrary();
  ASSERT_TRUE(lib.Online);
  ASSERT_TRUE(lib.Tracks.has_value());
  EXPECT_TRUE(lib.Tracks->empty());
  EXPECT_EQ(json::EncodeCompact(lib).value().substr(0, 12), R"({"tracks":[])");
  std::ifstream in(s.folders.Config() / "library.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"tracks\": null"), std::string::npos) << text;
  app::LibrarySnapshot snap;
  ASSERT_TRUE(*fsutil::ReadJSON(s.folders.Config() / "library.json", snap));
  EXPECT_EQ(text, json::Encode(snap).value());
  EXPECT_FALSE(fs::exists(s.folders.Cache() / "audio" / "old1.mp3"));
}

// Reads the whole file in binary mode, so byte comparisons see the exact contents. A missing file
// gives an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Names of the .tmp files directly in dir, without descending into subfolders.
std::vector<std::string> TempFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename().string());
  }
  return out;
}

// The snapshot is written while the pages come; a fetch that fails half way leaves neither
// that temporary file nor any change to the snapshot, which then answers.
TEST(AppLibrary, FetchFailingHalfWayLeavesTheSnapshotAsItWas) {
  Started s;
  // The first load writes the snapshot that must survive the failure below.
  ASSERT_TRUE(s.app.Ops().LoadLibrary().Online);
  auto snapPath = s.folders.Config() / "library.json";
  std::string before = Slurp(snapPath);
  ASSERT_FALSE(before.empty());

  std::mutex mu;
  std::vector<std::string> tempsDuringFetch;
  // hasMore true makes the load ask for page 2, where the failure comes.
  s.site.On("GET", "/api/tracks?sort=newest&page=1",
            support::Reply::JSON(itest::TracksPage(1500, true)));
  // Records which temporary files exist at the moment page 2 is requested.
  s.site.On("GET", "/api/tracks?sort=newest&page=2", [&](const support::Request&) {
    std::lock_guard lk(mu);
    tempsDuringFetch = TempFiles(s.folders.Config());
    return support::Reply::Text(500, "down");
  });
  log::Capture cap;
  auto lib = s.app.Ops().LoadLibrary();
  EXPECT_FALSE(lib.Online);
  EXPECT_EQ(lib.Error, "fetch tracks page 2: unexpected status 500 Internal Server Error");
  ASSERT_TRUE(lib.Tracks.has_value());
  EXPECT_EQ(lib.Tracks->size(), 3u);  // from the snapshot
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(tempsDuringFetch.empty());  // nothing is written before the fetch succeeds
  }
  EXPECT_TRUE(TempFiles(s.folders.Config()).empty());
  // Byte for byte the snapshot from the first load.
  EXPECT_EQ(Slurp(snapPath), before);
  EXPECT_FALSE(cap.Contains("library: save snapshot"));
}

// A write that fails while the snapshot streams (here past the file size limit) is logged;
// the old snapshot stays and the page still gets the fresh list.
TEST(AppLibrary, SnapshotWriteFailureIsLoggedAndTheFreshListAnswered) {
#ifdef _WIN32
  // The configuration folder on a small disk (cmake/small-disk.sh) that the larger
  // snapshot does not fit.
  auto disk = support::SmallDisk("snapshot");
  // Without the small disk there is no way to make the write run out of space.
  if (!disk) GTEST_SKIP() << support::kNoSmallDisk;
  const std::string cause = fsutil::ErrNoSpace().Message();
  Started s(3, *disk / "config");
#else
  // The system's text for a write past the file-size limit, which the log line must end with.
  const std::string cause = "File too large";
  Started s;
#endif
  ASSERT_TRUE(s.app.Ops().LoadLibrary().Online);
  auto snapPath = s.folders.Config() / "library.json";
  std::string before = Slurp(snapPath);
  // Two pages of 1000 tracks make a snapshot well past the 128 KiB limit set below.
  s.site.On("GET", "/api/tracks?sort=newest&page=1",
            support::Reply::JSON(itest::TracksPage(1000, true)));
  s.site.On("GET", "/api/tracks?sort=newest&page=2",
            support::Reply::JSON(itest::TracksPage(1000, false, 1000)));

#ifndef _WIN32
  // A file-size limit makes the write fail as a full disk does, for this process only.
  struct rlimit saved {};
  // SIGXFSZ is ignored, so a write past the limit fails with an error instead of ending the
  // process. The limit is 128 * 1024 = 131072 bytes.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 128 * 1024;  // the log stays well below it
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
#endif
  log::Capture cap;
  auto out = s.app.Call("LoadLibrary", "[]");
#ifndef _WIN32
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
#endif

  ASSERT_EQ(out.kind, app::CallOutcome::Kind::kOK) << out.error;
  auto lib = Parse(out.resultJSON);
  EXPECT_TRUE(lib["online"].get<bool>());
  // The list holds 1000 + 1000 tracks, the last being t1999, from first 1000 plus index 999.
  EXPECT_EQ(lib["tracks"].size(), 2000u);
  EXPECT_EQ(lib["tracks"][1999]["id"], "t1999");
  // The temporary name carries a varying number between ".library.json." and ".tmp", so the two
  // ends are checked separately.
  EXPECT_TRUE(cap.Contains("library: save snapshot: write " +
                           (s.folders.Config() / ".library.json.").string()))
      << ::testing::PrintToString(cap.Lines());
  EXPECT_TRUE(cap.Contains(".tmp: " + cause)) << ::testing::PrintToString(cap.Lines());
  EXPECT_EQ(Slurp(snapPath), before);
  // The failed write's temporary file was removed.
  EXPECT_TRUE(TempFiles(s.folders.Config()).empty());
}

// Loads at the same time each write their own temporary file; the last rename wins and
// the file is always one whole snapshot.
TEST(AppLibrary, ConcurrentLoadsLeaveOneWholeSnapshot) {
  // Each round runs three loads at once. The 700 + 700 tracks make each write long enough to
  // overlap.
  Started s;
  s.site.On("GET", "/api/tracks?sort=newest&page=1",
            support::Reply::JSON(itest::TracksPage(700, true)));
  s.site.On("GET", "/api/tracks?sort=newest&page=2",
            support::Reply::JSON(itest::TracksPage(700, false, 700)));
  auto snapPath = s.folders.Config() / "library.json";
  for (int round = 0; round < 3; ++round) {
    {
      // The jthreads join when this block ends, so the snapshot is read only after all three loads
      // have finished.
      std::vector<std::jthread> loads;
      for (int i = 0; i < 3; ++i) {
        loads.emplace_back([&] { EXPECT_TRUE(s.app.Ops().LoadLibrary().Online); });
      }
    }
    std::string text = Slurp(snapPath);
    app::LibrarySnapshot snap;
    ASSERT_TRUE(*fsutil::ReadJSON(snapPath, snap));
    ASSERT_TRUE(snap.Tracks.has_value());
    EXPECT_EQ(snap.Tracks->size(), 1400u);
    EXPECT_EQ(text, json::Encode(snap).value());
    EXPECT_TRUE(TempFiles(s.folders.Config()).empty());
  }
}

// Calls made while a load runs wait for it: one fetch, one answer for all of them.
TEST(AppLibrary, CallsDuringALoadWaitForItAndShareItsAnswer) {
  Started s;
  constexpr int kCalls = 10;
  const std::string page1 = "/api/tracks?sort=newest&page=1";
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds page 1 until the test releases it. The stop check lets the handler return if the site
  // shuts down first.
  s.site.On("GET", page1, [&](const support::Request& r) {
    // Held until the other calls are waiting for this load.
    std::unique_lock lk(mu);
    while (!release && !r.stop.Done()) cv.wait_for(lk, 10ms);
    return support::Reply::JSON(itest::TracksPage(3));
  });
  std::vector<app::CallOutcome> answers(kCalls);
  {
    std::vector<std::jthread> calls;
    for (int i = 0; i < kCalls; ++i)
      calls.emplace_back([&, i] { answers[i] = s.app.Call("LoadLibrary", "[]"); });
    // Polls for up to 30 s until kCalls - 1 calls wait: one call runs the fetch and the other nine
    // wait for it.
    bool allWaiting = false;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !allWaiting && std::chrono::steady_clock::now() < until;) {
      allWaiting = app::AppTestPeer::LoadWaiters(s.app) == kCalls - 1;
      if (!allWaiting) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(allWaiting);
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  auto fetchesOfPage1 = [&] {
    auto all = s.site.Requests();
    return std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.target == page1; });
  };
  // Ten calls caused one fetch of page 1.
  EXPECT_EQ(fetchesOfPage1(), 1);
  for (const auto& a : answers) {
    ASSERT_EQ(a.kind, app::CallOutcome::Kind::kOK) << a.error;
    EXPECT_EQ(a.resultJSON, answers[0].resultJSON);
  }
  EXPECT_TRUE(Parse(answers[0].resultJSON)["online"].get<bool>()) << answers[0].resultJSON;

  // A call after the load has ended starts a new one.
  EXPECT_TRUE(s.app.Ops().LoadLibrary().Online);
  // The new load fetched page 1 once more: 2 in all.
  EXPECT_EQ(fetchesOfPage1(), 2);
}

TEST(AppOperations, RecordPlayValidatesAndNotifies) {
  Started s;
  EXPECT_EQ(s.app.Ops().RecordPlay("ABC").error().Message(), "invalid track id \"ABC\"");
  ASSERT_TRUE(s.app.Ops().RecordPlay("t0"));
  // The report is queued first, so a status with one pending play is emitted.
  ASSERT_TRUE(s.shell.WaitFor([](auto& ev) {
    for (auto& e : ev) {
      if (e.name == "plays:status" && Parse(e.payload)["pending"] == 1) return true;
    }
    return false;
  }));
  // The sender takes it to the site and the queue drains.
  ASSERT_TRUE(s.shell.WaitFor([](auto& ev) {
    // The sender delivers to the site's t0 route. The queue is empty once the last event reports 0
    // pending.
    return !ev.empty() && ev.back().name == "plays:status" &&
           Parse(ev.back().payload)["pending"] == 0;
  }));
  EXPECT_EQ(s.app.Ops().PlayStatus().Pending, 0);
}

TEST(AppOperations, CacheTrackEmitsEvenWhenCached) {
  Started s;
  ASSERT_TRUE(s.app.Ops().CacheTrack("t1"));
  ASSERT_TRUE(s.app.Ops().CacheTrack("t1"));
  // Each call emits, the second one too, although the track was already cached. The payload is the
  // JSON string of the id.
  auto ev = s.shell.Events("cache:track");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payload, "\"t1\"");
  EXPECT_EQ(s.app.Ops().CacheTrack("../x").error().Message(), "invalid track id \"../x\"");
  auto stats = s.app.Ops().GetCacheStats();
  // One track, 1001 bytes: t1's stream of 1000 + 1 bytes.
  EXPECT_EQ(stats.Tracks, 1);
  EXPECT_EQ(stats.Bytes, 1001);
  EXPECT_EQ(stats.Dir, s.folders.Cache().string());
  ASSERT_TRUE(s.app.Ops().ClearCache());
  EXPECT_EQ(s.app.Ops().GetCacheStats().Tracks, 0);
}

TEST(AppOperations, SetAutoCacheSurvivesRestart) {
  DataFolders folders;
  support::TestSite site;
  {
    RecordingShell shell;
    app::App a;
    itest::StartApp(a, site.URL(), &shell, core::Context::Background());
    ASSERT_TRUE(a.Ops().SetAutoCache(false));
    EXPECT_FALSE(a.Ops().Init().Settings.AutoCache);
    a.Shutdown();
  }
  // Settings are saved as indented JSON, two spaces a level.
  EXPECT_EQ(support::ReadFile(folders.Config() / "settings.json"), "{\n  \"autoCache\": false\n}");
  RecordingShell shell;
  app::App b;
  itest::StartApp(b, site.URL(), &shell, core::Context::Background());
  EXPECT_FALSE(b.Ops().Init().Settings.AutoCache);
  b.Shutdown();
}

TEST(AppOperations, OpenTrackPageEscapesTheSlug) {
  Started s;
  // An empty slug opens nothing, so three calls give two URLs.
  s.app.Ops().OpenTrackPage("");
  s.app.Ops().OpenTrackPage("a b/c");
  s.app.Ops().OpenTrackPage("Grüße?x=1;y,z&$+:=@~._-");
  auto urls = s.shell.URLs();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], s.site.URL() + "/track/a%20b%2Fc");
  // Non-ASCII text is percent-encoded as UTF-8 (ü becomes %C3%BC), as are space, /, ?, ; and the
  // comma. & $ + : = @ ~ . _ - and = pass unchanged.
  EXPECT_EQ(urls[1], s.site.URL() + "/track/Gr%C3%BC%C3%9Fe%3Fx=1%3By%2Cz&$+:=@~._-");
}

TEST(AppOperations, SecondLaunchRaisesOnlyOnceStarted) {
  app::App before;
  // On an App that never started, SecondLaunch must just return.
  before.SecondLaunch({"x"}, "/");
  Started s;
  s.app.SecondLaunch({"--whatever"}, "/tmp");
  // On a started App, a second launch asks the shell once to restore and show its window, whatever
  // arguments it brings.
  EXPECT_EQ(s.shell.Restores(), 1);
}

TEST(AppOperations, FavoritesSurviveRestartAndTracksTheCatalogueDropped) {
  DataFolders folders;
  support::TestSite site;
  {
    RecordingShell shell;
    app::App a;
    itest::StartApp(a, site.URL(), &shell, core::Context::Background());
    ASSERT_TRUE(a.Ops().SetFavorite("t1", true));
    ASSERT_TRUE(
        a.Ops().SetFavorite("gone7", true));  // no such track on the site: kept all the same
    ASSERT_TRUE(a.Ops().SetFavorite("t2", true));
    ASSERT_TRUE(a.Ops().SetFavorite("t2", false));
    a.Shutdown();
  }
  // Ids are kept in the order they were set. An id the site does not know stays, and t2 was
  // removed by setting it false.
  EXPECT_EQ(support::ReadFile(folders.Config() / "favorites.json"),
            "{\n  \"ids\": [\n    \"t1\",\n    \"gone7\"\n  ]\n}");
  RecordingShell shell;
  app::App b;
  itest::StartApp(b, site.URL(), &shell, core::Context::Background());
  EXPECT_EQ(b.Ops().GetFavorites().IDs, (std::vector<std::string>{"t1", "gone7"}));
  b.Shutdown();
}

// kBadCall covers the call's shape: unknown op, argument count and types, and arguments that are
// not a JSON array. kError covers an operation's own refusal.
TEST(AppCall, DispatchChecksArguments) {
  Started s;
  struct Case {
    std::string op, args;
    app::CallOutcome::Kind kind;
    std::string contains;
  } cases[] = {
      {"Init", "[]", app::CallOutcome::Kind::kOK, "\"version\":\"1.0.0\""},
      {"Init", "", app::CallOutcome::Kind::kOK, "\"startupError\":\"\""},
      {"Nope", "[]", app::CallOutcome::Kind::kBadCall, "unknown operation"},
      {"RecordPlay", "[]", app::CallOutcome::Kind::kBadCall, "takes 1 argument"},
      {"RecordPlay", "[1]", app::CallOutcome::Kind::kBadCall, "wrong type"},
      {"RecordPlay", "[\"a\",\"b\"]", app::CallOutcome::Kind::kBadCall, "takes 1 argument"},
      {"RecordPlay", "{}", app::CallOutcome::Kind::kBadCall, "array"},
      {"RecordPlay", "[\"a\"", app::CallOutcome::Kind::kBadCall, "arguments"},
      {"RecordPlay", "[\"BAD\"]", app::CallOutcome::Kind::kError, "invalid track id \"BAD\""},
      {"SetAutoCache", "[\"yes\"]", app::CallOutcome::Kind::kBadCall, "wrong type"},
      {"SetAutoCache", "[true]", app::CallOutcome::Kind::kOK, "null"},
      {"CancelCacheAll", "[]", app::CallOutcome::Kind::kOK, "null"},
      {"GetCacheStats", "[]", app::CallOutcome::Kind::kOK, "\"tracks\":0"},
      {"GetFavorites", "[]", app::CallOutcome::Kind::kOK, "{\"ids\":[]}"},
      {"SetFavorite", "[\"t0\"]", app::CallOutcome::Kind::kBadCall, "takes 2 argument"},
      {"SetFavorite", "[true, \"t0\"]", app::CallOutcome::Kind::kBadCall, "wrong type"},
      {"SetFavorite", "[\"BAD\", true]", app::CallOutcome::Kind::kError,
       "invalid track id \"BAD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args);
    auto out = s.app.Call(c.op, c.args);
    EXPECT_EQ(out.kind, c.kind);
    // A successful call is checked by its result text; any other kind is checked by its error
    // text.
    std::string text = out.kind == app::CallOutcome::Kind::kOK ? out.resultJSON : out.error;
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;
  }
}

TEST(AppStartup, FoldersThatExistKeepTheirPermissionsNewOnesAre0755) {
  if (support::kWindows)
    GTEST_SKIP() << "permission bits are POSIX's; a Windows folder takes its parent's access list";
  // umask 022 makes new folders come out 0755. The folders made 0700 beforehand must keep 0700.
  const mode_t oldMask = ::umask(022);
  // Masks to the permission bits alone, so type bits do not enter the comparison.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  {
    SCOPED_TRACE("made private by the user");
    DataFolders folders;
    for (const auto& dir : {folders.Config(), folders.Cache()}) {
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms::owner_all);
    }
    support::TestSite site;
    RecordingShell shell;
    app::App a;
    itest::StartApp(a, site.URL(), &shell, core::Context::Background());
    EXPECT_EQ(a.Ops().Init().StartupError, "");
    a.Shutdown();
    EXPECT_EQ(mode(folders.Config()), fs::perms::owner_all);
    EXPECT_EQ(mode(folders.Cache()), fs::perms::owner_all);
  }
  {
    SCOPED_TRACE("first start");
    DataFolders folders;
    support::TestSite site;
    RecordingShell shell;
    app::App a;
    itest::StartApp(a, site.URL(), &shell, core::Context::Background());
    a.Shutdown();
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
    EXPECT_EQ(mode(folders.Config()), open);
    EXPECT_EQ(mode(folders.Cache()), open);
  }
  ::umask(oldMask);
}

// Within one process as between two: the second claim on a data folder is refused and
// said on standard error and in the folder's log; a start without the claim fails the same
// way and leaves the first one's files alone.
TEST(AppStartup, OneProcessPerDataFolder) {
  Started s;
  const std::string said =
      "another instance uses this data folder (" + s.folders.Config().string() + ")";
  {
    app::App second;
    log::Capture cap;
    // A second App in the same process is refused the folder the started one holds.
    EXPECT_FALSE(second.ClaimDataFolder());
    // The refusal is the only line logged.
    EXPECT_EQ(cap.Lines(), std::vector<std::string>{said});
  }
  std::ifstream in(s.folders.Config() / "app.log");
  std::string logText((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(logText.find(said), std::string::npos);

  RecordingShell shell;
  app::App third;
  // A start while the first app holds the folder fails with the same text as its start-up error.
  itest::StartApp(third, s.site.URL(), &shell, core::Context::Background());
  EXPECT_EQ(third.Ops().Init().StartupError, said);
  third.Shutdown();
  EXPECT_EQ(s.app.Ops().Init().StartupError, "") << "the first one runs on";
  log::ResetForTest();
}
