// Fetch against a real HTTP site (the in-process test site) through the real client.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "api/client.hpp"
#include "cache/cache.hpp"
#include "cache/download.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "fsutil/fsutil.hpp"
#include "tests/support/env.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_site.hpp"
#include "tests/support/wait.hpp"

using namespace onyx;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using support::Reply;
using support::Request;

namespace {

// Text as a regular expression that matches exactly it (Windows paths are full of '\').
std::string Re(std::string_view text) {
  // Matches every regex metacharacter; "$&" in the replacement puts a backslash before the matched
  // one, so "a.b" becomes "a\.b".
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, R"(\$&)");
}
// The folder separator of this system, as a regular expression.
const std::string kSep = Re(fs::path("/").make_preferred().string());

// Read in binary so the bytes compare exactly; a file that cannot be opened yields empty text.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parent folders are made first, so tests can plant files in kind folders before any download.
void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Byte i is Reply::PatternByte(i), so the result equals a body sent by Reply::Pattern(n, ...).
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = Reply::PatternByte(i);
  return s;
}

Reply WithType(Reply r, std::string type) {
  r.headers.emplace_back("Content-Type", std::move(type));
  return r;
}

// The default audio/mpeg maps to ".mp3", which is the name the tests expect for such bodies.
Reply Body(std::string b, std::string type = "audio/mpeg") {
  Reply r;
  r.body = std::move(b);
  return WithType(std::move(r), std::move(type));
}

class FetchFromSite : public ::testing::Test {
 protected:
  // Each test gets its own site, client, cancellable app context and a cache in the temporary
  // folder's "cache".
  void SetUp() override {
    auto cl = api::Client::New(site_.URL(), "onyx-test");
    ASSERT_TRUE(cl.has_value()) << cl.error().Message();
    client_ = *cl;
    // Downloads run under appCtx_; cancelApp_ is what ends them.
    auto [c, cancel] = core::WithCancel(core::Context::Background());
    appCtx_ = c;
    cancelApp_ = cancel;
    auto made = cache::Cache::New(appCtx_, dir_.Path() / "cache", client_);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    cache_ = std::move(*made);
  }

  // A caller's context that ends a wait that went wrong instead of hanging the suite.
  static core::Context Caller() { return core::WithTimeout(core::Context::Background(), 120s).ctx; }

  fs::path Audio() const { return dir_.Path() / "cache" / "audio"; }
  fs::path Cover() const { return dir_.Path() / "cache" / "cover"; }
  fs::path KindDir(std::string_view kind) const { return dir_.Path() / "cache" / kind; }

  // Every name in both kind folders (a failed download must add none).
  std::vector<std::string> Everything() const {
    // Errors are ignored, so a missing kind folder counts as empty.
    std::vector<std::string> out;
    for (const auto& d : {Audio(), Cover()}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(d, ec))
        out.push_back(e.path().filename().string());
    }
    return out;
  }
  std::vector<fs::path> Temps(std::string_view kind) const {
    std::vector<fs::path> out;
    // The temporary name shape: dot, a lowercase or digit stem of 1 to 64 characters, digits,
    // ".tmp".
    static const std::regex tmp(R"(\.[a-z0-9]{1,64}\.[0-9]+\.tmp)");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(KindDir(kind), ec)) {
      if (std::regex_match(e.path().filename().string(), tmp)) out.push_back(e.path());
    }
    return out;
  }
  size_t RequestsFor(std::string_view path) const {
    size_t n = 0;
    // Counts requests by exact path, adding the comparison result as 0 or 1.
    for (const auto& r : site_.Requests()) n += r.Path() == path;
    return n;
  }

  // Declared first so that it stops last, after the cache has ended its downloads.
  support::TestSite site_;
  support::TempDir dir_;
  std::shared_ptr<api::Client> client_;
  core::Context appCtx_;
  core::CancelFunc cancelApp_;
  // Declared last, so it is destroyed first: its downloads end before the client, folder and site
  // go.
  std::unique_ptr<cache::Cache> cache_;
};

}  // namespace

