// Layout and queries of the media cache, on real folders.
#include "cache/cache.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>
#include <functional>

#include "core/log.hpp"
#include "tests/support/env.hpp"
#include "tests/support/temp_dir.hpp"

using namespace onyx;
namespace fs = std::filesystem;

namespace {

// What the system says of a folder that is not there.
const std::string kNoFolder = support::SystemText(ENOENT, 3 /* ERROR_PATH_NOT_FOUND */);

void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class Queries : public ::testing::Test {
 protected:
  std::unique_ptr<cache::Cache> open() {
    auto c = cache::Cache::New(core::Context::Background(), tmp.Path() / "root", nullptr);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  fs::path audio() const { return tmp.Path() / "root" / "audio"; }
  fs::path cover() const { return tmp.Path() / "root" / "cover"; }

  support::TempDir tmp;
};

}  // namespace

TEST_F(Queries, NewCreatesBothKindFoldersWithParents) {
  auto root = tmp.Path() / "a" / "b" / "OnyxPlayer";
  auto c = cache::Cache::New(core::Context::Background(), root, nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->Dir(), root);
  for (const char* kind : {"audio", "cover"}) {
    EXPECT_TRUE(fs::is_directory(root / kind)) << kind;
    if (!support::kWindows) {  // Windows folders have no mode bits
      EXPECT_EQ(fs::status(root / kind).permissions() & fs::perms::all,
                fs::perms(0755 & ~support::UMask()))
          << kind;
    }
  }
  // An existing cache opens again.
  EXPECT_TRUE(cache::Cache::New(core::Context::Background(), root, nullptr).has_value());
}

TEST_F(Queries, NewFailsWhenAKindFolderCannotBeCreated) {
  auto root = tmp.Path() / "root";
  writeFile(root, "a file where the cache root should be");
  auto c = cache::Cache::New(core::Context::Background(), root, nullptr);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "create cache dir: mkdir " + root.string() + ": Not a directory");

  // The cover folder alone blocked: audio is made, then the error.
  auto root2 = tmp.Path() / "root2";
  writeFile(root2 / "cover", "x");
  auto c2 = cache::Cache::New(core::Context::Background(), root2, nullptr);
  ASSERT_FALSE(c2.has_value());
  EXPECT_EQ(c2.error().Message(),
            "create cache dir: mkdir " + (root2 / "cover").string() + ": Not a directory");
  EXPECT_TRUE(fs::is_directory(root2 / "audio"));
}

TEST_F(Queries, NewRemovesStaleTemporaryFilesAndLogsTheOnesItCannot) {
  writeFile(audio() / ".abc.99.tmp", "half a song");
  writeFile(cover() / ".abc.99.tmp", "half a cover");
  writeFile(audio() / ".x.tmp", "");
  writeFile(audio() / "abc.mp3", "song");
  writeFile(audio() / "abc.tmp", "not ours to judge: no leading dot");
  writeFile(audio() / ".hidden", "no .tmp ending");
  writeFile(audio() / ".tmp", "too short for the pattern");
  // A non-empty folder under a temporary name cannot be deleted: logged, left alone.
  writeFile(cover() / ".stuck.1.tmp" / "inside", "x");
  log::Capture cap;
  auto c = open();
  EXPECT_EQ(support::FileNames(audio()),
            (std::set<std::string>{".hidden", ".tmp", "abc.mp3", "abc.tmp"}));
  EXPECT_EQ(support::FileNames(cover()), (std::set<std::string>{".stuck.1.tmp"}));
  auto stuck = (cover() / ".stuck.1.tmp").string();
  // (Windows refuses it as a file once the folder would not go.)
  EXPECT_EQ(cap.Count("cache: remove stale temp " + stuck + ": remove " + stuck + ": " +
                      support::SystemText(ENOTEMPTY, 5 /* ERROR_ACCESS_DENIED */)),
            1u)
      << ::testing::PrintToString(cap.Lines());
  EXPECT_EQ(cap.Lines().size(), 1u);
}

