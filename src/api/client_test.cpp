// The client's operations against the in-process test site: URL rules, paging, the strict
// reading rules, play reports and media responses, with their exact messages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "tests/support/no_threads.hpp"
#include "tests/support/test_site.hpp"

using namespace onyx;

namespace {

// A request's headers by lower-case name, without "Connection: Keep-Alive": HTTP/1.1's
// default said again, which some platforms' clients (WinHTTP) always send.
std::map<std::string, std::string> SentHeaders(const support::Request& r) {
  // Headers are keyed by lower-cased name, so the expected maps below can be written in lower
  // case. When a name is sent twice under any case, only its last value is kept here.
  std::map<std::string, std::string> got;
  for (const auto& [k, v] : r.headers) {
    if (core::EqualFoldASCII(k, "Connection") && core::EqualFoldASCII(v, "Keep-Alive")) continue;
    got[core::AsciiLower(k)] = v;
  }
  return got;
}

// The failure is recorded with ADD_FAILURE rather than ending the test, and nullptr is returned.
// Callers that must not go on after a refused URL check the result first, as
// EndpointsAreAppendedAfterTheBasePath does with ASSERT_TRUE.
std::shared_ptr<api::Client> MustNew(const std::string& url,
                                     const std::string& ua = "OnyxPlayer-test/1") {
  auto c = api::Client::New(url, ua);
  if (!c) ADD_FAILURE() << c.error().Message();
  return c ? *c : nullptr;
}

// extra is spliced in after the slug and before the closing brace, so it must begin with a comma.
// For example, TrackJSON("x", R"(,"duration":12.5)") gives {"id":"x","title":"Title
// x","slug":"s-x","duration":12.5}.
std::string TrackJSON(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","title":"Title )" + id + R"(","slug":"s-)" + id + R"(")" + extra +
         "}";
}

// The tracks come already encoded and are joined with commas. total is always 999 and page
// defaults to 1 whichever page the body is served as, so the client must not depend on either
// member.
std::string PageJSON(const std::vector<std::string>& tracks, bool hasMore, int page = 1) {
  std::string s = R"({"tracks":[)";
  for (size_t i = 0; i < tracks.size(); ++i) s += (i ? "," : "") + tracks[i];
  return s + R"(],"total":999,"hasMore":)" + (hasMore ? "true" : "false") + R"(,"page":)" +
         std::to_string(page) + "}";
}

// This has to match the path FetchAllTracks builds character for character, because replies are
// registered by exact target.
std::string PagePath(int n) { return "/api/tracks?sort=newest&page=" + std::to_string(n); }

// IDs are compared as an ordered list, so these checks cover both deduplication and order.
std::vector<std::string> IDs(const std::vector<api::Track>& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks) out.push_back(t.ID);
  return out;
}

// This is a background context that nothing cancels, shared by every test that has no need to stop
// a call early.
const core::Context kBG = core::Context::Background();

}  // namespace

// Taken together, the cases fix the accepted shape. Lengths 1 to 64 pass, and 0 and 65 fail. Only
// lower-case ASCII letters and digits are allowed, so upper case, whitespace, separators, dots,
// non-ASCII UTF-8 bytes and an embedded NUL are all refused.
TEST(ValidID, AcceptsOnlyOneToSixtyFourLowerCaseLettersAndDigits) {
  struct Case {
    std::string ID;
    bool Valid;
  } cases[] = {
      {"a", true},         {"0", true},
      {"abc123", true},    {std::string(64, 'z'), true},
      {"", false},         {std::string(65, 'a'), false},
      {"Abc", false},      {"abc\n", false},
      {"ab-c", false},     {"ab c", false},
      {"ab/c", false},     {"..", false},
      {"\xc3\xa4", false}, {std::string("ab\0c", 4), false},
  };
  // The quoted ID names the failing case, which matters for the ones holding control or NUL bytes.
  for (const auto& c : cases) EXPECT_EQ(api::ValidID(c.ID), c.Valid) << core::Quote(c.ID);
}

TEST(ClientNew, NormalisesOrRefusesTheBaseURL) {
  struct Case {
    std::string In;
    std::string Want;  // empty: refused
  } cases[] = {
      {"http://example.com", "http://example.com"},
      {"http://example.com/", "http://example.com"},
      {"https://example.com///", "https://example.com"},
      {"HTTP://example.com/sub/", "http://example.com/sub"},
      {"HtTpS://example.com:8443/a/b//", "https://example.com:8443/a/b"},
      {"http://127.0.0.1:1234", "http://127.0.0.1:1234"},
      {"", ""},
      {"example.com", ""},
      {"/just/a/path", ""},
      {"ftp://example.com", ""},
      {"file:///etc/passwd", ""},
      {"https://", ""},
      {"https:///path", ""},
      {"http://:80/", ""},
      {"http://host:notaport/", ""},
      {"http://bad host/", ""},
  };
  for (const auto& c : cases) {
    auto client = api::Client::New(c.In, "ua");
    if (c.Want.empty()) {
      ASSERT_FALSE(client) << c.In;
      // Every kind of refusal shares one message, so a caller cannot tell from it which rule
      // failed.
      EXPECT_EQ(client.error().Message(), "invalid base URL " + core::Quote(c.In));
    } else {
      ASSERT_TRUE(client) << c.In << ": " << client.error().Message();
      EXPECT_EQ((*client)->BaseURL(), c.Want) << c.In;
    }
  }
}

TEST(ClientNew, EndpointsAreAppendedAfterTheBasePath) {
  support::TestSite site;
  // Every path answers an empty last page. Requests made ahead of the last page also get a valid
  // answer, though none is read.
  site.OnAny([](const support::Request&) { return support::Reply::JSON(PageJSON({}, false)); });
  // Both trailing slashes of "/sub//" are dropped, so endpoint paths are appended to "/sub"
  // without a doubled slash.
  auto c = MustNew(site.URL() + "/sub//");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->BaseURL(), site.URL() + "/sub");
  ASSERT_TRUE(c->FetchAllTracks(kBG));
  std::set<std::string> asked;
  // Pages after the first may be asked for before page 1 answers, so the test checks that page 1
  // is present and that every target asked keeps the base path.
  for (const auto& r : site.Requests()) asked.insert(r.target);
  EXPECT_TRUE(asked.contains("/sub/api/tracks?sort=newest&page=1"));
  for (const auto& t : asked) EXPECT_TRUE(t.starts_with("/sub/api/tracks?")) << t;
}