namespace onyx::cache {
// Lets gtest print Entry values in failure messages; it is found by argument-dependent lookup in
// onyx::cache.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{" << e.Path << ", " << e.ContentType << "}";
}
}  // namespace onyx::cache

// Each case runs 32 concurrent Fetches of one key and expects one request and the same answer for
// all of them.
TEST_F(FetchFromSite, ThirtyTwoCallersOneRequestOneAnswer) {
  constexpr int kCallers = 32;
  // 600 KiB of pattern bytes, more than one copy buffer.
  const std::string song = Pattern(600 * 1024);  // several copy buffers
  struct Case {
    std::string Id;
    support::Reply Reply;
    std::optional<std::string> WantErr;
  };
  // "def" checks that a failure is shared too: every caller gets the same 500 message.
  std::vector<Case> cases = {
      {"abc", Reply::Pattern(song.size(), "audio/mpeg"), std::nullopt},
      {"def", Reply::Text(500, "boom"),
       "open audio def: unexpected status 500 Internal Server Error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Id);
    support::Gate gate;
    // The reply is held until the gate opens; r.stop lets the wait end if the site shuts down.
    site_.On("GET", "/api/stream/" + tc.Id, [&gate, reply = tc.Reply](const Request& r) {
      gate.Wait(r.stop);
      return reply;
    });
    std::vector<core::Result<cache::Entry>> results(kCallers,
                                                    core::Fail(core::Error("not answered")));
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        // Each thread writes only its own slot of results, so no lock is needed.
        callers.emplace_back([&, i] { results[i] = cache_->Fetch(Caller(), "audio", tc.Id); });
      }
      // The gate opens only once all 32 have joined one Call. An early finish would let later
      // callers start a second download and a second request.
      ASSERT_TRUE(support::Eventually(
          [&] { return cache::CacheTestPeer::Waiters(*cache_, "audio/" + tc.Id) == kCallers; }));
      gate.Open();
    }
    // The jthreads were joined when the block ended, so every result is in.
    EXPECT_EQ(RequestsFor("/api/stream/" + tc.Id), 1u);
    for (const auto& r : results) {
      if (tc.WantErr) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Message(), *tc.WantErr);
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        EXPECT_EQ(*r, (cache::Entry{Audio() / (tc.Id + ".mp3"), "audio/mpeg"}));
      }
    }
    // The finished key was erased from the in-flight map, which reads as 0.
    EXPECT_EQ(cache::CacheTestPeer::Waiters(*cache_, "audio/" + tc.Id), 0);
    EXPECT_TRUE(Temps("audio").empty());
  }
  EXPECT_TRUE(ReadFile(Audio() / "abc.mp3") == song);
  // A failed download stores nothing for Lookup to find.
  EXPECT_FALSE(cache_->Lookup("audio", "def").has_value());
}

// "audio/abc" and "cover/abc" are different keys, so the two downloads must run at once.
TEST_F(FetchFromSite, AudioAndCoverOfOneTrackDownloadSideBySide) {
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  // Each reply waits for the other request: one after the other would never meet.
  auto meet = [&](std::string b, std::string type) {
    return [&, b, type](const Request&) {
      std::unique_lock lk(m);
      ++arrived;
      cv.notify_all();
      // If the other request never comes within 30s, the reply is a 500. A cache that runs the two
      // one after the other then fails instead of hanging.
      if (!cv.wait_for(lk, 30s, [&] { return arrived >= 2; })) return Reply::Text(500, "alone");
      return Body(b, type);
    };
  };
  site_.On("GET", "/api/stream/abc", meet("song", "audio/ogg"));
  site_.On("GET", "/api/cover/abc", meet("picture", "image/png"));
  core::Result<cache::Entry> song = core::Fail(core::Error("not answered"));
  core::Result<cache::Entry> pic = core::Fail(core::Error("not answered"));
  {
    std::jthread a([&] { song = cache_->Fetch(Caller(), "audio", "abc"); });
    std::jthread c([&] { pic = cache_->Fetch(Caller(), "cover", "abc"); });
  }
  ASSERT_TRUE(song.has_value()) << song.error().Message();
  ASSERT_TRUE(pic.has_value()) << pic.error().Message();
  // The extensions follow the content types: audio/ogg gives ".ogg" and image/png gives ".png".
  EXPECT_EQ(*song, (cache::Entry{Audio() / "abc.ogg", "audio/ogg"}));
  EXPECT_EQ(*pic, (cache::Entry{Cover() / "abc.png", "image/png"}));
  EXPECT_EQ(ReadFile(song->Path), "song");
  EXPECT_EQ(ReadFile(pic->Path), "picture");
}

