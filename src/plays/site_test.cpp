// The queue and its sender against a real HTTP site (the in-process test site) through
// the real api::Client.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "api/client.hpp"
#include "core/log.hpp"
#include "plays/queue.hpp"
#include "tests/support/plays_fixture.hpp"
#include "tests/support/test_site.hpp"

namespace onyx::plays {
namespace {

using namespace testing;
using support::Reply;

// How the site answers the reports of one track.
enum class Answer {
  kCounted,
  kNotCounted,
  kNotFound,
  kGone,
  kUnauthorized,
  kForbidden,
  kProxyAuth,
  kUnavailable,
  kTooMany,
  kGarbage,
  kHang
};

Reply ReplyFor(Answer a) {
  switch (a) {
    case Answer::kCounted:
      return Reply::JSON(R"({"ok":true,"counted":true})");
    case Answer::kNotCounted:
      return Reply::JSON(R"({"ok":true,"counted":false})");
    case Answer::kNotFound:
      return Reply::JSON(R"({"error":"no such track"})", 404);
    case Answer::kGone:
      return Reply::Text(410, "gone");
    case Answer::kUnauthorized:
      return Reply::Text(401, "log in first");
    case Answer::kForbidden:
      return Reply::Text(403, "not you");
    case Answer::kProxyAuth:
      return Reply::Text(407, "proxy login");
    case Answer::kUnavailable:
      return Reply::Text(503, "down for maintenance");
    case Answer::kTooMany:
      return Reply::Text(429, "slow down");
    case Answer::kGarbage:
      return Reply::Text(200, "<html>captive portal</html>", "text/html");
    case Answer::kHang: {
      Reply r = Reply::JSON(R"({"ok":true,"counted":true})");
      r.headerDelay = std::chrono::seconds(30);
      return r;
    }
  }
  return Reply::Text(500, "unreachable");
}

struct SiteFixture {
  support::TestSite Site;
  TempDir Dir;
  Recorder Rec;
  std::unique_ptr<Queue> Q;

  explicit SiteFixture(const std::vector<std::string>& ids, Options opts = {}) {
    if (!ids.empty()) {
      FileFormat f;
      for (std::uint64_t i = 0; i < ids.size(); ++i)
        f.Entries.push_back(Entry{i, ids[i], core::Time::Now()});
      WriteFile(Dir / "plays-queue.json", json::Encode(f).value());
    }
    // Tracks a test does not name are counted.
    Site.OnAny([](const support::Request&) { return ReplyFor(Answer::kCounted); });
    auto client = api::Client::New(Site.URL(), "OnyxPlayer/1.0.0 (desktop player)");
    if (!client) throw std::runtime_error(client.error().Message());
    auto r = Queue::Open(Dir / "plays-queue.json", ClientReporter(*client), Rec.Callback(), opts);
    if (!r) throw std::runtime_error(r.error().Message());
    Q = std::move(*r);
  }
  void Answers(const std::map<std::string, Answer>& answers) {
    for (const auto& [id, a] : answers) Site.On("POST", "/api/tracks/" + id + "/play", ReplyFor(a));
  }
  // Track identifiers the site was asked to count, in order.
  std::vector<std::string> Reported() const {
    std::vector<std::string> ids;
    for (const auto& r : Site.Requests()) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.body, "");
      std::string p = r.Path();
      const std::string pre = "/api/tracks/", post = "/play";
      if (p.starts_with(pre) && p.ends_with(post))
        p = p.substr(pre.size(), p.size() - pre.size() - post.size());
      ids.push_back(p);
    }
    return ids;
  }
  std::vector<std::string> Left() { return TrackIDs(QueueTestPeer::entries(*Q)); }
};

