/*
 * Tests the play queue that keeps unsent plays in a JSON file. Each test opens a Queue on a file
 * in a temporary directory and drives it through Add and the QueueTestPeer hooks (remove,
 * setError, entries). It then checks the file's exact text, the captured log lines and the status
 * callbacks. Opening a valid file writes nothing. A damaged file is renamed aside under a
 * local-time stamp and the queue starts empty. Every change rewrites the whole file, and sequence
 * numbers continue from the largest one loaded.
 */
#include "plays/queue.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "fsutil/fsutil.hpp"
#include "tests/support/env.hpp"
#include "tests/support/plays_fixture.hpp"

namespace onyx::plays {
namespace {

using namespace testing;

// Records a test failure carrying Open's error message instead of aborting, and returns nullptr in
// that case so callers can stop with ASSERT_TRUE(q).
std::unique_ptr<Queue> MustOpen(const fs::path& p, Queue::OnChange cb = nullptr,
                                std::shared_ptr<Reporter> r = std::make_shared<FakeReporter>()) {
  auto q = Queue::Open(p, std::move(r), std::move(cb));
  EXPECT_TRUE(q.has_value()) << (q ? "" : q.error().Message());
  return q ? std::move(*q) : nullptr;
}

FileFormat MustRead(const fs::path& p) {
  FileFormat f;
  // Preset to -1 so that a decode which never sets Version cannot pass a later
  // EXPECT_EQ(f.Version, 1) by accident.
  f.Version = -1;
  auto found = fsutil::ReadJSON(p, f);
  // found is a result of bool: an error prints its message, and a false value (the file is absent)
  // prints "not found".
  EXPECT_TRUE(found.has_value() && *found) << (found ? "not found" : found.error().Message());
  return f;
}

TEST(Queue, MissingFileStartsEmptyWritesNothingAndFirstPlayIsZero) {
  TempDir dir;
  log::Capture cap;
  auto q = MustOpen(dir / "plays-queue.json");
  // A missing file gives the default Status, creates no file and logs nothing; the file first
  // appears with the first Add.
  EXPECT_EQ(q->Status(), Status{});
  EXPECT_TRUE(FileNames(dir.Path()).empty());
  EXPECT_TRUE(cap.Lines().empty());

  auto before = core::Time::Now();
  ASSERT_TRUE(q->Add("abc"));
  auto f = MustRead(dir / "plays-queue.json");
  EXPECT_EQ(f.Version, 1);
  ASSERT_EQ(f.Entries.size(), 1u);
  EXPECT_EQ(f.Entries[0].Seq, 0u);
  EXPECT_EQ(f.Entries[0].TrackID, "abc");
  // The play is stamped when Add runs, so its time cannot be earlier than the moment taken just
  // before.
  EXPECT_FALSE(f.Entries[0].PlayedAt < before);
  EXPECT_EQ(q->Status().Pending, 1);
  EXPECT_EQ(FileNames(dir.Path()), std::set<std::string>{"plays-queue.json"});
}

TEST(Queue, FileLayoutIsTheDocumentForm) {
  TempDir dir;
  auto path = dir / "plays-queue.json";
  // The stored instant carries a +02:00 offset; on rewrite it must come back in UTC with trailing
  // zeros trimmed: 07:08:09.120000+02:00 becomes 05:08:09.12Z.
  WriteFile(
      path,
      R"({"version":1,"entries":[{"seq":3,"trackId":"a1","playedAt":"2024-05-06T07:08:09.120000+02:00"}]})");
  auto q = MustOpen(path);
  ASSERT_TRUE(q->Add("b2"));
  std::string text = ReadFile(path);
  // The new entry gets seq 4, one past the loaded 3, and its time may only have a fraction whose
  // last digit is non-zero.
  std::regex want(
      R"(\{\n  "version": 1,\n  "entries": \[\n    \{\n      "seq": 3,\n      "trackId": "a1",\n)"
      R"(      "playedAt": "2024-05-06T05:08:09\.12Z"\n    \},\n    \{\n      "seq": 4,\n      "trackId": "b2",\n)"
      R"(      "playedAt": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z"\n    \}\n  \]\n\})");
  EXPECT_TRUE(std::regex_match(text, want)) << text;

  // After the last play is counted, the file holds an empty list.
  QueueTestPeer::remove(*q, 3);
  // With both plays removed, the list is written as [] rather than null or an absent key.
  QueueTestPeer::remove(*q, 4);
  EXPECT_EQ(ReadFile(path), "{\n  \"version\": 1,\n  \"entries\": []\n}");
}