// Fetch checks Lookup before anything else, so even a cancelled context gets the file on disk,
// typed from its ".flac" extension.
TEST_F(FetchFromSite, CachedFileIsAnsweredEvenToACancelledCaller) {
  WriteFile(Audio() / "abc.flac", "cached");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto r = cache_->Fetch(ctx, "audio", "abc");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, (cache::Entry{Audio() / "abc.flac", "audio/flac"}));
  // The answer came from disk alone; the site saw no request.
  EXPECT_EQ(site_.RequestCount(), 0u);
}

TEST_F(FetchFromSite, CallersThatGiveUpEndOnlyTheirOwnWait) {
  support::Gate gate;
  site_.On("GET", "/api/stream/abc", [&](const Request& r) {
    gate.Wait(r.stop);
    return Reply::Pattern(1000, "audio/wav");
  });
  // An already cancelled caller starts the download and gets its own error at once.
  auto [cancelled, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  // The cancelled caller still registers and starts the download before its wait ends. It gets its
  // context's own error, without a "download" prefix.
  auto first = cache_->Fetch(cancelled, "audio", "abc");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "context canceled");
  EXPECT_TRUE(first.error().Is(core::ErrCanceled()));
  // The request reaches the site although no caller is waiting any more.
  ASSERT_TRUE(site_.WaitForRequests(1));

  // A patient caller joins the same download.
  core::Result<cache::Entry> patient = core::Fail(core::Error("not answered"));
  std::jthread waiter([&] { patient = cache_->Fetch(Caller(), "audio", "abc"); });
  // Waiters counts joins and never drops callers that leave, so 2 is the cancelled first caller
  // plus the patient one.
  ASSERT_TRUE(support::Eventually(
      [&] { return cache::CacheTestPeer::Waiters(*cache_, "audio/abc") == 2; }));

  // A caller whose deadline passes while waiting.
  auto late =
      cache_->Fetch(core::WithTimeout(core::Context::Background(), 50ms).ctx, "audio", "abc");
  // The third joiner waits 50ms and leaves with its deadline error while the download stays held.
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(late.error().Is(core::ErrDeadlineExceeded()));

  gate.Open();
  // Only the patient caller stays for the result; it receives the one downloaded file.
  waiter.join();
  ASSERT_TRUE(patient.has_value()) << patient.error().Message();
  EXPECT_EQ(*patient, (cache::Entry{Audio() / "abc.wav", "audio/wav"}));
  EXPECT_EQ(ReadFile(patient->Path), Pattern(1000));
  // Three callers, one request.
  EXPECT_EQ(RequestsFor("/api/stream/abc"), 1u);
}