// In these cases, the loop ends on hasMore false or on a page with no decoded tracks. A page whose
// tracks are all invalid or repeated still has a non-empty list, so it leads on to the next page.
TEST(FetchAllTracks, PagesDeduplicatesAndKeepsTheSitesOrder) {
  struct Case {
    std::string Name;
    std::map<int, std::string> Pages;
    std::vector<std::string> Want;
  } cases[] = {
      {"single page", {{1, PageJSON({TrackJSON("a"), TrackJSON("b")}, false)}}, {"a", "b"}},
      {"three pages, first occurrence wins",
       {{1, PageJSON({TrackJSON("c"), TrackJSON("a")}, true)},
        {2, PageJSON({TrackJSON("b"), TrackJSON("c"), TrackJSON("d")}, true)},
        {3, PageJSON({TrackJSON("a"), TrackJSON("e")}, false)}},
       {"c", "a", "b", "d", "e"}},
      {"invalid ids skipped silently",
       {{1, PageJSON({TrackJSON("Bad"), TrackJSON("ok1"), TrackJSON(""), R"({"title":"no id"})",
                      TrackJSON(std::string(65, 'x'))},
                     false)}},
       {"ok1"}},
      {"a page of only invalid ids still leads on",
       {{1, PageJSON({TrackJSON("NOPE"), TrackJSON("x-y")}, true)},
        {2, PageJSON({TrackJSON("z")}, false)}},
       {"z"}},
      {"a page of only repeats still leads on",
       {{1, PageJSON({TrackJSON("a")}, true)},
        {2, PageJSON({TrackJSON("a")}, true)},
        {3, PageJSON({TrackJSON("b")}, false)}},
       {"a", "b"}},
      {"hasMore with an empty list ends",
       {{1, PageJSON({TrackJSON("a")}, true)}, {2, PageJSON({}, true)}},
       {"a"}},
      {"hasMore with null tracks ends",
       {{1, PageJSON({TrackJSON("a")}, true)}, {2, R"({"tracks":null,"hasMore":true})"}},
       {"a"}},
      {"hasMore with no tracks member ends", {{1, R"({"hasMore":true})"}}, {}},
      {"missing hasMore means the last page",
       {{1, R"({"tracks":[)" + TrackJSON("a") + "]}"}},
       {"a"}},
      {"an empty object is an empty catalogue", {{1, "{}"}}, {}},
      {"null is an empty catalogue", {{1, "null"}}, {}},
  };
  // Each case gets a fresh site, so requests and replies from one case cannot reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    support::TestSite site;
    for (const auto& [n, body] : c.Pages) site.On("GET", PagePath(n), support::Reply::JSON(body));
    // Pages past the last one answer 404 here; those answers must go unread.
    auto got = MustNew(site.URL())->FetchAllTracks(kBG);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(IDs(*got), c.Want);
  }
}

TEST(FetchAllTracks, KeepsEightPagesInFlightAndTakesThemInPageOrder) {
  // There are thirty pages of three fresh tracks each. Every page after the first also repeats the
  // first track of the page before it, and that repeat must be dropped even when its page is
  // decoded first.
  constexpr int kPages = 30;
  support::TestSite site;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // inFlight counts handlers running at this moment, and mostInFlight keeps the highest count
  // seen.
  std::atomic<int> inFlight{0}, mostInFlight{0};
  std::vector<std::string> want;
  for (int n = 1; n <= kPages; ++n) {
    std::vector<std::string> tracks;
    for (int i = 0; i < 3; ++i) {
      want.push_back("p" + std::to_string(n) + "t" + std::to_string(i));
      tracks.push_back(TrackJSON(want.back()));
    }
    // A repeat of an earlier page's track: the first occurrence wins, whatever came first.
    if (n > 1) tracks.push_back(TrackJSON("p" + std::to_string(n - 1) + "t0"));
    const std::string body = PageJSON(tracks, n < kPages);
    // n and body are captured by value, so each handler keeps its own page once the loop has moved
    // on.
    site.On(PagePath(n), [&, n, body](const support::Request&) {
      const int now = ++inFlight;
      // This loop raises mostInFlight to now without a lock. A failed compare_exchange_weak
      // reloads most with the current value, and the loop stops once now no longer exceeds it.
      for (int most = mostInFlight; now > most && !mostInFlight.compare_exchange_weak(most, now);) {
      }
      if (n == 1) {
        // Page 1 answers last of the first eight.
        std::unique_lock lk(mu);
        // The 20-second limit keeps the test from hanging if the release below is never reached.
        cv.wait_for(lk, std::chrono::seconds(20), [&] { return released; });
      }
      --inFlight;
      return support::Reply::JSON(body);
    });
  }
  std::optional<core::Result<std::vector<api::Track>>> got;
  auto client = MustNew(site.URL());
  // The fetch blocks until page 1 is released, so it runs on its own thread while this thread
  // watches the requests arrive.
  std::thread fetch([&] { got = client->FetchAllTracks(kBG); });
  // While page 1 is held, the pages after it that come make room for more, up to sixteen
  // asked for and not taken, and never more than eight at the site at once.
  ASSERT_TRUE(site.WaitForRequests(16));
  // The ceiling of sixteen comes from kPagesBuffered. Page 1 stays at the front of the queue
  // untaken, so the queue cannot grow past sixteen, and no seventeenth request comes within 300
  // ms.
  EXPECT_FALSE(site.WaitForRequests(17, std::chrono::milliseconds(300)));
  std::set<std::string> asked;
  for (const auto& r : site.Requests()) asked.insert(r.target);
  // All of pages 1 to 16 must have been asked for, which is exactly the first sixteen in order,
  // with no page skipped.
  for (int n = 1; n <= 16; ++n) EXPECT_TRUE(asked.contains(PagePath(n))) << n;
  {
    std::lock_guard lk(mu);
    // Once page 1 is released, it is taken, and pages 2 to 16, already decoded, follow in order.
    released = true;
  }
  cv.notify_all();
  fetch.join();
  ASSERT_TRUE(got && *got) << got->error().Message();
  // want holds the fresh tracks page by page. Page 1 answered last of its batch, yet its tracks
  // still come first.
  EXPECT_EQ(IDs(**got), want);
  // Never more than sixteen ahead of the page in hand, also past the last one.
  EXPECT_LE(site.RequestCount(), static_cast<size_t>(kPages + 15));
  // At most eight handlers ever ran at once. That is kPagesAhead, counted as pages requested minus
  // pages whose decode thread has finished.
  EXPECT_LE(mostInFlight.load(), 8);
}