TEST(Queue, NextSeqIsLargestPlusOne) {
  struct Case {
    const char* Name;
    const char* File;
    std::uint64_t Next;
    size_t Loaded;
  };
  // Next is one past the largest seq whatever the order: 4, 9, 7 gives 10. An empty, null or
  // absent list starts at 0. Keys are matched regardless of case, so SEQ 2 gives 3.
  const Case cases[] = {
      {"empty list", R"({"version":1,"entries":[]})", 0, 0},
      {"null list", R"({"version":1,"entries":null})", 0, 0},
      {"no list", R"({"version":1})", 0, 0},
      {"gaps and disorder",
       R"({"version":1,"entries":[{"seq":4,"trackId":"a","playedAt":"2024-01-01T00:00:00Z"},
        {"seq":9,"trackId":"b","playedAt":"2024-01-01T00:00:00Z"},{"seq":7,"trackId":"c","playedAt":"2024-01-01T00:00:00Z"}]})",
       10, 3},
      {"version 2",
       R"({"version":2,"entries":[{"seq":1,"trackId":"a","playedAt":"2024-01-01T00:00:00Z"}]})", 2,
       1},
      {"no version", R"({"entries":[{"seq":5,"trackId":"a","playedAt":"2024-01-01T00:00:00Z"}]})",
       6, 1},
      {"key case", R"({"ENTRIES":[{"SEQ":2,"TrackID":"a","playedat":"2024-01-01T00:00:00Z"}]})", 3,
       1},
      // Above the signed range: compared as unsigned.
      {"huge",
       R"({"entries":[{"seq":18446744073709551614,"trackId":"a","playedAt":"2024-01-01T00:00:00Z"},
        {"seq":3,"trackId":"b","playedAt":"2024-01-01T00:00:00Z"}]})",
       18446744073709551615u, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    auto path = QueueFileWith(dir, c.File);
    log::Capture cap;
    auto q = MustOpen(path);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Status().Pending, static_cast<int>(c.Loaded));
    EXPECT_TRUE(cap.Lines().empty());
    // Compared byte for byte against the original text, so Open must not reformat a valid file.
    EXPECT_EQ(ReadFile(path), c.File) << "Open must write nothing";
    ASSERT_TRUE(q->Add("z"));
    auto es = QueueTestPeer::entries(*q);
    EXPECT_EQ(es.back().Seq, c.Next);
    EXPECT_EQ(MustRead(path).Entries.size(), c.Loaded + 1);
  }
}

// "<name>.corrupt-YYYYMMDD-hhmmss" within the local seconds [lo, hi].
bool IsAsideName(const std::string& name, const std::string& base, std::time_t lo, std::time_t hi) {
  // The stamp is formatted in local time. Every second from lo to hi is tried because Open may
  // cross a second boundary; with lo == hi there is exactly one candidate.
  std::string prefix = base + ".corrupt-";
  if (!name.starts_with(prefix)) return false;
  std::string stamp = name.substr(prefix.size());
  if (!std::regex_match(stamp, std::regex(R"(\d{8}-\d{6})"))) return false;
  for (std::time_t t = lo; t <= hi; ++t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    if (stamp == buf) return true;
  }
  return false;
}