TEST_F(FetchFromSite, GivenUpDownloadStillLandsInTheCache) {
  support::Gate gate;
  site_.On("GET", "/api/stream/abc", [&](const Request& r) {
    gate.Wait(r.stop);
    return Body("the whole song");
  });
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  // The cancelled caller ends its own wait, but the download it started runs on under the cache's
  // context.
  ASSERT_FALSE(cache_->Fetch(ctx, "audio", "abc").has_value());
  gate.Open();
  // Nobody waits any more; the file appears all the same. Windows' rename holds the file
  // for a moment after its new name shows, and a reader that does not share delete access
  // (std::ifstream) is refused until then: wait for the content, not only the name.
  ASSERT_TRUE(support::Eventually([&] {
    // Polled until both the entry and its full content are visible.
    return cache_->Lookup("audio", "abc").has_value() &&
           ReadFile(Audio() / "abc.mp3") == "the whole song";
  }));
  EXPECT_EQ(ReadFile(Audio() / "abc.mp3"), "the whole song");
  // Only one request: the file came from the download the cancelled caller started.
  EXPECT_EQ(site_.RequestCount(), 1u);
}

// Cancelling the app context given to Cache::New must fail a waiting Fetch and leave no temporary
// file.
TEST_F(FetchFromSite, ShutDownAbortsTheDownloadAndRemovesItsTemporaryFile) {
  struct Case {
    std::string Name;
    std::function<void(Reply&)> Hold;
    bool MidBody;
  };
  std::vector<Case> cases = {
      {"waiting for headers", [](Reply& r) { r.headerDelay = 60s; }, false},
      {"copying the body", [](Reply& r) { r.midBodyDelay = 60s; }, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    // Each case gets its own site, app context and cache, so stop() ends only this cache.
    support::TestSite s;
    auto cl = api::Client::New(s.URL(), "onyx-test");
    ASSERT_TRUE(cl.has_value());
    auto [app, stop] = core::WithCancel(core::Context::Background());
    support::TempDir d;
    auto made = cache::Cache::New(app, d.Path(), *cl);
    ASSERT_TRUE(made.has_value());
    auto& c = **made;
    // 4 MiB, held either before the headers or part-way through the body for 60s.
    Reply r = Reply::Pattern(4 << 20, "audio/mpeg");
    tc.Hold(r);
    s.On("GET", "/api/stream/abc", r);

    core::Result<cache::Entry> got = core::Fail(core::Error("not answered"));
    std::jthread t([&] { got = c.Fetch(Caller(), "audio", "abc"); });
    // A non-empty .tmp file shows the copy has begun.
    if (tc.MidBody) {
      // Half the body is on its way into the temporary file.
      ASSERT_TRUE(support::Eventually([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(d.Path() / "audio", ec)) {
          if (e.path().extension() == ".tmp" && fs::file_size(e.path(), ec) > 0) return true;
        }
        return false;
      }));
    } else {
      // In the headers case the request has arrived, but the response has not opened yet.
      ASSERT_TRUE(s.WaitForRequests(1));
    }
    // Cancels the app context that the held download runs under.
    stop();
    t.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(core::ErrCanceled())) << got.error().Message();
    if (tc.MidBody) {
      // Cancellation during the copy comes back from Next as CopyErr, which Judge wraps with
      // "download audio abc: ".
      EXPECT_EQ(got.error().Message(), "download audio abc: context canceled");
    } else {
      // The client's own error, passed on unchanged.
      EXPECT_FALSE(got.error().Message().starts_with("download")) << got.error().Message();
    }
    // In both cases the temporary file, if any, is gone.
    EXPECT_TRUE(fs::is_empty(d.Path() / "audio"));
  }
}

// The cancelled caller starts a download whose body then stalls for 60s with nobody waiting on it.
TEST_F(FetchFromSite, DestroyingTheCacheEndsDownloadsNobodyWaitsFor) {
  Reply r = Reply::Pattern(4 << 20, "audio/mpeg");
  r.midBodyDelay = 60s;
  site_.On("GET", "/api/stream/abc", r);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  ASSERT_FALSE(cache_->Fetch(ctx, "audio", "abc").has_value());
  // A temporary file shows the download is inside the copy.
  ASSERT_TRUE(support::Eventually([&] { return !Temps("audio").empty(); }));
  // The destructor cancels the download and joins its task; this must return well before the 60s
  // hold ends.
  cache_.reset();  // must not wait for the held body
  EXPECT_TRUE(Everything().empty()) << ::testing::PrintToString(Everything());
}