TEST(FetchAllTracks, AFailedPageEndsTheFetchWithoutWaitingForLaterOnes) {
  support::TestSite site;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // Pages 1 and 2 succeed and say more pages follow, so page 3 is taken in order and its 500 ends
  // the fetch.
  site.On(PagePath(1), support::Reply::JSON(PageJSON({TrackJSON("a")}, true)));
  site.On(PagePath(2), support::Reply::JSON(PageJSON({TrackJSON("b")}, true)));
  site.On(PagePath(3), support::Reply::Text(500, "down"));
  for (int n = 4; n <= 8; ++n) {
    // Pages 4 to 8 are requested ahead but held for up to 20 s. A fetch that waited for them would
    // take that long before failing.
    site.On(PagePath(n), [&, n](const support::Request&) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(20), [&] { return released; });
      return support::Reply::JSON(PageJSON({TrackJSON("p" + std::to_string(n))}, true));
    });
  }
  // Returning from FetchAllTracks runs EndFetch first, which cancels the pages still in flight.
  // The queue's threads are then joined as it is destroyed, so the call comes back with page 3's
  // error while pages 4 to 8 are still held at the site.
  auto got = MustNew(site.URL())->FetchAllTracks(kBG);
  {
    std::lock_guard lk(mu);
    // The held handlers are released only after the fetch has returned. This proves the fetch
    // never waited for them.
    released = true;
  }
  cv.notify_all();
  ASSERT_FALSE(got);
  // The error is wrapped with the page number, and the status text comes from the reply's status
  // line.
  EXPECT_EQ(got.error().Message(),
            "fetch tracks page 3: unexpected status 500 Internal Server Error");
}

#ifndef _WIN32
// A system out of threads: making a client and fetching the track list answer errors.
TEST(FetchAllTracks, WithoutThreadsTheClientAndTheFetchFailWithAnError) {
  support::TestSite site;
  site.On(PagePath(1), support::Reply::JSON(PageJSON({TrackJSON("a")}, false)));
  std::shared_ptr<api::Client> made;
  // The client is made in the first lambda, and the second runs with no new threads allowed.
  // There, a fresh Client::New and a fetch on the existing client must both fail, and the string
  // joins their two outcomes with a newline.
  std::string got =
      support::WithoutNewThreads([&] { made = MustNew(site.URL()); },
                                 [&] {
                                   auto fresh = api::Client::New(site.URL(), "t/1");
                                   auto fetched = made->FetchAllTracks(kBG);
                                   return (fresh ? "made" : fresh.error().Message()) + "\n" +
                                          (fetched ? "fetched" : fetched.error().Message());
                                 });
  // On a system where the helper cannot limit threads, its answer starts with this marker and the
  // test is skipped instead of failing.
  if (got.starts_with(support::kThreadsNotLimited)) GTEST_SKIP() << got;
  // The EAGAIN text depends on the platform's C library, so the expected message is built at run
  // time and not written out.
  const std::string noThread = std::generic_category().message(EAGAIN);
  // Making a client fails while its transport is created, and the fetch fails when starting the
  // first page's thread, before any page is read.
  EXPECT_EQ(got, "start transfer loop: " + noThread + "\nfetch tracks: " + noThread);
}
#endif

TEST(FetchAllTracks, AnswersPastTheLastPageAreNotRead) {
  support::TestSite site;
  // Only pages 1 and 2 form the catalogue. Page 2 says no more follow, so the loop returns before
  // taking any later page from the queue.
  site.On(PagePath(1), support::Reply::JSON(PageJSON({TrackJSON("a")}, true)));
  site.On(PagePath(2), support::Reply::JSON(PageJSON({TrackJSON("b")}, false)));
  // Pages 3 to 5 would each fail the whole fetch if decoded: a 500, broken JSON, and a body as
  // large as the entire 64 MiB byte budget.
  site.On(PagePath(3), support::Reply::Text(500, "never looked at"));
  site.On(PagePath(4), support::Reply::JSON("{not json"));
  auto huge = support::Reply::Pattern(64 << 20);
  site.On(PagePath(5), huge);
  auto got = MustNew(site.URL())->FetchAllTracks(kBG);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"a", "b"}));
}

// A page of 15.5 MB holding one track, sent compressed so that the site's side of the
// test stays cheap.
support::Reply HugePage(const std::string& id, bool more) {
  // The pad is 15,500,000 bytes, which stays under the 16 MiB single-value limit of 16,777,216
  // bytes. Four such pages total 62,000,000 bytes, within the 64 MiB budget of 67,108,864 bytes,
  // while five total 77,500,000 bytes and go over it.
  auto r = support::Reply::Text(
      200,
      support::Compress(R"({"hasMore":)" + std::string(more ? "true" : "false") + R"(,"tracks":[)" +
                        TrackJSON(id) + R"(],"pad":")" + std::string(15'500'000, 'x') + R"("})"),
      "application/json");
  // The body is sent compressed and labelled as gzip. The first case below fails at the 64 MiB
  // mark, so the budget must count bytes after gzip is undone.
  r.headers.emplace_back("Content-Encoding", "gzip");
  return r;
}