TEST(Queue, DamagedFileIsSetAsideNeverOverwrittenAndQueueStartsEmpty) {
  struct Case {
    const char* Name;
    std::string Text;
  };
  // Each case breaks one rule of the format: trailing data, a seq that is text, negative or
  // fractional, a non-string trackId, an unparsable instant, entries as an object, version as
  // text, or a top level that is not an object.
  const Case cases[] = {
      {"empty file", ""},
      {"not JSON", "plays: a, b, c"},
      {"truncated", R"({"version":1,"entries":[{"seq":1,"trackId":"a","playedAt":"2024-01-)"},
      {"trailing garbage", R"({"version":1,"entries":[]} {})"},
      {"seq as text",
       R"({"version":1,"entries":[{"seq":"1","trackId":"a","playedAt":"2024-01-01T00:00:00Z"}]})"},
      {"negative seq",
       R"({"version":1,"entries":[{"seq":-1,"trackId":"a","playedAt":"2024-01-01T00:00:00Z"}]})"},
      {"seq with fraction",
       R"({"version":1,"entries":[{"seq":1.5,"trackId":"a","playedAt":"2024-01-01T00:00:00Z"}]})"},
      {"trackId number",
       R"({"version":1,"entries":[{"seq":1,"trackId":7,"playedAt":"2024-01-01T00:00:00Z"}]})"},
      {"bad instant",
       R"({"version":1,"entries":[{"seq":1,"trackId":"a","playedAt":"yesterday"}]})"},
      {"entries object", R"({"version":1,"entries":{"seq":1}})"},
      {"version text", R"({"version":"1","entries":[]})"},
      {"top-level array", R"([{"seq":1,"trackId":"a","playedAt":"2024-01-01T00:00:00Z"}])"},
      {"binary", std::string("\x00\xff\xfe{", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    auto path = QueueFileWith(dir, c.Text);
    log::Capture cap;
    std::time_t lo = std::time(nullptr);
    auto q = MustOpen(path);
    std::time_t hi = std::time(nullptr);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Status(), Status{});

    auto names = FileNames(dir.Path());
    // Only one file remains, so the damaged file was renamed, not copied, and Open wrote no new
    // file of its own.
    ASSERT_EQ(names.size(), 1u);
    const std::string& aside = *names.begin();
    EXPECT_TRUE(IsAsideName(aside, "plays-queue.json", lo, hi)) << aside;
    EXPECT_EQ(ReadFile(dir / aside), c.Text);
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("plays: ")) << lines[0];
    EXPECT_TRUE(
        lines[0].ends_with("; moving it to " + (dir / aside).string() + " and starting empty"))
        << lines[0];

    // A new file is started; the set-aside copy is neither read nor touched again.
    ASSERT_TRUE(q->Add("fresh"));
    EXPECT_EQ(TrackIDs(MustRead(path).Entries), std::vector<std::string>{"fresh"});
    // Nothing was loaded from the damaged file, so numbering restarts at 0.
    EXPECT_EQ(QueueTestPeer::entries(*q)[0].Seq, 0u);
    EXPECT_EQ(ReadFile(dir / aside), c.Text);
  }
}

TEST(Queue, DecodeErrorMessageNamesTheFile) {
  TempDir dir;
  auto path = QueueFileWith(dir, "{");
  log::Capture cap;
  auto q = MustOpen(path);
  ASSERT_EQ(cap.Lines().size(), 1u);
  // The decode error names the file by its base name, not its full path.
  EXPECT_TRUE(cap.Lines()[0].starts_with("plays: decode plays-queue.json: ")) << cap.Lines()[0];
}