TEST_F(FetchFromSite, EveryFailureLeavesNothingAndSaysWhatWentWrong) {
  // The Content-Length sent differs from the body's real length.
  auto lie = [](std::string b, std::uint64_t declared) {
    Reply r = Body(std::move(b));
    r.contentLength = declared;
    return r;
  };
  // The connection closes after the given number of body bytes.
  auto drop = [](Reply r, std::uint64_t after) {
    r.dropAfter = after;
    return r;
  };
  auto chunked = [](Reply r) {
    r.chunked = true;
    return r;
  };
  auto closeDelimited = [](Reply r) {
    r.noContentLength = true;
    return r;
  };
  struct Case {
    std::string Name;
    std::string Kind;
    support::Reply Reply;
    std::string Want;  // whole message, or a prefix when it ends in "..."
  };
  // "not found on server" and the 500 text come from the client unwrapped; failures found while
  // copying carry the "download audio abc: " prefix.
  std::vector<Case> cases = {
      {"404 cover", "cover", Reply::Text(404, "no"), "not found on server"},
      {"500", "audio", Reply::Text(500, "boom"),
       "open audio abc: unexpected status 500 Internal Server Error"},
      {"declares 0, sends nothing", "audio", lie("", 0), "download audio abc: empty body"},
      {"declares more than it sends", "audio",
       lie("only fifty bytes..............................!", 100), "download audio abc: ..."},
      {"declares 100, sends nothing", "audio", lie("", 100), "download audio abc: ..."},
      {"connection dropped", "audio", drop(Reply::Pattern(100000, "audio/mpeg"), 30000),
       "download audio abc: ..."},
      {"chunked body cut off", "audio", drop(chunked(Reply::Pattern(100000, "audio/mpeg")), 30000),
       "download audio abc: ..."},
      {"empty close-delimited body", "audio", closeDelimited(Body("")),
       "download audio abc: empty body"},
      {"empty chunked body", "audio", chunked(Body("")), "download audio abc: empty body"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    // Skipped under Wine, whose HTTP layer does not report the cut-off chunked body as an error.
    if (tc.Name == "chunked body cut off" && support::UnderWine()) {
      std::cout << "[ SKIPPED  ] case \"" << tc.Name
                << "\": Wine's WinHTTP reports a chunked body cut short as complete\n";
      continue;
    }
    std::string path = (tc.Kind == "audio" ? "/api/stream/abc" : "/api/cover/abc");
    site_.On("GET", path, tc.Reply);
    auto r = cache_->Fetch(Caller(), tc.Kind, "abc");
    ASSERT_FALSE(r.has_value());
    // For a prefix, the message must also run past it, so the cause is present.
    if (tc.Want.ends_with("...")) {
      std::string prefix = tc.Want.substr(0, tc.Want.size() - 3);
      EXPECT_TRUE(r.error().Message().starts_with(prefix)) << r.error().Message();
      EXPECT_GT(r.error().Message().size(), prefix.size()) << "the cause is missing";
    } else {
      EXPECT_EQ(r.error().Message(), tc.Want);
    }
    // Neither kind folder may hold a file or a temporary file after a failure.
    EXPECT_TRUE(Everything().empty()) << ::testing::PrintToString(Everything());

    // Nothing of the failure is remembered: the next Fetch asks again.
    site_.On("GET", path, Body("good"));
    auto again = cache_->Fetch(Caller(), tc.Kind, "abc");
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(ReadFile(again->Path), "good");
    // Clear empties the cache so the next case's first Fetch is not answered by Lookup.
    ASSERT_TRUE(cache_->Clear().has_value());
  }
  // The 404 keeps its identity for the media server.
  site_.On("GET", "/api/cover/abc", Reply::Text(404, "no"));
  auto r = cache_->Fetch(Caller(), "cover", "abc");
  ASSERT_FALSE(r.has_value());
  // Is(ErrNotFound) must still match after the error has passed through the cache.
  EXPECT_TRUE(r.error().Is(api::ErrNotFound()));
}

TEST_F(FetchFromSite, TemporaryFileThatCannotBeCreatedIsReportedUnchanged) {
  site_.On("GET", "/api/stream/abc", Body("song"));
  // A plain file now stands where the audio folder was, so the temporary file cannot be created
  // inside it.
  fs::remove_all(Audio());
  WriteFile(Audio(), "a file where the audio folder was");
  auto r = cache_->Fetch(Caller(), "audio", "abc");
  ASSERT_FALSE(r.has_value());
  // Expected: "open <audio>/.abc.<n>.tmp: <system text>", with no "download" prefix.
  std::regex want("open " + Re(Audio().string()) + kSep + R"(\.abc\.[0-9]+\.tmp: )" +
                  Re(support::SystemText(ENOTDIR, 3 /* ERROR_PATH_NOT_FOUND */)));
  EXPECT_TRUE(std::regex_match(r.error().Message(), want)) << r.error().Message();
  // The plain file is left as it was.
  EXPECT_EQ(ReadFile(Audio()), "a file where the audio folder was");
}

TEST_F(FetchFromSite, FailedRenameIsReportedUnchangedAndLeavesNothing) {
  // The final name is taken by a folder once the download has begun (Lookup saw nothing).
  site_.On("GET", "/api/stream/abc", [&](const Request&) {
    // The folder appears at the final name after Lookup has missed, so only the rename in Commit
    // fails.
    fs::create_directories(Audio() / "abc.mp3" / "inside");
    return Body("song");
  });
  auto r = cache_->Fetch(Caller(), "audio", "abc");
  ASSERT_FALSE(r.has_value());
  // Expected: "rename <temporary> <final>: <reason>", unwrapped.
  std::regex want("rename " + Re(Audio().string()) + kSep + R"(\.abc\.[0-9]+\.tmp )" +
                  Re((Audio() / "abc.mp3").string()) + ": " +
                  Re(support::SystemText(EISDIR, 5 /* ERROR_ACCESS_DENIED */)));
  EXPECT_TRUE(std::regex_match(r.error().Message(), want)) << r.error().Message();
  // The failed rename still removes the temporary file.
  EXPECT_TRUE(Temps("audio").empty());
}

TEST_F(FetchFromSite, FullDiskFailsTheCopyAndLeavesNothing) {
#ifdef _WIN32
  // A cache on the small disk prepared around the suite (cmake/small-disk.sh).
  auto small = support::SmallDisk();
  if (!small) GTEST_SKIP() << support::kNoSmallDisk;
  const fs::path disk = *small;
  auto onDisk = cache::Cache::New(appCtx_, disk / "cache", client_);
  ASSERT_TRUE(onDisk.has_value()) << onDisk.error().Message();
  site_.On("GET", "/api/stream/abc", Reply::Pattern(1 << 20, "audio/mpeg"));
  auto r = (*onDisk)->Fetch(Caller(), "audio", "abc");
  ASSERT_FALSE(r.has_value());
  // The no-space error keeps its identity through the "download" and "write" wrapping.
  EXPECT_TRUE(r.error().Is(fsutil::ErrNoSpace())) << r.error().Message();
  std::regex want("download audio abc: write " + Re((disk / "cache" / "audio").string()) + kSep +
                  R"(\.abc\.[0-9]+\.tmp: )" + Re(fsutil::ErrNoSpace().Message()));
  EXPECT_TRUE(std::regex_match(r.error().Message(), want)) << r.error().Message();
  EXPECT_TRUE(fs::is_empty(disk / "cache" / "audio"));
#else
  // A file-size limit makes writes fail as a full disk does, for this process only.
  struct rlimit old;
  // The old limit is saved so it can be restored right after the Fetch.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Past the limit, POSIX sends SIGXFSZ, which ends the process by default; ignored, the write
  // fails with EFBIG instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // A 64 KiB limit against a 1 MiB body, so the temporary file's writes fail part-way.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  site_.On("GET", "/api/stream/abc", Reply::Pattern(1 << 20, "audio/mpeg"));
  auto r = cache_->Fetch(Caller(), "audio", "abc");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(r.has_value());
  // "File too large" is the text for EFBIG.
  std::regex want("download audio abc: write " + Re(Audio().string()) + kSep +
                  R"(\.abc\.[0-9]+\.tmp: File too large)");
  EXPECT_TRUE(std::regex_match(r.error().Message(), want)) << r.error().Message();
  // The partly written temporary file is removed after the failure.
  EXPECT_TRUE(Everything().empty()) << ::testing::PrintToString(Everything());
#endif
}

TEST_F(FetchFromSite, ContentTypeDecidesTheExtension) {
  struct Case {
    std::string Id;
    std::optional<std::string> Header;
    std::string Name, Type;
    bool Logged;
  };
  // Parameters are dropped and case is folded; audio/x-m4a becomes ".m4a" typed audio/mp4.
  // Unknown, missing or malformed types become ".bin" as application/octet-stream and log one
  // line.
  std::vector<Case> cases = {
      {"a1", "audio/mpeg; charset=utf-8", "a1.mp3", "audio/mpeg", false},
      {"a2", "Audio/MPEG", "a2.mp3", "audio/mpeg", false},
      {"a3", "audio/x-m4a", "a3.m4a", "audio/mp4", false},
      {"a4", "audio/wave", "a4.wav", "audio/wav", false},
      {"a5", "image/png", "a5.png", "image/png", false},  // the tables do not look at the kind
      {"a6", "application/octet-stream", "a6.bin", "application/octet-stream", true},
      {"a7", std::nullopt, "a7.bin", "application/octet-stream", true},
      {"a8", "audio/mp eg", "a8.bin", "application/octet-stream", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Id);
    Reply r;
    r.body = "bytes of " + tc.Id;
    if (tc.Header) r.headers.emplace_back("Content-Type", *tc.Header);
    site_.On("GET", "/api/stream/" + tc.Id, r);
    // Captures the log lines written during this Fetch only.
    log::Capture cap;
    auto got = cache_->Fetch(Caller(), "audio", tc.Id);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, (cache::Entry{Audio() / tc.Name, tc.Type}));
    EXPECT_EQ(ReadFile(got->Path), r.body);
    // A later Lookup, working from the file on disk, must give the same entry.
    EXPECT_EQ(cache_->Lookup("audio", tc.Id), *got);
    // MediaTypeOf is given the same header, missing or not, so this line matches the one Fetch
    // logs.
    std::string line = fmt::format("cache: audio {} has unknown content type {}, storing as .bin",
                                   tc.Id, core::Quote(cache::MediaTypeOf(tc.Header)));
    EXPECT_EQ(cap.Count(line), tc.Logged ? 1u : 0u) << ::testing::PrintToString(cap.Lines());
  }
}