TEST(FetchAllTracks, ALoadIsBoundedInBytesAndTracks) {
  struct Case {
    std::string Name;
    std::function<support::Reply(int page)> Page;
    std::string Want;  // the error, or empty when the load succeeds with wantIDs
    std::vector<std::string> WantIDs = {};
  } cases[] = {
      {"endless pages of 15.5 MB",
       [](int) {
         // The reply is built once and copied for each page, so compressing the large pad is paid
         // for only once.
         static const support::Reply page = HugePage("a", true);
         return page;
       },
       "fetch tracks: more than 64 MiB of pages, giving up"},
      // The pages fetched ahead count only the bytes they bring: four huge pages in
      // flight at once fit, as they do one after another.
      {"four pages of 15.5 MB, then the end",
       [](int n) {
         // Pages after the fourth answer an empty last page. Some are asked for ahead even though
         // page 4 already ended the catalogue.
         if (n > 4) return support::Reply::JSON(PageJSON({}, false));
         return HugePage("p" + std::to_string(n), n < 4);
       },
       "",
       {"p1", "p2", "p3", "p4"}},
      {"endless small pages of fresh tracks",
       [](int n) {
         // Each page has 500 fresh tracks, so 200 pages fill the 100,000-track limit exactly. The
         // first track of page 201 finds result.size() equal to kMaxTracks and fails. At roughly
         // 8.5 KB a page, the byte budget is nowhere near its limit by then.
         std::vector<std::string> tracks;
         for (int i = 0; i < 500; ++i)
           tracks.push_back(R"({"id":"p)" + std::to_string(n) + "t" + std::to_string(i) + R"("})");
         return support::Reply::JSON(PageJSON(tracks, true));
       },
       "fetch tracks: more than 100000 tracks, giving up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    support::TestSite site;
    site.OnAny([&c](const support::Request& r) {
      // The page number is read after the last '=' of the target, which PagePath puts right before
      // the number.
      return c.Page(std::stoi(r.target.substr(r.target.rfind('=') + 1)));
    });
    auto got = MustNew(site.URL())->FetchAllTracks(kBG);
    if (c.Want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(IDs(*got), c.WantIDs);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.Want);
  }
}

TEST(FetchAllTracks, DeduplicatesLargeCataloguesInOrder) {
  // This builds a page holding tracks t<from> through t<to - 1>.
  auto page = [](int from, int to, bool more) {
    std::vector<std::string> tracks;
    for (int i = from; i < to; ++i) tracks.push_back(TrackJSON("t" + std::to_string(i)));
    return PageJSON(tracks, more);
  };
  support::TestSite site;
  site.On(PagePath(1), support::Reply::JSON(page(0, 2000, true)));
  // Page 2's first 1000 tracks repeat page 1's second half, so only t2000 to t2999 are new there.
  site.On(PagePath(2), support::Reply::JSON(page(1000, 3000, true)));
  // On page 3, t0 and t2999 are repeats, and only t3000 is new.
  site.On(PagePath(3), support::Reply::JSON(PageJSON(
                           {TrackJSON("t0"), TrackJSON("t2999"), TrackJSON("t3000")}, false)));
  auto got = MustNew(site.URL())->FetchAllTracks(kBG);
  ASSERT_TRUE(got) << got.error().Message();
  // 3001 distinct IDs make SeenIDs grow three times from its 1024 slots. Growth happens when
  // (count + 1) * 2 exceeds the slot count, so it goes to 2048 at the 513th insert, to 4096 at the
  // 1025th, and to 8192 at the 2049th.
  ASSERT_EQ(got->size(), 3001u);
  // The result is t0 to t3000 in sequence, so the first occurrence kept its place through every
  // growth.
  for (int i = 0; i <= 3000; ++i) ASSERT_EQ((*got)[i].ID, "t" + std::to_string(i));
}

TEST(FetchAllTracks, ReadsEveryMemberAndTellsNullFromMissing) {
  support::TestSite site;
  // The first track sets every member, including the largest int64, a negative count and an
  // unknown nested member, which must be skipped. The later tracks test null, absent, zero and
  // empty values, members named in another case, and an exact-case name against a folded one.
  std::string body = PageJSON(
      {
          R"({"id":"full","title":"Straße <b>x</b>","slug":"a b/ä","lyrics":"line 1\nline 2","categoryName":"Rock",)"
          R"("categorySlug":"rock","hasCover":true,"duration":245,"downloadCount":9223372036854775807,)"
          R"("playCount":-3,"likeCount":0,"unknown":{"deep":[1,2.5,"x"]}})",
          R"({"id":"nulls","title":"","slug":"","lyrics":null,"categoryName":null,"categorySlug":null,)"
          R"("hasCover":null,"duration":null,"downloadCount":null,"playCount":null,"likeCount":null})",
          R"({"id":"missing"})",
          R"({"id":"zero","duration":0,"lyrics":""})",
          R"({"ID":"folded","TITLE":"Upper","Duration":7,"hascover":true})",
          R"({"Id":"loser","id":"exact"})",
      },
      false);
  site.On(PagePath(1), support::Reply::JSON(body));
  auto got = MustNew(site.URL())->FetchAllTracks(kBG);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 6u);
  const auto& full = (*got)[0];
  EXPECT_EQ(full.Title, "Straße <b>x</b>");
  EXPECT_EQ(full.Slug, "a b/ä");
  EXPECT_EQ(full.Lyrics, "line 1\nline 2");
  EXPECT_EQ(full.CategoryName, "Rock");
  EXPECT_EQ(full.CategorySlug, "rock");
  EXPECT_TRUE(full.HasCover);
  EXPECT_EQ(full.Duration, 245);
  EXPECT_EQ(full.DownloadCount, 9223372036854775807LL);
  EXPECT_EQ(full.PlayCount, -3);
  // Members that are null or absent both leave the default, so this track equals a bare Track with
  // only ID set. Its empty title and slug also match the defaults.
  EXPECT_EQ((*got)[1], api::Track{.ID = "nulls"});
  EXPECT_EQ((*got)[2], api::Track{.ID = "missing"});
  // An explicit 0 or "" is kept as a present value. This keeps it distinct from the absent
  // Duration and Lyrics of the "missing" track.
  EXPECT_EQ((*got)[3].Duration, std::optional<std::int64_t>(0));
  EXPECT_EQ((*got)[3].Lyrics, std::optional<std::string>(""));
  EXPECT_FALSE((*got)[2].Duration.has_value());
  // Members named in another case are still read, which is why "ID", "TITLE", "Duration" and
  // "hascover" fill the Track.
  EXPECT_EQ((*got)[4].ID, "folded");
  EXPECT_EQ((*got)[4].Title, "Upper");
  EXPECT_EQ((*got)[4].Duration, 7);
  EXPECT_TRUE((*got)[4].HasCover);
  // The exact-case "id" wins over the folded "Id", even though "Id" comes first in the object.
  EXPECT_EQ((*got)[5].ID, "exact");
}