TEST(Queue, EarlierSetAsideCopyIsNotReplaced) {
  TempDir dir;
  auto path = dir / "plays-queue.json";
  // Damaged files in a row within the same second must all survive, each under the
  // name its log line gives.
  log::Capture cap;
  // Three opens in a row will usually fall within one second, so the same stamp would repeat; each
  // must still get a distinct name.
  for (int i = 0; i < 3; ++i) {
    WriteFile(path, "broken " + std::to_string(i));
    auto q = MustOpen(path);
    ASSERT_TRUE(q);
  }
  std::set<std::string> named;
  for (const auto& l : cap.Lines()) {
    auto from = l.find("moving it to "), to = l.find(" and starting empty");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << l;
    from += std::string_view("moving it to ").size();
    std::string aside = l.substr(from, to - from);
    EXPECT_TRUE(fs::exists(aside)) << aside;
    named.insert(aside);
  }
  // Three distinct names parsed from the log, each existing on disk, plus the sorted contents
  // below, show that no copy overwrote another.
  EXPECT_EQ(named.size(), 3u);
  std::vector<std::string> contents;
  for (const auto& n : FileNames(dir.Path())) {
    EXPECT_NE(n.find(".corrupt-"), std::string::npos) << n;
    contents.push_back(ReadFile(dir / n));
  }
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"broken 0", "broken 1", "broken 2"}));
}

TEST(Queue, OpenFailsWhenTheFileCannotBeMovedAside) {
  TempDir dir;
  // The set-aside name is 24 characters longer than the file's own; past the file
  // system's name limit the rename fails.
  auto path = dir / (std::string(240, 'q') + ".json");
  WriteFile(path, "not json");
  auto q = Queue::Open(path, std::make_shared<FakeReporter>(), nullptr);
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(q.error().Message().starts_with("rename " + path.string() + " "))
      << q.error().Message();
  if (!support::kWindows) {  // Windows and Wine give different reasons for an overlong name
    EXPECT_NE(q.error().Message().find("File name too long"), std::string::npos)
        << q.error().Message();
  }
  // A failed rename leaves the damaged file in place and unchanged.
  EXPECT_EQ(ReadFile(path), "not json");
}

TEST(Queue, CapDropsTheWholeExcessAtOnce) {
  struct Case {
    size_t Stored;
    size_t Dropped;
  };
  // With kMaxEntries - 1 stored, one Add just fills the cap and drops nothing. kMaxEntries stored
  // drops 1. kMaxEntries + 5 drops 6 in one step, so the first kept seq equals the dropped count.
  for (const Case c : {Case{kMaxEntries - 1, 0}, Case{kMaxEntries, 1}, Case{kMaxEntries + 5, 6}}) {
    SCOPED_TRACE(c.Stored);
    TempDir dir;
    auto path = dir / "plays-queue.json";
    FileFormat f;
    for (size_t i = 0; i < c.Stored; ++i)
      f.Entries.push_back(Entry{i, "t" + std::to_string(i), core::Time::FromUnix(1700000000)});
    ASSERT_TRUE(fsutil::WriteJSONAtomic(path, f));
    log::Capture cap;
    auto q = MustOpen(path);
    // Trimming happens at Add, not at load, so Pending first equals the full stored count.
    EXPECT_EQ(q->Status().Pending, static_cast<int>(c.Stored)) << "a long file loads whole";
    ASSERT_TRUE(q->Add("new"));
    auto es = QueueTestPeer::entries(*q);
    ASSERT_EQ(es.size(), std::min(c.Stored + 1, kMaxEntries));
    EXPECT_EQ(es.front().Seq, c.Dropped);
    EXPECT_EQ(es.back().TrackID, "new");
    // Stored seqs run from 0 to Stored - 1, so the new play's seq is Stored.
    EXPECT_EQ(es.back().Seq, c.Stored);
    // The file holds the same list (checked on its text: decoding a megabyte under the
    // sanitizers takes long, and the exact form is checked elsewhere).
    std::string text = ReadFile(path);
    size_t n = 0;
    for (auto p = text.find("\"seq\": "); p != std::string::npos; p = text.find("\"seq\": ", p + 1))
      ++n;
    EXPECT_EQ(n, es.size());
    EXPECT_NE(text.find("\"seq\": " + std::to_string(c.Dropped) + ",\n      \"trackId\": \"t" +
                        std::to_string(c.Dropped) + "\""),
              std::string::npos);
    if (c.Dropped > 0) {
      // The newest dropped play's track id must be gone from the file.
      EXPECT_EQ(text.find("\"trackId\": \"t" + std::to_string(c.Dropped - 1) + "\""),
                std::string::npos);
    }
    EXPECT_TRUE(text.ends_with("\"trackId\": \"new\",\n      \"playedAt\": \"" +
                               es.back().PlayedAt.FormatNano() + "\"\n    }\n  ]\n}"));
    if (c.Dropped == 0) {
      EXPECT_TRUE(cap.Lines().empty());
    } else {
      EXPECT_EQ(cap.Lines(),
                std::vector<std::string>{"plays: queue full, dropping " +
                                         std::to_string(c.Dropped) + " oldest play(s)"});
    }
  }
}