TEST_F(Queries, LookupRejectsInvalidIdsWithoutTouchingTheDisk) {
  auto c = open();
  // Files that would match if the id were used as given.
  writeFile(audio() / "ABC.mp3", "x");
  writeFile(audio() / "a.b.mp3", "x");
  writeFile(audio() / "..mp3", "x");
  writeFile(audio() / ".mp3", "x");
  std::string long65(65, 'a');
  writeFile(audio() / (long65 + ".mp3"), "x");
  for (std::string id :
       {"", "ABC", "a.b", "a/b", "..", ".", "../audio/abc", "abc\n", long65.c_str()}) {
    EXPECT_FALSE(c->Lookup("audio", id).has_value()) << core::Quote(id);
  }
  std::string long64(64, 'a');
  writeFile(audio() / (long64 + ".mp3"), "x");
  EXPECT_TRUE(c->Lookup("audio", long64).has_value());
}

TEST_F(Queries, LookupTakesTheFirstNameInByteOrderAndSkipsDownloads) {
  auto c = open();
  writeFile(audio() / "abc.mp3", "mp3");
  writeFile(audio() / "abc.m4a", "m4a");
  writeFile(audio() / "abcd.mp3", "other track");
  writeFile(audio() / ".abc.123456.tmp", "in progress");
  writeFile(audio() / "xyz.bin", "bytes");
  writeFile(audio() / "dl.tmp", "named like a download");
  writeFile(audio() / "up.MP3", "case matters");
  writeFile(cover() / "abc.jpg", "jpeg");

  struct Case {
    std::string kind, id;
    std::optional<cache::Entry> want;
  };
  std::vector<Case> cases = {
      {"audio", "abc", cache::Entry{audio() / "abc.m4a", "audio/mp4"}},
      {"audio", "abcd", cache::Entry{audio() / "abcd.mp3", "audio/mpeg"}},
      {"audio", "ab", std::nullopt},
      {"audio", "xyz", cache::Entry{audio() / "xyz.bin", "application/octet-stream"}},
      {"audio", "up", cache::Entry{audio() / "up.MP3", "application/octet-stream"}},
      {"audio", "dl", std::nullopt},
      {"audio", "nothing", std::nullopt},
      {"cover", "abc", cache::Entry{cover() / "abc.jpg", "image/jpeg"}},
      {"cover", "abcd", std::nullopt},
      {"lyrics", "abc", std::nullopt},
      {"../root/audio", "abc", std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(c->Lookup(tc.kind, tc.id), tc.want) << tc.kind << " " << tc.id;
  }

  // A download in progress alone is not a cached file.
  writeFile(audio() / ".new.7.tmp", "x");
  EXPECT_FALSE(c->Lookup("audio", "new").has_value());

  // A folder that cannot be read holds nothing.
  fs::remove_all(audio());
  EXPECT_FALSE(c->Lookup("audio", "abc").has_value());
}

TEST_F(Queries, CachedIDsKeepsValidStemsOnly) {
  auto c = open();
  writeFile(audio() / "abc.mp3", "x");
  writeFile(audio() / "abc.m4a", "x");
  writeFile(audio() / "abc.x.mp3", "stem holds a dot");
  writeFile(audio() / "ABC.mp3", "capitals");
  writeFile(audio() / ".abc.123456.tmp", "download");
  writeFile(audio() / "ghi.mp3.tmp", "a temporary file without the leading dot");
  writeFile(audio() / "jkl.tmp", "the same, its stem a valid id");
  writeFile(audio() / "plain", "no extension");
  writeFile(audio() / "folder1" / "f.mp3", "folders are passed over");
  writeFile(audio() / "def.bin", "x");
  writeFile(cover() / "zzz.png", "x");
  EXPECT_EQ(c->CachedIDs("audio"), (cache::IDSet{"abc", "def", "plain"}));
  EXPECT_EQ(c->CachedIDs("cover"), (cache::IDSet{"zzz"}));
  EXPECT_TRUE(c->CachedIDs("lyrics").empty());

  fs::remove_all(cover());
  log::Capture cap;
  EXPECT_TRUE(c->CachedIDs("cover").empty());
  EXPECT_EQ(cap.Count("cache: list cover: open " + cover().string() + ": " + kNoFolder), 1u)
      << ::testing::PrintToString(cap.Lines());
}

TEST(FileNames, DeviceNamesOfWindowsAreEscapedEverythingElseKeepsItsName) {
  struct Case {
    const char* id;
    const char* stem;
  };
  const Case cases[] = {
      {"con", "con_"},    {"prn", "prn_"},   {"aux", "aux_"},    {"nul", "nul_"},
      {"com0", "com0_"},  {"com1", "com1_"}, {"com9", "com9_"},  {"lpt0", "lpt0_"},
      {"lpt1", "lpt1_"},  {"lpt9", "lpt9_"}, {"abc", "abc"},     {"co", "co"},
      {"cons", "cons"},   {"acon", "acon"},  {"nul0", "nul0"},   {"com", "com"},
      {"com10", "com10"}, {"lpt", "lpt"},    {"lpt99", "lpt99"}, {"conin", "conin"},
      {"clock", "clock"}, {"0", "0"},
  };
  for (const auto& c : cases) {
    const std::string stem = c.stem;
    EXPECT_EQ(cache::FileStem(c.id), stem) << c.id;
    EXPECT_EQ(cache::IDOfStem(stem), std::optional<std::string>(c.id)) << stem;
  }
  // Stems that name no id: a device name without its escape (only Linux can hold such a
  // file), an escape where none is needed, and what is no id at all.
  for (const char* stem : {"con", "nul", "com1", "lpt9", "abc_", "con__", "_con", "com10_", "_", "",
                           "CON_", "Con_", "ab.c", "ab-c"}) {
    EXPECT_EQ(cache::IDOfStem(stem), std::nullopt) << stem;
  }
}

TEST_F(Queries, DeviceNamesAreFoundUnderTheirEscapedFileNames) {
  auto c = open();
  writeFile(audio() / "con_.mp3", "console");
  writeFile(audio() / "lpt1_.ogg", "printer");
  writeFile(audio() / "abc_.mp3", "an escape nothing needs");
  writeFile(cover() / "aux_.png", "cover");
  if (!support::kWindows) {  // Windows cannot hold these names at all
    writeFile(audio() / "nul.mp3", "a device name without its escape");
    writeFile(audio() / "con.mp3", "a device name without its escape");
  }
  EXPECT_EQ(c->CachedIDs("audio"), (cache::IDSet{"con", "lpt1"}));
  EXPECT_EQ(c->CachedIDs("cover"), (cache::IDSet{"aux"}));
  auto e = c->Lookup("audio", "con");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (cache::Entry{audio() / "con_.mp3", "audio/mpeg"}));
  EXPECT_EQ(c->Lookup("audio", "lpt1"), (cache::Entry{audio() / "lpt1_.ogg", "audio/ogg"}));
  EXPECT_EQ(c->Lookup("cover", "aux"), (cache::Entry{cover() / "aux_.png", "image/png"}));
  EXPECT_FALSE(c->Lookup("audio", "nul").has_value());
  EXPECT_FALSE(c->Lookup("audio", "abc").has_value());
  EXPECT_EQ(c->Stats().Tracks, 2);

  EXPECT_EQ(c->Prune(cache::IDSet{"con"}), 2);  // lpt1's audio and aux's cover
  EXPECT_TRUE(fs::exists(audio() / "con_.mp3"));
  EXPECT_FALSE(fs::exists(audio() / "lpt1_.ogg"));
  EXPECT_FALSE(fs::exists(cover() / "aux_.png"));
}