// With no declared length, Declared is -1, so Judge applies only the empty-body check.
TEST_F(FetchFromSite, BodiesWithoutADeclaredLengthAreStoredWhole) {
  auto closeDelimited = Body("12345");
  closeDelimited.noContentLength = true;
  auto chunked = Reply::Pattern(100000, "audio/mpeg");
  chunked.chunked = true;
  // The stored file must be the decompressed pattern, whatever length the compressed body
  // declared.
  auto gzipped = Reply::Pattern(100000, "audio/mpeg");  // length of the compressed body only
  gzipped.gzip = true;
  struct Case {
    std::string Id;
    support::Reply Reply;
    std::string Want;
  };
  std::vector<Case> cases = {
      {"b1", closeDelimited, "12345"},
      {"b2", chunked, Pattern(100000)},
      {"b3", gzipped, Pattern(100000)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Id);
    site_.On("GET", "/api/stream/" + tc.Id, tc.Reply);
    auto got = cache_->Fetch(Caller(), "audio", tc.Id);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(ReadFile(got->Path) == tc.Want);
  }
}

// Ids and kinds are checked before any disk or network work.
TEST_F(FetchFromSite, BadIdsAndKindsNeverReachTheDiskOrTheSite) {
  site_.OnAny([](const Request&) { return Body("should not be asked"); });
  struct Case {
    std::string Kind, Id, Want;
  };
  std::vector<Case> cases = {
      {"audio", "", R"(invalid track id "")"},
      {"audio", std::string(65, 'a'), "invalid track id \"" + std::string(65, 'a') + "\""},
      {"audio", "ABC", R"(invalid track id "ABC")"},
      {"audio", "a/b", R"(invalid track id "a/b")"},
      {"cover", "a.b", R"(invalid track id "a.b")"},
      {"cover", "..", R"(invalid track id "..")"},
      {"audio", ".", R"(invalid track id ".")"},
      {"audio", "../../etc/passwd", R"(invalid track id "../../etc/passwd")"},
      {"audio", "abc\n", R"(invalid track id "abc\n")"},
      {"lyrics", "abc", R"(unknown media kind "lyrics")"},
      {"../cover", "abc", R"(unknown media kind "../cover")"},
  };
  for (const auto& tc : cases) {
    auto r = cache_->Fetch(Caller(), tc.Kind, tc.Id);
    ASSERT_FALSE(r.has_value()) << core::Quote(tc.Id);
    EXPECT_EQ(r.error().Message(), tc.Want);
  }
  // None of these fetches reached the site.
  EXPECT_EQ(site_.RequestCount(), 0u);
  EXPECT_TRUE(Everything().empty());
  // The cache folder still holds exactly its two entries; nothing was added.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path() / "cache"), fs::directory_iterator()),
            2);
}

