// Audio from the cache and from the site, covers, automatic saves and shutdown, with the
// real site client and cache against the in-process test site.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "core/log.hpp"
#include "tests/support/env.hpp"
#include "tests/support/media_fixture.hpp"
#include "tests/support/wait.hpp"

using namespace onyx;
using namespace onyx::media::testing;

namespace {

// The four fields that pass through, and none of the site's others.
void ExpectPassThroughHeaders(const RawResponse& r, const std::string& what) {
  EXPECT_EQ(r.Header("Cache-Control"), "no-store") << what;
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes") << what;
  EXPECT_EQ(r.Header("Content-Type"), "audio/wav") << what;
  for (const char* h : {"ETag", "Set-Cookie", "Last-Modified", "X-Site"})
    EXPECT_FALSE(r.Header(h)) << what << " " << h;
}

}  // namespace

TEST(Audio, CachedTrackIsServedFromDiskWithRanges) {
  MediaFixture f;
  f.site.Stop();  // offline: nothing may come from the site
  const std::string body = Pattern(0, 50000);
  f.PutCached("audio", "abc.mp3", body);

  auto r = f.Do("GET", f.Audio("abc"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.Header("Content-Length"), "50000");
  EXPECT_TRUE(r.Header("Last-Modified"));
  EXPECT_TRUE(r.body == body);

  r = f.Do("GET", f.Audio("abc"), "Range: bytes=1000-1999\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Header("Content-Range"), "bytes 1000-1999/50000");
  EXPECT_EQ(r.body, body.substr(1000, 1000));

  r = f.Do("GET", f.Audio("abc"), "Range: bytes=0-0,-1\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.Header("Content-Type")->starts_with("multipart/byteranges; boundary="));

  r = f.Do("GET", f.Audio("abc"), "Range: bytes=60000-\r\n");
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.Header("Content-Range"), "bytes */50000");

  r = f.Do("GET", f.Audio("abc"), "If-Modified-Since: " + *r.Header("Last-Modified") + "\r\n");
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");

  r = f.Do("GET", f.Audio("abc"), "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
  EXPECT_EQ(r.status, 412);

  r = f.Do("HEAD", f.Audio("abc"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "50000");
  EXPECT_EQ(r.body, "");

  // Offline, an uncached track cannot be had.
  ExpectErrorReply(f.Do("GET", f.Audio("other")), 502, "audio unavailable", "offline");
}

TEST(Audio, UnreadableCachedFileFallsBackToTheStream) {
  // Found by the cache, but no file to send: a folder, a FIFO (which would block an open
  // until a writer came), a link to a device (which would be read without end).
  struct Case {
    std::string Name;
    std::function<void(const std::filesystem::path&)> Make;
  } cases[] = {
      {"folder", [](const auto& p) { std::filesystem::create_directory(p); }},
      {"fifo", support::MakeFifo},
      {"device", support::MakeEndlessDevice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    log::Capture logs;
    MediaFixture f;
    f.site.On("/api/stream/abc", [](const support::Request& r) { return AudioReply(r, 3000); });
    auto path = f.dir.Path() / "audio" / "abc.mp3";
    c.Make(path);
    auto r = f.Do("GET", f.Audio("abc"), "Range: bytes=0-99\r\n");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, Pattern(0, 100));
    EXPECT_EQ(logs.Count("media: serve cached audio abc: open " + path.string() +
                         ": not a regular file (falling back to stream)"),
              1u)
        << ::testing::PrintToString(logs.Lines());
  }
}

TEST(Audio, StreamPassesTheRangeAndFourFieldsThrough) {
  MediaFixture f;
  f.site.On("/api/stream/abc", [](const support::Request& r) { return AudioReply(r, 100000); });

  auto r = f.Do("GET", f.Audio("abc"), "Range: bytes=500-1499\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Header("Content-Range"), "bytes 500-1499/100000");
  EXPECT_EQ(r.Header("Content-Length"), "1000");
  EXPECT_EQ(r.body, Pattern(500, 1000));
  ExpectPassThroughHeaders(r, "range");
  auto seen = f.site.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Path(), "/api/stream/abc");
  EXPECT_EQ(seen[0].Header("Range"), "bytes=500-1499");

  r = f.Do("GET", f.Audio("abc"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "100000");
  EXPECT_FALSE(r.Header("Content-Range"));
  EXPECT_TRUE(r.body == Pattern(0, 100000));
  ExpectPassThroughHeaders(r, "whole");
  seen = f.site.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].Header("Range"));

  // An empty Range field counts as none.
  r = f.Do("GET", f.Audio("abc"), "Range: \r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(f.site.Requests().at(2).Header("Range"));

  // Nothing was saved: the automatic save is off.
  EXPECT_TRUE(f.FilesIn("audio").empty());
}

TEST(Audio, OnlyAudioTypesPassAndEverythingElseIsPlainBytes) {
  MediaFixture f;
  struct Case {
    std::optional<std::string> Site;  // the site's Content-Type; none: no field
    std::string Served;
  } cases[] = {
      {"audio/mpeg", "audio/mpeg"},
      {"Audio/OGG; codecs=opus", "Audio/OGG; codecs=opus"},
      {"application/octet-stream", "application/octet-stream"},
      {"text/html", "application/octet-stream"},
      {"text/html; charset=utf-8", "application/octet-stream"},
      {"application/javascript", "application/octet-stream"},
      {"image/svg+xml", "application/octet-stream"},
      {"image/png", "application/octet-stream"},
      {"audio", "application/octet-stream"},
      {"audio/", "application/octet-stream"},
      {"", "application/octet-stream"},
      {std::nullopt, "application/octet-stream"},
  };
  for (const auto& tc : cases) {
    f.site.On("/api/stream/abc", [&](const support::Request&) {
      support::Reply rep;
      rep.body = "<script>alert(1)</script>";
      if (tc.Site) rep.headers.emplace_back("Content-Type", *tc.Site);
      return rep;
    });
    const std::string what = tc.Site.value_or("(none)");
    for (const char* method : {"GET", "HEAD"}) {
      auto r = f.Do(method, f.Audio("abc"));
      EXPECT_EQ(r.status, 200) << what;
      EXPECT_EQ(r.Header("Content-Type"), tc.Served) << what << " " << method;
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << what;
    }
  }
}

TEST(Audio, CachedFilesAndCoversCarryOnlyTheirKindsTypes) {
  MediaFixture f;
  // What a site's mislabelled answers leave in the cache: the name gives the type.
  std::filesystem::create_directories(f.dir.Path() / "audio");
  for (const char* name : {"png.png", "bin.bin", "mp3.mp3"})
    std::ofstream(f.dir.Path() / "audio" / name) << "x";
  EXPECT_EQ(f.Do("GET", f.Audio("png")).Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(f.Do("GET", f.Audio("bin")).Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(f.Do("GET", f.Audio("mp3")).Header("Content-Type"), "audio/mpeg");

  struct Case {
    std::string Id, Site, Served;
  } covers[] = {
      {"jpg", "image/jpeg", "image/jpeg"},
      {"mp3", "audio/mpeg", "application/octet-stream"},
      {"html", "text/html", "application/octet-stream"},
  };
  for (const auto& tc : covers) {
    f.site.On("/api/cover/" + tc.Id, support::Reply::Text(200, "bytes", tc.Site));
    auto r = f.Do("GET", f.Cover(tc.Id));
    EXPECT_EQ(r.status, 200) << tc.Id;
    EXPECT_EQ(r.Header("Content-Type"), tc.Served) << tc.Id;
    EXPECT_EQ(r.body, "bytes") << tc.Id;
  }
}

TEST(Audio, BodyWithoutDeclaredLengthIsChunkedToThePage) {
  MediaFixture f;
  f.site.On("/api/stream/abc", [](const support::Request& r) {
    auto rep = AudioReply(r, 70000);
    rep.chunked = true;
    return rep;
  });
  auto r = f.Do("GET", f.Audio("abc"));
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.Header("Content-Length"));
  EXPECT_TRUE(r.chunked);
  EXPECT_TRUE(r.body == Pattern(0, 70000));
}

TEST(Audio, BodyWithoutLengthThatBreaksOffReachesThePageBroken) {
  // Without a length the reply is chunked: a clean end would pass a cut-off track as whole.
  const std::string plain = Pattern(0, 400000);
  auto chunked = support::Reply::Pattern(plain.size(), "audio/mpeg");
  chunked.chunked = true;
  chunked.dropAfter = 100000;
  auto gzipped = support::Reply::Pattern(plain.size(), "audio/mpeg");
  gzipped.gzip = true;
  gzipped.dropAfter = support::Compress(plain).size() / 2;
  struct Case {
    std::string Name;
    support::Reply Reply;
  };
  for (const auto& c : {Case{"chunked", chunked}, Case{"gzip", gzipped}}) {
    SCOPED_TRACE(c.Name);
    if (c.Name == "chunked" && support::UnderWine()) {
      std::cout << "[ SKIPPED  ] case \"" << c.Name
                << "\": Wine's WinHTTP reports a chunked body cut short as complete\n";
      continue;
    }
    MediaFixture f;
    f.site.On("/api/stream/abc", c.Reply);
    RawConn conn(f.port);
    ASSERT_TRUE(conn.Send(f.Request("GET", f.Audio("abc"))));
    std::string got = conn.ReadAll(60s);  // returns once the server closed the connection
    auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    // Chunks of body, but never the closing one.
    EXPECT_FALSE(got.ends_with("0\r\n\r\n"));
    EXPECT_LT(got.size() - end - 4, plain.size());
  }
}

TEST(Audio, SitesRangeNotSatisfiablePassesThrough) {
  log::Capture logs;
  MediaFixture f;
  f.autoCache = true;
  f.site.On("/api/stream/abc", [](const support::Request&) {
    auto rep = support::Reply::Text(416, "<html>range</html>", "text/html");
    rep.headers.emplace_back("Content-Range", "bytes */3000");
    return rep;
  });
  auto r = f.Do("GET", f.Audio("abc"), "Range: bytes=5000-\r\n");
  ExpectErrorReply(r, 416, "invalid range: failed to overlap", "416");
  EXPECT_EQ(r.Header("Content-Range"), "bytes */3000");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_FALSE(logs.Contains("media: stream"));
  // Nothing was granted, so nothing is saved.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.site.RequestCount(), 1u);

  // Without a range a 416 is nonsense from the site: a failure like any other status.
  ExpectErrorReply(f.Do("GET", f.Audio("abc")), 502, "audio unavailable", "416 unasked");
}

TEST(Audio, SiteFailuresBecome404Or502) {
  log::Capture logs;
  MediaFixture f;
  f.site.On("/api/stream/gone", support::Reply::Text(404, "nope"));
  f.site.On("/api/stream/broken", support::Reply::Text(500, "oops"));
  f.site.On("/api/stream/teapot", support::Reply::Text(418, "tea"));
  f.autoCache = true;
  ExpectErrorReply(f.Do("GET", f.Audio("gone")), 404, "audio unavailable", "404");
  ExpectErrorReply(f.Do("GET", f.Audio("broken")), 502, "audio unavailable", "500");
  ExpectErrorReply(f.Do("GET", f.Audio("teapot")), 502, "audio unavailable", "418");
  auto head = f.Do("HEAD", f.Audio("gone"));
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.body, "");
  EXPECT_TRUE(logs.Contains("media: stream gone: not found on server"));
  EXPECT_TRUE(logs.Contains(
      "media: stream broken: open audio broken: unexpected status 500 Internal Server Error"));
  EXPECT_EQ(logs.Count("media: stream "), 4u);
  // A stream the site did not grant starts no save.
  EXPECT_EQ(f.site.RequestCount(), 4u);

  MediaFixture unreachable("http://127.0.0.1:1");
  ExpectErrorReply(unreachable.Do("GET", unreachable.Audio("abc")), 502, "audio unavailable",
                   "unreachable");
}

TEST(Audio, AutomaticSaveDownloadsOnceAndThenServesFromTheFile) {
  MediaFixture f;
  f.autoCache = true;
  f.site.On("/api/stream/abc", [](const support::Request& r) { return AudioReply(r, 200000); });

  auto r = f.Do("GET", f.Audio("abc"), "Range: bytes=0-\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == Pattern(0, 200000));
  ASSERT_TRUE(f.WaitCached(1));
  EXPECT_EQ(f.cachedIDs[0], "abc");
  // Two requests: the page's stream with its range, and one whole download.
  auto seen = f.site.Requests();
  ASSERT_EQ(seen.size(), 2u);
  int ranged = 0;
  for (const auto& s : seen) ranged += s.Header("Range").has_value();
  EXPECT_EQ(ranged, 1);
  EXPECT_EQ(f.FilesIn("audio"), std::vector<std::string>{"abc.wav"});

  // From now on the file answers; the site is not asked again.
  r = f.Do("GET", f.Audio("abc"), "Range: bytes=100-199\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, Pattern(100, 100));
  EXPECT_FALSE(r.Header("ETag"));
  EXPECT_EQ(f.site.RequestCount(), 2u);

  // Switched off: the next uncached stream is not saved.
  f.autoCache = false;
  f.site.On("/api/stream/def", [](const support::Request& r) { return AudioReply(r, 1000); });
  EXPECT_EQ(f.Do("GET", f.Audio("def")).status, 200);
  EXPECT_EQ(f.site.RequestCount(), 3u);
}

TEST(Audio, HeadPassesStatusAndFieldsAndStillSaves) {
  MediaFixture f;
  f.autoCache = true;
  f.site.On("/api/stream/abc", [](const support::Request& r) { return AudioReply(r, 4000); });
  RawConn c(f.port);
  ASSERT_TRUE(c.Send(f.Request("HEAD", f.Audio("abc"), "Range: bytes=0-9\r\n")));
  auto r = c.Read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->Header("Content-Range"), "bytes 0-9/4000");
  EXPECT_EQ(r->Header("Content-Length"), "10");
  ExpectPassThroughHeaders(*r, "HEAD");
  // No body followed: the connection carries the next reply cleanly.
  ASSERT_TRUE(c.Send(f.Request("GET", "/")));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 404);
  ASSERT_TRUE(f.WaitCached(1));
  EXPECT_EQ(f.FilesIn("audio"), std::vector<std::string>{"abc.wav"});
}

// The site's answer falls short of the length it declares, however it comes about: the
// page gets what came and a reply whose declared length shows it incomplete, and nothing
// reaches the cache.
TEST(Audio, SiteAnswerShortOfItsLengthIsCutAndNotSaved) {
  struct Case {
    std::string Name;
    std::uint64_t Size;      // the body the site has
    std::uint64_t Declared;  // its Content-Length
    std::function<void(support::Reply&)> Break;
    std::uint64_t Sent;  // bytes of the body the site sends at most
  } cases[] = {
      {"the site fails mid-stream", 100000, 100000,
       [](support::Reply& rep) { rep.dropAfter = 30000; }, 30000},
      {"the site declares more than it sends", 5000, 9000,
       [](support::Reply& rep) { rep.contentLength = 9000; }, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    log::Capture logs;
    MediaFixture f;
    f.autoCache = true;
    f.site.On("/api/stream/abc", [&](const support::Request& r) {
      auto rep = AudioReply(r, c.Size);
      c.Break(rep);
      return rep;
    });
    RawConn conn(f.port);
    ASSERT_TRUE(conn.Send(f.Request("GET", f.Audio("abc"))));
    std::string got = conn.ReadAll(60s);
    // The page got the status and part of the body, then the connection closed: the
    // reply's declared length tells it the body is incomplete.
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(got.find("Content-Length: " + std::to_string(c.Declared) + "\r\n"),
              std::string::npos);
    auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(got.size() - end - 4, c.Sent);
    EXPECT_EQ(got.substr(end + 4), Pattern(0, got.size() - end - 4));

    // The background save failed the same way and left no file, not even a temporary one.
    support::Eventually([&] { return logs.Contains("media: background cache abc: "); }, 60s);
    EXPECT_TRUE(logs.Contains("media: background cache abc: download audio abc: "))
        << ::testing::PrintToString(logs.Lines());
    EXPECT_TRUE(f.FilesIn("audio").empty());
    EXPECT_TRUE(f.cachedIDs.empty());
    EXPECT_EQ(f.Do("GET", "/").status, 404);  // still serving
  }
}

TEST(Audio, AbandonedRequestStopsTheUpstreamAndLogsNothing) {
  log::Capture logs;
  MediaFixture f;
  // Half the body, then the site pauses far longer than the test may take.
  f.site.On("/api/stream/slow", [](const support::Request& r) {
    auto rep = AudioReply(r, 400000);
    rep.midBodyDelay = std::chrono::minutes(10);
    return rep;
  });
  // The site holds its headers back just as long.
  f.site.On("/api/stream/late", [](const support::Request& r) {
    auto rep = AudioReply(r, 1000);
    rep.headerDelay = std::chrono::minutes(10);
    return rep;
  });

  RawConn mid(f.port);
  ASSERT_TRUE(mid.Send(f.Request("GET", f.Audio("slow"))));
  EXPECT_FALSE(mid.ReadSome(1000).empty());
  RawConn early(f.port);
  ASSERT_TRUE(early.Send(f.Request("GET", f.Audio("late"))));
  ASSERT_TRUE(f.site.WaitForRequests(2));
  mid.Close();
  early.Reset();

  // Both requests end at once: a graceful stop finds nothing left to wait for.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.srv->Shutdown(ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(logs.Contains("media: stream"));
}

TEST(Cover, FetchedOnceThenServedFromTheCache) {
  MediaFixture f;
  const std::string png = "\x89PNG\r\n\x1a\n" + Pattern(0, 3000);
  f.site.On("/api/cover/abc",
            [&](const support::Request&) { return support::Reply::Text(200, png, "image/png"); });
  f.site.On("/api/cover/none", support::Reply::Text(404, "no"));
  f.site.On("/api/cover/bad", support::Reply::Text(503, "down"));

  for (int i = 0; i < 2; ++i) {
    auto r = f.Do("GET", f.Cover("abc"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "image/png");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, png);
  }
  EXPECT_EQ(f.site.RequestCount(), 1u);
  EXPECT_EQ(f.FilesIn("cover"), std::vector<std::string>{"abc.png"});
  auto r = f.Do("GET", f.Cover("abc"), "Range: bytes=0-7\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, png.substr(0, 8));

  log::Capture logs;
  ExpectErrorReply(f.Do("GET", f.Cover("none")), 404, "cover unavailable", "404");
  ExpectErrorReply(f.Do("GET", f.Cover("bad")), 502, "cover unavailable", "503");
  EXPECT_FALSE(logs.Contains("media:"));  // cover failures are not logged

  // Found in the cache but not a file that can be sent.
  std::filesystem::create_directory(f.dir.Path() / "cover" / "dir.png");
  ExpectErrorReply(f.Do("GET", f.Cover("dir")), 500, "cover unavailable", "unreadable");
}

// Ids that are device names on Windows are saved and served like any other, under their
// escaped file names.
TEST(Cache, DeviceNameTracksAreSavedAndServed) {
  MediaFixture f;
  f.autoCache = true;
  const std::string png = "\x89PNG\r\n\x1a\n" + Pattern(0, 500);
  const std::vector<std::string> ids = {"con", "nul", "com1", "lpt9"};
  for (const auto& id : ids) {
    f.site.On("/api/stream/" + id, [](const support::Request& r) { return AudioReply(r, 5000); });
    f.site.On("/api/cover/" + id,
              [&](const support::Request&) { return support::Reply::Text(200, png, "image/png"); });
  }
  for (const auto& id : ids) {
    EXPECT_EQ(f.Do("GET", f.Audio(id)).status, 200) << id;
    auto r = f.Do("GET", f.Cover(id));
    EXPECT_EQ(r.status, 200) << id;
    EXPECT_EQ(r.body, png) << id;
  }
  ASSERT_TRUE(f.WaitCached(ids.size()));
  auto audio = f.FilesIn("audio");
  auto covers = f.FilesIn("cover");
  std::sort(audio.begin(), audio.end());
  std::sort(covers.begin(), covers.end());
  EXPECT_EQ(audio, (std::vector<std::string>{"com1_.wav", "con_.wav", "lpt9_.wav", "nul_.wav"}));
  EXPECT_EQ(covers, (std::vector<std::string>{"com1_.png", "con_.png", "lpt9_.png", "nul_.png"}));

  // From the files now: the site is not asked again.
  const size_t asked = f.site.RequestCount();
  for (const auto& id : ids) {
    auto r = f.Do("GET", f.Audio(id), "Range: bytes=10-19\r\n");
    EXPECT_EQ(r.status, 206) << id;
    EXPECT_EQ(r.body, Pattern(10, 10)) << id;
    EXPECT_EQ(f.Do("GET", f.Cover(id)).body, png) << id;
  }
  EXPECT_EQ(f.site.RequestCount(), asked);
  EXPECT_EQ(f.cache->CachedIDs("audio"), (cache::IDSet{"com1", "con", "lpt9", "nul"}));
}

TEST(Server, ShutdownWaitsForActiveStreamsUntilTheDeadline) {
  MediaFixture f;
  constexpr std::uint64_t kSize = 16 * 1024 * 1024;
  f.PutCached("audio", "big.wav", Pattern(0, kSize));
  RawConn idle(f.port);
  ASSERT_TRUE(idle.Send(f.Request("GET", "/")));
  ASSERT_TRUE(idle.Read());
  RawConn reader(f.port, 16 * 1024);
  ASSERT_TRUE(reader.Send(f.Request("GET", f.Audio("big"))));
  std::string got = reader.ReadSome(4096);

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 500ms);
  auto st = f.srv->Shutdown(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(idle.WaitClosed(10s));
  RawConn refused(f.port);
  EXPECT_FALSE(refused.Connected());

  // The stream that was running goes on to its end.
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto more = reader.ReadSome(1 << 20, 10s);
    if (more.empty()) break;
    got += more;
  }
  auto end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(got.size() - end - 4, kSize);
}