TEST(Queue, SetErrorLogsAndNotifiesOncePerNewMessage) {
  TempDir dir;
  Recorder rec;
  auto q = MustOpen(dir / "plays-queue.json", rec.Callback());
  log::Capture cap;
  // The second identical message is neither logged nor announced again.
  QueueTestPeer::setError(*q, "dial tcp: connection refused");
  QueueTestPeer::setError(*q, "dial tcp: connection refused");
  EXPECT_EQ(cap.Lines(), std::vector<std::string>{
                             "plays: send failed, will retry: dial tcp: connection refused"});
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(rec.Seen()[0].LastError, "dial tcp: connection refused");

  // Clearing the error announces the change but writes no log line, and a second clear announces
  // nothing.
  QueueTestPeer::setError(*q, "");
  EXPECT_EQ(cap.Lines().size(), 1u) << "clearing is not logged";
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_EQ(rec.Seen()[1].LastError, "");
  QueueTestPeer::setError(*q, "");
  EXPECT_EQ(rec.Count(), 2u);
  EXPECT_TRUE(FileNames(dir.Path()).empty()) << "the error lives in memory only";
}

TEST(Queue, RemoveOfAGoneNumberStillStampsRewritesAndNotifies) {
  TempDir dir;
  auto path = dir / "plays-queue.json";
  Recorder rec;
  auto q = MustOpen(path, rec.Callback());
  ASSERT_TRUE(q->Add("a"));
  ASSERT_TRUE(q->Add("b"));
  // The same track id added twice stays as two separate plays with their own seqs.
  ASSERT_TRUE(q->Add("a"));
  fs::remove(path);
  auto before = core::Time::Now();
  // Seq 77 is not queued, yet the call still sets LastSent, recreates the deleted file from memory
  // and notifies, which makes the fourth callback after three Adds.
  QueueTestPeer::remove(*q, 77);
  EXPECT_EQ(TrackIDs(MustRead(path).Entries), (std::vector<std::string>{"a", "b", "a"}));
  ASSERT_EQ(rec.Count(), 4u);
  EXPECT_FALSE(rec.Seen().back().LastSent < before);
  EXPECT_EQ(rec.Seen().back().Pending, 3);

  // Removing seq 1 leaves 0 and 2; numbers are never reused or shifted.
  QueueTestPeer::remove(*q, 1);
  EXPECT_EQ(Seqs(MustRead(path).Entries), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(rec.Seen().back().Pending, 2);
}

TEST(Queue, CallbackRunsWithoutTheLockAndSeesEachChange) {
  TempDir dir;
  std::unique_ptr<Queue> q;
  std::vector<Status> seen;
  // Reading the status inside the callback would deadlock if the lock were held.
  q = MustOpen(dir / "plays-queue.json", [&](const Status& s) {
    EXPECT_EQ(q->Status().Pending, s.Pending);
    seen.push_back(s);
  });
  ASSERT_TRUE(q->Add("a"));
  ASSERT_TRUE(q->Add("b"));
  QueueTestPeer::remove(*q, 0);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Pending, 1);
  EXPECT_EQ(seen[1].Pending, 2);
  EXPECT_EQ(seen[2].Pending, 1);
  // LastSent stays zero through the Adds and is set only by the removal.
  EXPECT_TRUE(seen[1].LastSent.IsZero());
  EXPECT_FALSE(seen[2].LastSent.IsZero());
}