TEST(FetchAllTracks, AnyBadPageFailsTheWholeFetch) {
  const std::string good = TrackJSON("good");
  // Where a bad page can say so, it says more pages follow: the next page must still never
  // be asked for.
  struct Case {
    std::string Name;
    support::Reply Page2;
    std::string Want;  // the whole message
    // When this is true, only the start of the message is fixed, leaving the decoder's detail
    // after "json: " or "read response body: " free.
    bool PrefixOnly = false;
  } cases[] = {
      {"server error", support::Reply::Text(500, "boom"),
       "fetch tracks page 2: unexpected status 500 Internal Server Error"},
      {"not found", support::Reply::Text(404, "nope"),
       "fetch tracks page 2: unexpected status 404 Not Found"},
      {"custom reason",
       [] {
         auto r = support::Reply::Text(503, "");
         r.reason = "Down For Maintenance";
         return r;
       }(),
       "fetch tracks page 2: unexpected status 503 Down For Maintenance"},
      {"fraction", support::Reply::JSON(PageJSON({TrackJSON("x", R"(,"duration":12.5)")}, true)),
       "fetch tracks page 2: json: ", true},
      {"exponent", support::Reply::JSON(PageJSON({TrackJSON("x", R"(,"playCount":1e3)")}, true)),
       "fetch tracks page 2: json: ", true},
      {"integral float",
       support::Reply::JSON(PageJSON({TrackJSON("x", R"(,"likeCount":3.0)")}, true)),
       "fetch tracks page 2: json: ", true},
      {"quoted integer",
       support::Reply::JSON(PageJSON({TrackJSON("x", R"(,"downloadCount":"5")")}, true)),
       "fetch tracks page 2: json: ", true},
      {"too large",
       support::Reply::JSON(
           PageJSON({TrackJSON("x", R"(,"playCount":9223372036854775808)")}, true)),
       "fetch tracks page 2: json: ", true},
      {"bool as number", support::Reply::JSON(PageJSON({TrackJSON("x", R"(,"hasCover":1)")}, true)),
       "fetch tracks page 2: json: ", true},
      {"number as text", support::Reply::JSON(PageJSON({R"({"id":"x","title":5})"}, true)),
       "fetch tracks page 2: json: ", true},
      {"id as number", support::Reply::JSON(PageJSON({R"({"id":12})"}, true)),
       "fetch tracks page 2: json: ", true},
      {"tracks as object", support::Reply::JSON(R"({"hasMore":true,"tracks":{}})"),
       "fetch tracks page 2: json: ", true},
      {"a track not an object",
       support::Reply::JSON(R"({"hasMore":true,"tracks":[)" + TrackJSON("y") + ",7]}"),
       "fetch tracks page 2: json: ", true},
      {"bad member named in other case, late on the page",
       support::Reply::JSON(
           PageJSON({TrackJSON("y"), TrackJSON("z"), R"({"ID":"w","PLAYCOUNT":"7"})"}, true)),
       "fetch tracks page 2: json: ", true},
      {"unused page member of the wrong type",
       support::Reply::JSON(R"({"hasMore":true,"total":"3","tracks":[)" + TrackJSON("y") + "]}"),
       "fetch tracks page 2: json: ", true},
      {"hasMore as text", support::Reply::JSON(R"({"tracks":[],"hasMore":"false"})"),
       "fetch tracks page 2: json: ", true},
      {"page not an object", support::Reply::JSON("[1,2]"), "fetch tracks page 2: json: ", true},
      {"truncated", support::Reply::JSON(R"({"tracks":[{"id":"x","title":"T)"),
       "fetch tracks page 2: unexpected end of JSON input"},
      {"empty body", support::Reply::JSON(""), "fetch tracks page 2: unexpected end of JSON input"},
      {"nested too deep inside a track, more members after it",
       support::Reply::JSON(PageJSON({R"({"id":"x","extra":)" + std::string(9990, '[') +
                                      std::string(9990, ']') + R"(,"title":"t"})"},
                                     true)),
       "fetch tracks page 2: json: exceeded max depth of 64"},
      {"not JSON", support::Reply::Text(200, "<html>hello</html>", "text/html"),
       "fetch tracks page 2: json: ", true},
      {"body shorter than declared",
       [&] {
         auto r = support::Reply::JSON(R"({"tracks":[{"id":"x","title":"cut here)");
         // The declared length is 50 bytes more than the body, so the body ends early and the read
         // fails.
         r.contentLength = r.body.size() + 50;
         return r;
       }(),
       "fetch tracks page 2: read response body: ", true},
      {"damaged gzip",
       [&] {
         std::string zipped = support::Compress(PageJSON({TrackJSON("x")}, true));
         zipped[0] = 'x';  // no gzip header: not a byte comes out
         auto r = support::Reply::JSON(std::move(zipped));
         r.headers.emplace_back("Content-Encoding", "gzip");
         return r;
       }(),
       "fetch tracks page 2: read response body: ", true},
      {"connection dropped",
       [&] {
         auto r = support::Reply::JSON(PageJSON({TrackJSON("x")}, false));
         // The reply is cut off after 10 bytes, mid-body, so reading fails instead of decoding a
         // partial page.
         r.dropAfter = 10;
         return r;
       }(),
       "fetch tracks page 2: read response body: ", true},
      {"value longer than 16 MiB",
       support::Reply::JSON(R"({"tracks":[],"pad":")" + std::string(16 * 1024 * 1024, 'p') +
                            R"("})"),
       "fetch tracks page 2: json: value does not end within the first 16777216 bytes"},
      {"endless chunked value",
       [] {
         auto r = support::Reply::Pattern(20 * 1024 * 1024);
         r.chunked = true;
         // Bytes are produced by offset. The opening of a valid page comes first, then 'x'
         // repeated without end, so the string value never closes in 20 MiB and no length is
         // declared.
         r.stream = [](std::uint64_t off, char* out, size_t n) {
           const std::string_view head = R"({"hasMore":true,"tracks":[],"x":")";
           for (size_t k = 0; k < n; ++k) out[k] = off + k < head.size() ? head[off + k] : 'x';
         };
         return r;
       }(),
       "fetch tracks page 2: json: value does not end within the first 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    support::TestSite site;
    site.On(PagePath(1), support::Reply::JSON(PageJSON({good}, true)));
    site.On(PagePath(2), c.Page2);
    site.On(PagePath(3), support::Reply::JSON(PageJSON({TrackJSON("three")}, false)));
    auto got = MustNew(site.URL())->FetchAllTracks(kBG);
    // The streamed message is evaluated only when the assertion fails, and that is exactly when
    // got holds tracks.
    ASSERT_FALSE(got) << "gave " << got->size() << " tracks";
    if (c.PrefixOnly) {
      EXPECT_TRUE(got.error().Message().starts_with(c.Want)) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.Want);
    }
  }
}