TEST_F(Queries, OnlyRegularFilesAreCachedTracks) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps no FIFOs, sockets or devices in folders";
#else
  auto c = open();
  writeFile(audio() / "plain.mp3", "x");
  writeFile(audio() / "target.bin", "x");
  fs::create_symlink(audio() / "target.bin", audio() / "linked.mp3");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
      {"dangling", [](const fs::path& p) { fs::create_symlink("/nonexistent/x", p); }},
      {"linkeddir", [&](const fs::path& p) { fs::create_directory_symlink(cover(), p); }},
  };
  for (const auto& tc : cases) tc.make(audio() / (tc.name + ".mp3"));
  EXPECT_EQ(c->CachedIDs("audio"), (cache::IDSet{"linked", "plain", "target"}));
  EXPECT_EQ(c->Stats().Tracks, 3);
#endif
}

TEST_F(Queries, StatsCountsAudioTracksAndEveryByte) {
  auto c = open();
  EXPECT_EQ(c->Stats(), (cache::Usage{0, 0}));
  writeFile(audio() / "a1.mp3", std::string(100, 'x'));
  writeFile(audio() / "a2.wav", std::string(200, 'x'));
  writeFile(audio() / "a3.bin", std::string(300, 'x'));
  writeFile(cover() / "a1.png", std::string(40, 'x'));
  writeFile(cover() / "a2.jpg", std::string(50, 'x'));
  EXPECT_EQ(c->Stats(), (cache::Usage{3, 690}));
  // Downloads in progress and anything else below the root add bytes, not tracks.
  writeFile(audio() / ".a4.123.tmp", std::string(7, 'x'));
  writeFile(tmp.Path() / "root" / "stray" / "deeper" / "file", std::string(3, 'x'));
  EXPECT_EQ(c->Stats(), (cache::Usage{3, 700}));
  // A link is its own size, not its target's.
  if (support::kWindows)
    GTEST_SKIP() << "symbolic links need a privilege on Windows that a user normally lacks";
  fs::create_symlink("/etc/passwd", tmp.Path() / "root" / "link");
  EXPECT_EQ(c->Stats(),
            (cache::Usage{3, 700 + static_cast<std::int64_t>(std::string("/etc/passwd").size())}));
}

