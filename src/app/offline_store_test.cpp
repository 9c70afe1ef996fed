/*
 * Exercises OfflineStore against a real cache in a temporary directory. The fixture writes audio
 * files straight into the cache folders and opens stores that share the record file. Each store
 * records every onRemoved id in removed_. The cases cover limit eviction order, hand-saved
 * protection, removal of every audio file, lenient reads of bad records, reading the record back,
 * and clearing.
 */
#include "app/offline_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/log.hpp"
#include "tests/support/temp_dir.hpp"

using namespace onyx;
namespace fs = std::filesystem;

namespace {

class OfflineStoreTest : public ::testing::Test {
 protected:
  OfflineStoreTest() {
    auto c = cache::Cache::New(core::Context::Background(), root_, nullptr);
    EXPECT_TRUE(c.has_value());
    cache_ = std::shared_ptr<cache::Cache>(std::move(*c));
  }
  fs::path file() const { return root_ / "saved-tracks.json"; }
  // An audio file of size bytes for id.
  void save(const std::string& id, size_t size, const std::string& ext = ".mp3") const {
    // The cache finds the track by this file name, which is what saved() checks through Lookup.
    std::ofstream(root_ / "audio" / (id + ext), std::ios::binary) << std::string(size, 'x');
  }
  void cover(const std::string& id) const {
    std::ofstream(root_ / "cover" / (id + ".jpg"), std::ios::binary) << "img";
  }
  bool saved(const std::string& id) const { return cache_->Lookup("audio", id).has_value(); }
  // Every store opened shares cache_ and file(), so a second open reads what an earlier one wrote.
  std::unique_ptr<app::OfflineStore> open() {
    return std::make_unique<app::OfflineStore>(
        cache_, file(), [this](const std::string& id) { removed_.push_back(id); });
  }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  support::TempDir tmp_;
  fs::path root_ = tmp_.Path() / "cache";
  std::shared_ptr<cache::Cache> cache_;
  std::vector<std::string> removed_;
};

TEST_F(OfflineStoreTest, LimitRemovesOnlyAutomaticallySavedLeastRecentlyPlayedFirst) {
  auto store = open();
  save("hand1", 400);
  store->SavedByHand("hand1");
  for (const char* id : {"a1", "a2", "a3"}) {
    save(id, 100);
    store->SavedAutomatically(id);
  }
  // Saves stamped a1, a2, a3 in order; this play moves a1 last, giving the eviction order a2, a3,
  // a1.
  store->Played("a1");  // a1 is now the most recently played; a2 the least
  EXPECT_TRUE(removed_.empty()) << "no limit yet";
  // Automatic total 300 exceeds 250; removing a2 leaves 200, and hand1's 400 bytes are never
  // counted.
  ASSERT_TRUE(store->SetLimit(250));
  EXPECT_EQ(removed_, std::vector<std::string>{"a2"});
  EXPECT_FALSE(saved("a2"));
  EXPECT_TRUE(saved("hand1")) << "a track saved by hand never goes, however large";
  EXPECT_TRUE(saved("a1"));
  EXPECT_TRUE(saved("a3"));
  // From 200 bytes, a3 then a1 go to get under 1 byte.
  ASSERT_TRUE(store->SetLimit(1));
  EXPECT_EQ(removed_, (std::vector<std::string>{"a2", "a3", "a1"}));
  EXPECT_TRUE(saved("hand1"));
  // A new automatic save over the limit goes at once; the limit is kept in the record.
  save("a4", 100);
  store->SavedAutomatically("a4");
  // The save itself triggers Enforce, and 100 bytes exceed the limit of 1.
  EXPECT_FALSE(saved("a4"));
  auto again = open();
  EXPECT_EQ(again->Limit(), 1);
  ASSERT_TRUE(again->SetLimit(0));
  save("a5", 100);
  again->SavedAutomatically("a5");
  EXPECT_TRUE(saved("a5")) << "0 is no limit";
  // A negative limit is refused and leaves the stored limit unchanged.
  EXPECT_FALSE(again->SetLimit(-1));
  EXPECT_EQ(again->Limit(), 0);
}

TEST_F(OfflineStoreTest, SavingByHandAfterwardsProtectsAnAutomaticSave) {
  auto store = open();
  save("a1", 100);
  store->SavedAutomatically("a1");
  // Clearing Auto takes a1 out of Enforce's candidates.
  store->SavedByHand("a1");
  ASSERT_TRUE(store->SetLimit(1));
  EXPECT_TRUE(saved("a1"));
}

TEST_F(OfflineStoreTest, RemoveDeletesEveryAudioFileOfTheTrackButNotItsCover) {
  auto store = open();
  save("t1", 10, ".mp3");
  // Two audio files of one id: removal needs two passes.
  save("t1", 10, ".m4a");
  save("t2", 10);
  cover("t1");
  ASSERT_TRUE(store->Remove("t1"));
  EXPECT_FALSE(saved("t1"));
  EXPECT_TRUE(saved("t2"));
  EXPECT_TRUE(cache_->Lookup("cover", "t1").has_value());
  EXPECT_TRUE(store->Remove("never")) << "a track that is not saved is fine";
  for (const std::string& bad :
       std::vector<std::string>{"", "ABC", "../audio/t2", std::string(65, 'a')}) {
    SCOPED_TRACE(bad);
    auto st = store->Remove(bad);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("invalid track id \"")) << st.error().Message();
  }
  EXPECT_TRUE(saved("t2"));
}