TEST_F(FetchFromSite, CoversAreBoundedAudioIsNot) {
  constexpr std::uint64_t kMax = cache::kMaxCoverBytes;
  // A declared length over the limit is refused before any temporary file is made.
  auto declared = Reply::Pattern(kMax + 1, "image/png");
  // With no length declared, the copy stops once the running total would pass the limit.
  auto chunked = Reply::Pattern(kMax + 1, "image/png");  // no length: stopped while copying
  chunked.chunked = true;
  // Exactly kMax bytes is accepted, because only a total above the limit fails.
  auto atLimit = Reply::Pattern(kMax, "image/png");
  atLimit.chunked = true;
  struct Case {
    std::string Kind, Id;
    support::Reply Reply;
    bool Stored;
  };
  std::vector<Case> cases = {
      {"cover", "c1", declared, false},
      {"cover", "c2", chunked, false},
      {"cover", "c3", atLimit, true},
      {"audio", "a1", chunked, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Kind + " " + tc.Id);
    site_.On("GET", std::string(tc.Kind == "cover" ? "/api/cover/" : "/api/stream/") + tc.Id,
             tc.Reply);
    auto got = cache_->Fetch(Caller(), tc.Kind, tc.Id);
    if (tc.Stored) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // The stored file is as long as the whole body sent.
      EXPECT_EQ(fs::file_size(got->Path), tc.Reply.streamSize);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(),
                "download cover " + tc.Id + ": larger than " + std::to_string(kMax) + " bytes");
      EXPECT_FALSE(cache_->Lookup(tc.Kind, tc.Id));
    }
    // No temporary file is left, whether the body was stored or refused.
    EXPECT_TRUE(Temps(tc.Kind).empty());
  }
}