TEST_F(Queries, PruneDeletesOneFilePerKindAndIdNotKept) {
  auto c = open();
  writeFile(audio() / "keep.mp3", "x");
  writeFile(audio() / "gone.m4a", "x");
  writeFile(audio() / "gone.mp3", "second file of one id");
  writeFile(audio() / ".gone.5.tmp", "download");
  writeFile(cover() / "gone.png", "x");
  writeFile(cover() / "keep.png", "x");

  EXPECT_EQ(c->Prune(cache::IDSet{"keep", "gone"}), 0);
  EXPECT_EQ(support::FileNames(audio()).size(), 4u);

  EXPECT_EQ(c->Prune(cache::IDSet{"keep"}), 2);
  EXPECT_EQ(support::FileNames(audio()),
            (std::set<std::string>{".gone.5.tmp", "gone.mp3", "keep.mp3"}));
  EXPECT_EQ(support::FileNames(cover()), (std::set<std::string>{"keep.png"}));

  EXPECT_EQ(c->Prune({}), 3);
  EXPECT_EQ(support::FileNames(audio()), (std::set<std::string>{".gone.5.tmp"}));
  EXPECT_TRUE(support::FileNames(cover()).empty());
}

TEST_F(Queries, PruneLogsAFileItCannotDeleteAndDoesNotCountIt) {
  auto c = open();
  writeFile(audio() / "bad.mp3" / "inside", "Lookup names a folder here");
  writeFile(audio() / "bad.ogg", "x");
  writeFile(audio() / "ok.mp3", "x");
  log::Capture cap;
  EXPECT_EQ(c->Prune({}), 1);
  auto p = (audio() / "bad.mp3").string();
  EXPECT_EQ(cap.Count("cache: prune " + p + ": remove " + p + ": " +
                      support::SystemText(EISDIR, 5 /* ERROR_ACCESS_DENIED */)),
            1u)
      << ::testing::PrintToString(cap.Lines());
  EXPECT_TRUE(fs::exists(audio() / "bad.ogg"));
}