TEST_F(OfflineStoreTest, MissingOrBrokenRecordCountsEverySavedFileAsSavedByHand) {
  struct Case {
    std::string name;
    std::optional<std::string> text;
    bool logged;
  } cases[] = {
      {"missing", std::nullopt, false},
      {"not JSON", "{tracks: ", true},
      {"empty", "", true},
      {"wrong kind of member", R"({"limitBytes": 50, "tracks": [{"id": "a1", "auto": "yes"}]})",
       true},
      {"not an object", "[1, 2]", true},
      {"a folder in its place", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file());
    save("a1", 100);
    save("a2", 100);
    if (c.text) std::ofstream(file(), std::ios::binary) << *c.text;
    // A folder at the record's path makes the read fail; writing there would fail too, so that
    // case stops after the checks.
    if (c.name == "a folder in its place") fs::create_directories(file());
    log::Capture cap;
    removed_.clear();
    auto store = open();
    EXPECT_EQ(cap.Lines().size(), c.logged ? 1u : 0u);
    EXPECT_EQ(store->Limit(), 0);
    if (c.name == "a folder in its place") continue;  // nothing can be written there
    // No entries were read, so neither file is automatic and nothing goes.
    ASSERT_TRUE(store->SetLimit(1));
    EXPECT_TRUE(removed_.empty());
    EXPECT_TRUE(saved("a1"));
    EXPECT_TRUE(saved("a2"));
    ASSERT_TRUE(store->SetLimit(0));
  }
  fs::remove_all(file());
}

TEST_F(OfflineStoreTest, RecordIsReadBackAndKeepsOnlyTracksStillSaved) {
  {
    auto store = open();
    save("a1", 100);
    save("a2", 100);
    store->SavedAutomatically("a1");
    store->SavedAutomatically("a2");
    ASSERT_TRUE(store->SetLimit(1000));
  }
  // Deleting a2's file behind the store's back makes the next write leave a2 out.
  fs::remove(root_ / "audio" / "a2.mp3");  // gone by other means (emptied, pruned)
  auto store = open();
  ASSERT_TRUE(store->SetLimit(1000));
  const std::string text = read();
  EXPECT_NE(text.find("\"a1\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"a2\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"limitBytes\": 1000"), std::string::npos) << text;
  ASSERT_TRUE(store->SetLimit(1));
  // a1 came back from the file with Auto true, so it is evictable.
  EXPECT_EQ(removed_, std::vector<std::string>{"a1"}) << "read back as saved automatically";
}

TEST_F(OfflineStoreTest, ClearedForgetsEveryEntryButKeepsTheLimit) {
  auto store = open();
  save("a1", 100);
  store->SavedAutomatically("a1");
  ASSERT_TRUE(store->SetLimit(500));
  // a1's file remains without an entry, so it counts as saved by hand and the limit of 1 keeps it.
  store->Cleared();
  EXPECT_EQ(store->Limit(), 500);
  // The same track saved again by hand (all at once) is no longer an automatic one.
  ASSERT_TRUE(store->SetLimit(1));
  EXPECT_TRUE(saved("a1"));
}

}  // namespace