TEST(SenderSite, OnePass) {
  using V = std::vector<std::string>;
  struct Case {
    const char* Name;
    V Queued;
    std::map<std::string, Answer> Answers;  // tracks not named are counted
    V Reported;
    V Left;
    std::string Error;  // expected lastError; "*" for any non-empty text
  };
  const Case cases[] = {
      {"all counted", {"a1", "b2", "a1"}, {}, {"a1", "b2", "a1"}, {}, ""},
      {"one track not counted, three plays",
       {"a1", "a1", "a1"},
       {{"a1", Answer::kNotCounted}},
       {"a1"},
       {"a1", "a1", "a1"},
       ""},
      {"A B A, A not counted",
       {"a1", "b2", "a1"},
       {{"a1", Answer::kNotCounted}},
       {"a1", "b2"},
       {"a1", "a1"},
       ""},
      // A track that has left the site: its plays can never be counted, so they go.
      {"404 drops every play of the track",
       {"a1", "b2", "c3", "b2"},
       {{"b2", Answer::kNotFound}},
       {"a1", "b2", "c3"},
       {},
       ""},
      // Another refusal of this one play keeps it but no longer holds back the others.
      {"refused 410",
       {"b2", "c3", "b2"},
       {{"b2", Answer::kGone}},
       {"b2", "c3"},
       {"b2", "b2"},
       "report play: unexpected status 410 Gone"},
      // Refusals of the client itself: every other play would get the same answer.
      {"401 ends the pass",
       {"a1", "b2", "c3"},
       {{"b2", Answer::kUnauthorized}},
       {"a1", "b2"},
       {"b2", "c3"},
       "report play: unexpected status 401 Unauthorized"},
      {"403 ends the pass",
       {"b2", "c3"},
       {{"b2", Answer::kForbidden}},
       {"b2"},
       {"b2", "c3"},
       "report play: unexpected status 403 Forbidden"},
      {"407 ends the pass",
       {"b2", "c3"},
       {{"b2", Answer::kProxyAuth}},
       {"b2"},
       {"b2", "c3"},
       "report play: unexpected status 407 Proxy Authentication Required"},
      // The site's own trouble: the pass ends after that one request.
      {"503 ends the pass",
       {"a1", "b2", "c3"},
       {{"b2", Answer::kUnavailable}},
       {"a1", "b2"},
       {"b2", "c3"},
       "report play: unexpected status 503 Service Unavailable"},
      {"429 ends the pass",
       {"a1", "b2", "c3"},
       {{"b2", Answer::kTooMany}},
       {"a1", "b2"},
       {"b2", "c3"},
       "report play: unexpected status 429 Too Many Requests"},
      {"undecodable answer ends the pass",
       {"a1", "b2", "c3"},
       {{"b2", Answer::kGarbage}},
       {"a1", "b2"},
       {"b2", "c3"},
       "*"},
      {"report deadline ends the pass",
       {"a1", "b2", "c3"},
       {{"b2", Answer::kHang}},
       {"a1", "b2"},
       {"b2", "c3"},
       "*"},
      // An identifier no request can carry never gets past loading.
      {"invalid identifier", {"ABC", "b2", "../x"}, {}, {"b2"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SiteFixture f(c.Queued, Options{.ReportTimeout = 1s});
    f.Answers(c.Answers);
    f.Q->Flush(core::Context::Background());
    EXPECT_EQ(f.Reported(), c.Reported);
    EXPECT_EQ(f.Left(), c.Left);
    EXPECT_EQ(TrackIDs(MustReadFile(f.Dir / "plays-queue.json")), c.Left);
    std::string err = f.Q->Status().LastError;
    if (c.Error == "*") {
      EXPECT_FALSE(err.empty());
    } else {
      EXPECT_EQ(err, c.Error);
    }
    if (c.Answers.empty() || c.Left.size() < c.Queued.size()) {
      EXPECT_FALSE(f.Q->Status().LastSent.IsZero());
    }
  }
}

TEST(SenderSite, RefusedPlayIsLoggedOnceAndClearsWhenTheSiteTakesIt) {
  SiteFixture f({"a1", "b2"});
  f.Answers({{"a1", Answer::kGone}});
  log::Capture cap;
  f.Q->Flush(core::Context::Background());
  f.Q->Flush(core::Context::Background());
  EXPECT_EQ(f.Reported(), (std::vector<std::string>{"a1", "b2", "a1"}));
  EXPECT_EQ(cap.Count("plays: send failed, will retry: report play: unexpected status 410 Gone"),
            1u);
  EXPECT_EQ(cap.Lines().size(), 1u);

  f.Answers({{"a1", Answer::kCounted}});
  auto events = f.Rec.Count();
  f.Q->Flush(core::Context::Background());
  EXPECT_TRUE(f.Left().empty());
  EXPECT_EQ(f.Q->Status().LastError, "");
  EXPECT_EQ(f.Rec.Count(), events + 2) << "the removal and the cleared error";
}

TEST(SenderSite, GoneTrackLeavesTheQueueWithOneLogLine) {
  SiteFixture f({"a1", "b2", "a1", "a1"});
  f.Answers({{"a1", Answer::kNotFound}});
  log::Capture cap;
  f.Q->Flush(core::Context::Background());
  EXPECT_EQ(f.Reported(), (std::vector<std::string>{"a1", "b2"}));
  EXPECT_EQ(cap.Lines(),
            std::vector<std::string>{
                R"(plays: track "a1" is no longer on the site; dropped its 3 play(s))"});
  EXPECT_TRUE(f.Left().empty());
  EXPECT_TRUE(MustReadFile(f.Dir / "plays-queue.json").empty());
  auto st = f.Q->Status();
  EXPECT_EQ(st.Pending, 0);
  EXPECT_EQ(st.LastError, "");
  EXPECT_EQ(f.Rec.Seen().back().Pending, 0);
  // Nothing is left to ask about: the next pass makes no request.
  f.Q->Flush(core::Context::Background());
  EXPECT_EQ(f.Reported().size(), 2u);
}

TEST(SenderSite, InvalidIdentifiersAreDroppedAtLoadWithOneLogLine) {
  TempDir dir;
  FileFormat file;
  std::vector<std::string> ids = {"Bad Id", "b2", "ALSO-BAD", "../x", "", std::string(65, 'a')};
  for (std::uint64_t i = 0; i < ids.size(); ++i)
    file.Entries.push_back(Entry{i, ids[i], core::Time::Now()});
  WriteFile(dir / "plays-queue.json", json::Encode(file).value());
  const std::string before = ReadFile(dir / "plays-queue.json");
  log::Capture cap;
  auto q = Queue::Open(dir / "plays-queue.json", std::make_shared<FakeReporter>(), nullptr);
  ASSERT_TRUE(q);
  EXPECT_EQ(cap.Lines(),
            std::vector<std::string>{"plays: dropped 5 play(s) with an invalid track id from " +
                                     (dir / "plays-queue.json").string() +
                                     R"(: "Bad Id", "ALSO-BAD", "../x", ...)"});
  EXPECT_EQ(TrackIDs(QueueTestPeer::entries(**q)), std::vector<std::string>{"b2"});
  EXPECT_EQ(ReadFile(dir / "plays-queue.json"), before) << "opening writes nothing";
  EXPECT_EQ((*q)->Add("NOT VALID").error().Message(), R"(invalid track id "NOT VALID")");
  EXPECT_EQ((*q)->Status().Pending, 1);
}

// An unreachable site: one request's worth of failure per pass, one log line and one
// event for as long as the message stays the same; nothing is lost.
TEST(SenderSite, UnreachableSiteFailsEachPassOnceQuietly) {
  SiteFixture f({"a1", "b2", "c3"});
  f.Site.Stop();
  log::Capture cap;
  auto events = f.Rec.Count();
  for (int i = 0; i < 3; ++i) f.Q->Flush(core::Context::Background());
  EXPECT_EQ(cap.Lines().size(), 1u);
  ASSERT_EQ(cap.Count("plays: send failed, will retry: "), 1u);
  EXPECT_EQ(f.Rec.Count(), events + 1);
  EXPECT_FALSE(f.Q->Status().LastError.empty());
  EXPECT_EQ(f.Left(), (std::vector<std::string>{"a1", "b2", "c3"}));
}

// The site hangs: each pass costs one request (cut by the report deadline), not one per
// play; once it answers again everything goes through and the error clears.
TEST(SenderSite, HangingSiteCostsOneRequestPerPass) {
  SiteFixture f({"a1", "b2", "c3"}, Options{.ReportTimeout = 1s});
  f.Answers({{"a1", Answer::kHang}, {"b2", Answer::kHang}, {"c3", Answer::kHang}});
  log::Capture cap;
  f.Q->Flush(core::Context::Background());
  f.Q->Flush(core::Context::Background());
  EXPECT_EQ(f.Reported(), (std::vector<std::string>{"a1", "a1"}));
  EXPECT_EQ(cap.Lines().size(), 1u) << "the same failure is logged once";
  EXPECT_NE(f.Q->Status().LastError.find("deadline exceeded"), std::string::npos)
      << f.Q->Status().LastError;

  f.Answers({{"a1", Answer::kCounted}, {"b2", Answer::kCounted}, {"c3", Answer::kCounted}});
  auto events = f.Rec.Count();
  f.Q->Flush(core::Context::Background());
  EXPECT_TRUE(f.Left().empty());
  EXPECT_EQ(f.Q->Status().LastError, "");
  EXPECT_EQ(f.Rec.Count(), events + 4) << "three removals and the cleared error";
  EXPECT_EQ(ReadFile(f.Dir / "plays-queue.json"), "{\n  \"version\": 1,\n  \"entries\": []\n}");
}

// The program's own road: Run started, plays recorded, each reaches the site once and
// leaves the queue; a shutdown pass racing the running one reports nothing twice.
TEST(SenderSite, RunAndShutdownPassReportEachPlayOnce) {
  SiteFixture f({"a1"}, Options{.TickPeriod = std::chrono::hours(1)});
  Gate gate;
  f.Site.On("POST", "/api/tracks/a1/play", [&](const support::Request& r) {
    gate.Wait(r.stop);
    return ReplyFor(Answer::kCounted);
  });
  Runner sender(*f.Q);
  ASSERT_TRUE(f.Site.WaitForRequests(1)) << "the first pass starts without waiting for a tick";
  for (auto id : {"b2", "c3", "d4"}) ASSERT_TRUE(f.Q->Add(id));

  std::jthread shutdown([&] {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kShutdownPass);
    f.Q->Flush(ctx);
  });
  std::this_thread::sleep_for(200ms);
  gate.Open();
  shutdown.join();
  // Whatever the shutdown pass did not send, the loop's next pass (from the Add wake-ups) does.
  ASSERT_TRUE(f.Rec.WaitFor([](const Status& s) { return s.Pending == 0; }));
  sender.Stop();
  auto reported = f.Reported();
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"a1", "b2", "c3", "d4"}));
  EXPECT_EQ(f.Reported().front(), "a1");
  EXPECT_EQ(f.Site.Requests().front().Header("User-Agent"), "OnyxPlayer/1.0.0 (desktop player)");
}

}  // namespace
}  // namespace onyx::plays