TEST(FetchAllTracks, TextThatIsNotUTF8DoesNotFailTheFetch) {
  // One badly encoded title must not keep the whole catalogue offline.
  support::TestSite site;
  // The title has two bytes that are not valid UTF-8, and the second track has lone surrogate
  // escapes. Each of these must become U+FFFD instead of failing the page.
  site.On(PagePath(1), support::Reply::JSON(PageJSON(
                           {R"({"id":"a","title":"bad )" + std::string("\xff\xfe") + R"("})",
                            R"({"id":"b","title":"half \ud800 pair","lyrics":"\udc00"})"},
                           true)));
  site.On(PagePath(2), support::Reply::JSON(PageJSON({TrackJSON("c")}, false)));
  auto got = MustNew(site.URL())->FetchAllTracks(kBG);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(IDs(*got), (std::vector<std::string>{"a", "b", "c"}));
  // Each invalid byte becomes its own U+FFFD, so two bytes give two replacement characters.
  EXPECT_EQ((*got)[0].Title, "bad \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ((*got)[1].Title, "half \xEF\xBF\xBD pair");
  EXPECT_EQ((*got)[1].Lyrics, "\xEF\xBF\xBD");
}

TEST(FetchAllTracks, BytesAfterTheFirstValueAreNotExamined) {
  support::TestSite site;
  // A complete value inside the limit wins, whatever follows it, even past 16 MiB.
  site.On(PagePath(1), support::Reply::JSON(PageJSON({TrackJSON("a")}, false) + "\n}}garbage" +
                                            std::string(17 * 1024 * 1024, 'g')));
  auto got = MustNew(site.URL())->FetchAllTracks(kBG);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(IDs(*got), std::vector<std::string>{"a"});
}

TEST(FetchAllTracks, GivesUpAfterAThousandPages) {
  support::TestSite site;
  // Every page says more follow, so only the page limit can end the load.
  site.OnAny([](const support::Request& r) {
    auto page = r.target.substr(r.target.rfind('=') + 1);
    return support::Reply::JSON(PageJSON({TrackJSON("t" + page)}, true));
  });
  auto got = MustNew(site.URL())->FetchAllTracks(kBG);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "fetch tracks: more than 1000 pages, giving up");
  // Not one page past the limit was asked for.
  EXPECT_EQ(site.RequestCount(), 1000u);
  std::set<std::string> asked;
  for (const auto& r : site.Requests()) asked.insert(r.target);
  EXPECT_TRUE(asked.contains(PagePath(1000)));
  // Kept-alive connections carried most of them.
  EXPECT_LT(site.ConnectionCount(), 500u);
}

TEST(FetchAllTracks, AWholeLoadUsesAtMostEightConnectionsAndTheNextReusesThem) {
  // 200 pages of 50, eight in flight, each answered after a moment so that they overlap.
  // In the first load the last page waits until the seven pages after it are asked for
  // (an eighth may follow it), and those wait until the load has ended: pages past the
  // end are in flight when it ends.
  constexpr int kPages = 200;
  constexpr size_t kPastEnd = 7;
  support::TestSite site;
  // gate is a cancellable context used as a latch: openGate cancels it, and every gate.Wait() then
  // returns.
  auto [gate, openGate] = core::WithCancel(kBG);
  std::atomic<bool> firstLoad = true;
  site.OnAny([&, gate = gate, openGate = openGate](const support::Request& r) {
    const int page = std::stoi(r.target.substr(r.target.rfind('=') + 1));
    // In the first load, the page-200 handler stalls until 207 requests have arrived. This way
    // pages 201 to 207 are surely in flight when the load ends with page 200.
    if (firstLoad && page == kPages) site.WaitForRequests(kPages + kPastEnd);
    if (page > kPages) {
      // A page past the end waits on the gate. stopped keeps openGate registered with the
      // request's stop signal for the rest of the handler, so its end also opens the gate.
      auto stopped = r.stop.OnDone(openGate);
      gate.Wait();
    }
    std::vector<std::string> tracks;
    // The loop condition gives pages past 200 an empty track list. Their bodies stay small either
    // way.
    for (int i = 0; page <= kPages && i < 50; ++i)
      tracks.push_back(TrackJSON("t" + std::to_string(page) + "x" + std::to_string(i)));
    auto rep = support::Reply::JSON(PageJSON(tracks, page < kPages, page));
    // The 2 ms delay before headers makes the page requests overlap, so several connections are
    // really in use at once.
    rep.headerDelay = std::chrono::milliseconds(2);
    return rep;
  });
  auto client = MustNew(site.URL());
  auto got = client->FetchAllTracks(kBG);
  ASSERT_TRUE(got) << got.error().Message();
  // 200 pages of 50 distinct tracks give 10,000, with no repeats to drop.
  ASSERT_EQ(got->size(), 50u * kPages);
  firstLoad = false;
  // Those pages are let go, not cut off: once the site has answered them, every
  // connection is free again, and the next load opens none. (An eighth page past the
  // end, asked for just before the load ended, has reached the site by the time the
  // seven before it are answered, each after its moment.)
  openGate();
  // All 207 requests get their replies once the gate is open, including the seven past the end
  // that the load dropped.
  ASSERT_TRUE(site.WaitForReplies(kPages + kPastEnd));
  // One more request may have slipped in just before the load ended, so up to 208 are allowed.
  ASSERT_LE(site.RequestCount(), kPages + kPastEnd + 1);
  ASSERT_TRUE(site.WaitForReplies(site.RequestCount()));
  const size_t first = site.AcceptedCount();
  // No more than eight connections were accepted in the whole first load, one for each page kept
  // in flight.
  EXPECT_LE(first, 8u);
  got = client->FetchAllTracks(kBG);
  ASSERT_TRUE(got) << got.error().Message();
#ifdef _WIN32
  // WinHTTP reads the last bytes of a reply on threads of its own, so a connection may
  // still be finishing its page as the next load starts; cut off, all seven would be new.
  EXPECT_LT(site.AcceptedCount(), first + kPastEnd);
#else
  // The second load reuses the connections the first load released and accepts no new ones.
  EXPECT_EQ(site.AcceptedCount(), first);
#endif
}

TEST(FetchAllTracks, SendsOnlyTheListedHeaders) {
  support::TestSite site;
  site.On(PagePath(1), support::Reply::JSON(PageJSON({}, false)));
  ASSERT_TRUE(MustNew(site.URL(), "OnyxPlayer/1.0 (test)")->FetchAllTracks(kBG));
  // Every page request is built by the same lambda with the same headers, so whichever request
  // reached the site first is enough to check.
  auto r = site.Requests().at(0);
  EXPECT_EQ(r.method, "GET");
  // Accept comes from FetchAllTracks, and "accept-encoding: gzip" comes from setting Gzip on the
  // request. Nothing else may appear besides Host and the User-Agent.
  EXPECT_EQ(SentHeaders(r), (std::map<std::string, std::string>{
                                {"host", "127.0.0.1:" + std::to_string(site.Port())},
                                {"user-agent", "OnyxPlayer/1.0 (test)"},
                                {"accept", "application/json"},
                                {"accept-encoding", "gzip"},
                            }));
}