TEST_F(Queries, ClearEmptiesBothFoldersButKeepsDownloadsAndFolders) {
  auto c = open();
  writeFile(audio() / "a.mp3", "x");
  writeFile(audio() / "b.bin", "x");
  writeFile(audio() / ".c.77.tmp", "download");
  writeFile(audio() / "sub" / "d.mp3", "inside a folder");
  writeFile(cover() / "a.png", "x");
  ASSERT_TRUE(c->Clear().has_value());
  EXPECT_EQ(support::FileNames(audio()), (std::set<std::string>{".c.77.tmp", "sub"}));
  EXPECT_TRUE(support::FileNames(cover()).empty());
  EXPECT_TRUE(fs::exists(audio() / "sub" / "d.mp3"));
  EXPECT_TRUE(c->Clear().has_value());
}

TEST_F(Queries, ClearGoesOnPastAMissingFolderAndNamesIt) {
  auto c = open();
  writeFile(audio() / "a.mp3", "x");
  writeFile(audio() / "b.mp3", "x");
  fs::remove_all(cover());
  auto r = c->Clear();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + cover().string() + ": " + kNoFolder);
  EXPECT_TRUE(support::FileNames(audio()).empty());

  // Every failure is reported, one per line, in the order met.
  fs::remove_all(audio());
  r = c->Clear();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + audio().string() + ": " + kNoFolder + "\nopen " +
                                     cover().string() + ": " + kNoFolder);
}

TEST(ContentTypes, MediaTypeOfHeader) {
  struct Case {
    std::optional<std::string> header;
    std::string want;
  };
  std::vector<Case> cases = {
      {"audio/mpeg", "audio/mpeg"},
      {"audio/mpeg; charset=utf-8", "audio/mpeg"},
      {"Audio/MPEG", "audio/mpeg"},
      {"  audio/mpeg\t ;x=\"a;b\"", "audio/mpeg"},
      {"audio", "audio"},
      {"x-custom/x.y+z", "x-custom/x.y+z"},
      {std::nullopt, ""},
      {"", ""},
      {";charset=utf-8", ""},
      {"audio/", ""},
      {"/mpeg", ""},
      {"audio/mp eg", ""},
      {"audio/mpeg/x", ""},
      {"audio//mpeg", ""},
      {"audio/\"mpeg\"", ""},
      {"audio/mp@g", ""},
      {"audio/mp\x01g", ""},
      {"audio/mp\x7fg", ""},
      {"audio/mp\xc3\xa9g", ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(cache::MediaTypeOf(tc.header), tc.want)
        << (tc.header ? core::Quote(*tc.header) : "(none)");
  }
}

TEST(ContentTypes, TablesMatchEachOther) {
  EXPECT_EQ(cache::extensionByType().size(), 15u);
  EXPECT_EQ(cache::typeByExtension().size(), 10u);
  // Every stored extension is handed out with a type of its own, never as octet-stream.
  for (const auto& [type, ext] : cache::extensionByType()) {
    EXPECT_NE(cache::ContentTypeForExtension(ext), "application/octet-stream") << type;
    EXPECT_EQ(cache::extensionByType().at(cache::ContentTypeForExtension(ext)), ext) << type;
  }
  EXPECT_EQ(cache::extensionByType().at("audio/x-wav"), ".wav");
  EXPECT_EQ(cache::extensionByType().at("image/jpeg"), ".jpg");
  EXPECT_EQ(cache::ContentTypeForExtension(".bin"), "application/octet-stream");
  EXPECT_EQ(cache::ContentTypeForExtension(".MP3"), "application/octet-stream");
  EXPECT_EQ(cache::ContentTypeForExtension(""), "application/octet-stream");
  EXPECT_EQ(cache::ContentTypeForExtension(".flac"), "audio/flac");
}