TEST(Queue, StatusJSONKeys) {
  Status s{3, "boom <x>", core::Time::FromUnix(1700000000, 500)};
  EXPECT_EQ(
      json::EncodeCompact(s).value(),
      R"({"pending":3,"lastError":"boom \u003cx\u003e","lastSent":"2023-11-14T22:13:20.0000005Z"})");
  EXPECT_EQ(json::EncodeCompact(Status{}).value(),
            R"({"pending":0,"lastError":"","lastSent":"0001-01-01T00:00:00Z"})");
}

TEST(Queue, ConcurrentAddsKeepEveryPlayWithUniqueNumbers) {
  TempDir dir;
  auto path = dir / "plays-queue.json";
  auto q = MustOpen(path);
  constexpr int kThreads = 4, kEach = 25;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          EXPECT_TRUE(q->Add("t" + std::to_string(t) + "i" + std::to_string(i)));
      });
  }
  auto es = MustRead(path).Entries;
  ASSERT_EQ(es.size(), static_cast<size_t>(kThreads * kEach));
  // 4 threads of 25 Adds give seqs 0 to 99 in file order, so numbers are handed out in the same
  // order entries are appended.
  for (size_t i = 0; i < es.size(); ++i)
    EXPECT_EQ(es[i].Seq, i) << "file order is the order of Add";
  // The file and the in-memory list must agree entry for entry.
  EXPECT_EQ(es, QueueTestPeer::entries(*q));
}

}  // namespace
}  // namespace onyx::plays

namespace onyx::plays {
namespace {

using namespace testing;

// The file is written from kept per-entry texts; it must be exactly the document the
// JSON rules give for the whole list, after every kind of change. Identifiers no request
// could carry never get in: the one in the file is dropped at load, the ones added are
// refused.
TEST(Queue, FileIsExactlyTheEncodedDocument) {
  TempDir dir;
  auto path = dir / "plays-queue.json";
  // The file has no version key, an instant with a -01:00 offset, and a second id holding a
  // newline and quotes.
  WriteFile(
      path,
      R"({"entries":[{"seq":7,"trackId":"old1","playedAt":"2020-02-29T23:59:59.999999999-01:00"},)"
      R"({"seq":8,"trackId":"old\n\"one\"","playedAt":"2020-03-01T00:00:00Z"}]})");
  auto q = Queue::Open(path, std::make_shared<FakeReporter>(), nullptr);
  ASSERT_TRUE(q);
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    // The expected text is the full indented encoding of the in-memory list with version 1; any
    // formatting drift in the kept per-entry texts fails this.
    FileFormat f{1, QueueTestPeer::entries(**q)};
    EXPECT_EQ(ReadFile(path), json::Encode(f).value());
  };
  // These ids are accepted, including a lone "0" and one of 64 characters.
  for (std::string id : {std::string("plain1"), std::string("0"), std::string(64, 'z')}) {
    ASSERT_TRUE((*q)->Add(id));
    check("after add");
  }
  for (std::string id :
       {std::string("<b>&amp;</b>"), std::string("tab\there"), std::string("\u00e4"),
        std::string("bad\xff\xfeutf8"), std::string(""), std::string("nul\0byte", 8),
        std::string("back\\slash/"), std::string(65, 'z')}) {
    // A refused Add must leave the file exactly as the last accepted change left it.
    EXPECT_FALSE((*q)->Add(id));
    check("after a refused add");
  }
  EXPECT_EQ(TrackIDs(QueueTestPeer::entries(**q)),
            (std::vector<std::string>{"old1", "plain1", "0", std::string(64, 'z')}));
  QueueTestPeer::remove(**q, 7);
  check("after removing the first");
  QueueTestPeer::remove(**q, 9);
  check("after removing one in the middle");
  // Iterates over a copy of the list, so each removal does not disturb the loop.
  for (auto e : QueueTestPeer::entries(**q)) QueueTestPeer::remove(**q, e.Seq);
  check("after removing all");
}

}  // namespace
}  // namespace onyx::plays