TEST(FetchAllTracks, GzippedPagesAreUndone) {
  support::TestSite site;
  std::vector<std::string> tracks;
  for (int i = 0; i < 500; ++i)
    tracks.push_back(TrackJSON("g" + std::to_string(i), R"(,"lyrics":"la la la la la la")"));
  auto reply = support::Reply::JSON(PageJSON(tracks, false));
  // The site compresses the reply on the wire. The 500 repeated lyrics make a body that compresses
  // well.
  reply.gzip = true;
  site.On(PagePath(1), reply);
  auto got = MustNew(site.URL())->FetchAllTracks(kBG);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 500u);
  // Checking the last track's lyrics shows the whole decompressed body was read, not just a
  // prefix.
  EXPECT_EQ((*got)[499].Lyrics, "la la la la la la");
}

TEST(ReportPlay, CountsOnlyA200WithCounted) {
  struct Case {
    std::string Name;
    support::Reply Reply;
    std::optional<bool> Counted;  // no value: an error
    std::string Err;              // whole message, or its start when it ends in ": "
  } cases[] = {
      {"counted", support::Reply::JSON(R"({"ok":true,"counted":true})"), true, ""},
      {"not counted", support::Reply::JSON(R"({"ok":true,"counted":false})"), false, ""},
      {"counted missing", support::Reply::JSON(R"({"ok":true})"), false, ""},
      {"counted null", support::Reply::JSON(R"({"counted":null})"), false, ""},
      {"ok false does not matter", support::Reply::JSON(R"({"ok":false,"Counted":true})"), true,
       ""},
      {"trailing bytes ignored", support::Reply::JSON(R"({"counted":true} trailing)"), true, ""},
      {"201", support::Reply::JSON(R"({"counted":true})", 201), std::nullopt,
       "report play: unexpected status 201 Created"},
      {"204", support::Reply::Text(204, ""), std::nullopt,
       "report play: unexpected status 204 No Content"},
      {"500", support::Reply::Text(500, "x"), std::nullopt,
       "report play: unexpected status 500 Internal Server Error"},
      {"429", support::Reply::Text(429, "x"), std::nullopt,
       "report play: unexpected status 429 Too Many Requests"},
      {"counted as number", support::Reply::JSON(R"({"counted":1})"), std::nullopt,
       "report play: decode response: json: "},
      {"counted as text", support::Reply::JSON(R"({"counted":"true"})"), std::nullopt,
       "report play: decode response: json: "},
      {"truncated", support::Reply::JSON(R"({"counted":tr)"), std::nullopt,
       "report play: decode response: unexpected end of JSON input"},
      {"empty 200", support::Reply::JSON(""), std::nullopt,
       "report play: decode response: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    support::TestSite site;
    site.On("POST", "/api/tracks/abc123/play", c.Reply);
    auto got = MustNew(site.URL())->ReportPlay(kBG, "abc123");
    if (c.Counted) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.Counted);
    } else {
      ASSERT_FALSE(got);
      // An expected message ending in ": " is checked as a prefix, so the decoder's detail after
      // it is free.
      if (c.Err.ends_with(": ")) {
        EXPECT_TRUE(got.error().Message().starts_with(c.Err)) << got.error().Message();
      } else {
        EXPECT_EQ(got.error().Message(), c.Err);
      }
    }
  }
}

TEST(ReportPlay, PostsAnEmptyBodyWithOnlyTheUserAgent) {
  support::TestSite site;
  site.On("POST", "/api/tracks/abc123/play", support::Reply::JSON(R"({"ok":true,"counted":true})"));
  ASSERT_TRUE(MustNew(site.URL(), "ua/2")->ReportPlay(kBG, "abc123"));
  auto r = site.Requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/tracks/abc123/play");
  EXPECT_EQ(r.body, "");
  // ReportPlay sets no Accept header and sends no body. The transport still sends "content-length:
  // 0", and Gzip adds accept-encoding.
  EXPECT_EQ(SentHeaders(r), (std::map<std::string, std::string>{
                                {"host", "127.0.0.1:" + std::to_string(site.Port())},
                                {"user-agent", "ua/2"},
                                {"content-length", "0"},
                                {"accept-encoding", "gzip"},
                            }));
}

TEST(ReportPlay, RefusesAnInvalidIDWithoutARequest) {
  support::TestSite site;
  auto client = MustNew(site.URL());
  // Each of these fails ValidID. The check runs before a request is built, which is why the count
  // below stays at zero.
  for (const std::string& id :
       std::vector<std::string>{"", "ABC", "a/b", "../x", std::string(65, 'a')}) {
    auto got = client->ReportPlay(kBG, id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "invalid track id " + core::Quote(id));
  }
  EXPECT_EQ(site.RequestCount(), 0u);
}

TEST(OpenMedia, AnswersByStatusWithTheExactMessages) {
  struct Case {
    std::string Kind, ID;
    support::Reply Reply;
    std::string Err;  // empty: success
    // NotFound marks the cases whose error must match ErrNotFound() through Is, not merely share
    // its message.
    bool NotFound = false;
  } cases[] = {
      {"audio", "abc", support::Reply::Text(200, "RIFF....", "audio/wav"), ""},
      {"cover", "abc", support::Reply::Text(200, "\x89PNG", "image/png"), ""},
      {"audio", "abc", support::Reply::Text(206, "IFF.", "audio/wav"), ""},
      {"audio", "abc", support::Reply::Text(404, "missing"), "not found on server", true},
      {"cover", "abc", support::Reply::Text(404, "missing"), "not found on server", true},
      {"audio", "abc", support::Reply::Text(500, "x"),
       "open audio abc: unexpected status 500 Internal Server Error"},
      {"cover", "z9", support::Reply::Text(403, "x"),
       "open cover z9: unexpected status 403 Forbidden"},
      {"audio", "abc", support::Reply::Text(416, "x"),
       "open audio abc: unexpected status 416 Range Not Satisfiable"},
      {"audio", "abc", support::Reply::Text(204, ""),
       "open audio abc: unexpected status 204 No Content"},
      {"video", "abc", support::Reply::Text(200, "x"), "unknown media kind \"video\""},
      {"Audio", "abc", support::Reply::Text(200, "x"), "unknown media kind \"Audio\""},
      {"audio", "ABC", support::Reply::Text(200, "x"), "invalid track id \"ABC\""},
      {"bogus", "a b", support::Reply::Text(200, "x"), "invalid track id \"a b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Kind + " " + c.ID + " " + std::to_string(c.Reply.status));
    support::TestSite site;
    // The path for the other kind answers 599, so a request sent to the wrong endpoint shows up as
    // an unexpected 599 rather than passing.
    site.On("GET", "/api/stream/" + c.ID,
            c.Kind == "audio" ? c.Reply : support::Reply::Text(599, "wrong path"));
    site.On("GET", "/api/cover/" + c.ID,
            c.Kind == "cover" ? c.Reply : support::Reply::Text(599, "wrong path"));
    // No range is given here, so a 416 falls through to the unexpected-status error. Only a
    // request with a range passes 416 back to the caller.
    auto got = MustNew(site.URL())->OpenMedia(kBG, c.Kind, c.ID, "");
    if (c.Err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ((*got)->StatusCode(), c.Reply.status);
      std::string body(64, '\0');
      // These bodies are a few bytes long, and a single Read of up to 64 bytes is compared against
      // the whole body.
      auto n = (*got)->Read(body.data(), body.size());
      ASSERT_TRUE(n);
      body.resize(*n);
      EXPECT_EQ(body, c.Reply.body);
      EXPECT_EQ((*got)->Header("content-type"), c.Reply.headers[0].second);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.Err);
      // Is matches only for the 404 cases. Every other failure is a separate error, even if its
      // wording were close.
      EXPECT_EQ(got.error().Is(api::ErrNotFound()), c.NotFound);
    }
  }
}

TEST(OpenMedia, PassesRangeOnlyWhenGivenAndAsksGzipOnlyWithoutIt) {
  support::TestSite site;
  site.On("/api/stream/abc", support::Reply::Text(206, "x"));
  auto client = MustNew(site.URL(), "ua/3");
  // The first request has no range, so it asks for gzip. The two with a range do not, because a
  // byte range counts stored bytes.
  ASSERT_TRUE(client->OpenMedia(kBG, "audio", "abc", ""));
  ASSERT_TRUE(client->OpenMedia(kBG, "audio", "abc", "bytes=10-"));
  ASSERT_TRUE(client->OpenMedia(kBG, "audio", "abc", "bytes=0-1, 5-6"));
  auto reqs = site.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("User-Agent"), "ua/3");
    EXPECT_FALSE(r.Header("Accept").has_value());
  }
  EXPECT_FALSE(reqs[0].Header("Range").has_value());
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(reqs[1].Header("Range"), "bytes=10-");
  EXPECT_FALSE(reqs[1].Header("Accept-Encoding").has_value());
  EXPECT_EQ(reqs[2].Header("Range"), "bytes=0-1, 5-6");
  // With a range there is no Accept-Encoding, so only Host, User-Agent and Range remain.
  EXPECT_EQ(SentHeaders(reqs[2]).size(), 3u);  // Host, User-Agent, Range

  // The CR LF inside the value would begin a new header. SafeHeaderValue refuses it before any
  // request is made, so the count stays at three.
  auto bad = client->OpenMedia(kBG, "audio", "abc", "bytes=0-\r\nX-Evil: 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(site.RequestCount(), 3u);
}

TEST(OpenMedia, ReportsHeadersAndTheDeclaredLength) {
  support::TestSite site;
  auto plain = support::Reply::Text(206, std::string(1234, 'p'), "audio/mpeg");
  // Content-Range gives the total length, 5000, while this reply carries bytes 0 to 1233.
  plain.headers.emplace_back("Content-Range", "bytes 0-1233/5000");
  plain.headers.emplace_back("Accept-Ranges", "bytes");
  plain.headers.emplace_back("X-Twice", "first");
  // The same header is sent twice in different case, and Header must answer the first value.
  plain.headers.emplace_back("x-twice", "second");
  site.On("/api/stream/plain", plain);
  auto zipped = support::Reply::Text(200, std::string(50000, 'z'), "image/png");
  zipped.gzip = true;
  site.On("/api/cover/zipped", zipped);
  auto chunked = support::Reply::Text(200, std::string(40000, 'c'), "audio/wav");
  chunked.chunked = true;
  site.On("/api/stream/chunked", chunked);
  auto closeDelimited = support::Reply::Text(200, std::string(3000, 'd'), "audio/wav");
  // Without a length, this body ends only when the connection closes.
  closeDelimited.noContentLength = true;
  site.On("/api/stream/eof", closeDelimited);

  struct Case {
    std::string Kind, ID, Range;
    std::int64_t Length;
    std::optional<std::string> ContentLength, ContentEncoding;
    std::string Body;
  } cases[] = {
      {"audio", "plain", "bytes=0-1233", 1234, "1234", std::nullopt, plain.body},
      {"audio", "plain", "", 1234, "1234", std::nullopt, plain.body},
      // gzip undone on the way: neither the wire length nor the encoding may show.
      {"cover", "zipped", "", -1, std::nullopt, std::nullopt, zipped.body},
      {"audio", "chunked", "", -1, std::nullopt, std::nullopt, chunked.body},
      {"audio", "eof", "", -1, std::nullopt, std::nullopt, closeDelimited.body},
  };
  auto client = MustNew(site.URL());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ID + " " + c.Range);
    auto got = client->OpenMedia(kBG, c.Kind, c.ID, c.Range);
    ASSERT_TRUE(got) << got.error().Message();
    auto& resp = **got;
    EXPECT_EQ(resp.ContentLength(), c.Length);
    EXPECT_EQ(resp.Header("Content-Length"), c.ContentLength);
    EXPECT_EQ(resp.Header("content-encoding"), c.ContentEncoding);
    std::string body;
    char buf[1000];
    // Reads 1000 bytes at a time until a Read returns 0, which marks a clean end. Any error fails
    // the test.
    for (;;) {
      auto n = resp.Read(buf, sizeof buf);
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      body.append(buf, *n);
    }
    EXPECT_EQ(body, c.Body);
  }
  // The zipped body was really compressed on the wire.
  auto reqs = site.Requests();
  // The third request is the zipped cover. It was sent without a range, so it asked for gzip.
  EXPECT_EQ(reqs[2].Header("Accept-Encoding"), "gzip");
  auto got = client->OpenMedia(kBG, "audio", "plain", "");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Status(), "206 Partial Content");
  // The name is matched case-insensitively, so "CONTENT-RANGE" finds the header sent as
  // "Content-Range".
  EXPECT_EQ((*got)->Header("CONTENT-RANGE"), "bytes 0-1233/5000");
  EXPECT_EQ((*got)->Header("X-Twice"), "first");
  EXPECT_FALSE((*got)->Header("X-Missing").has_value());
}
