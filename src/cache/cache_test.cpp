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

// Creates the parent folders first, so a test can place a file at any depth or give a folder a
// file's name; binary mode keeps the data as given.
void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Queries never use the client, so Open passes nullptr; each test gets its own temporary root.
class Queries : public ::testing::Test {
 protected:
  std::unique_ptr<cache::Cache> Open() {
    auto c = cache::Cache::New(core::Context::Background(), tmp_.Path() / "root", nullptr);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    // On failure the error has already been recorded above, and the test receives nullptr.
    return c ? std::move(*c) : nullptr;
  }
  fs::path Audio() const { return tmp_.Path() / "root" / "audio"; }
  fs::path Cover() const { return tmp_.Path() / "root" / "cover"; }

  support::TempDir tmp_;
};

}  // namespace

TEST_F(Queries, NewCreatesBothKindFoldersWithParents) {
  // Three folders deep, so the test proves the missing parents are created as well.
  auto root = tmp_.Path() / "a" / "b" / "OnyxPlayer";
  auto c = cache::Cache::New(core::Context::Background(), root, nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->Dir(), root);
  for (const char* kind : {"audio", "cover"}) {
    EXPECT_TRUE(fs::is_directory(root / kind)) << kind;
    if (!support::kWindows) {  // Windows folders have no mode bits
      // The expected mode is 0755 less the process umask, which mkdir applies.
      EXPECT_EQ(fs::status(root / kind).permissions() & fs::perms::all,
                fs::perms(0755 & ~support::UMask()))
          << kind;
    }
  }
  // An existing cache opens again.
  EXPECT_TRUE(cache::Cache::New(core::Context::Background(), root, nullptr).has_value());
}

TEST_F(Queries, NewFailsWhenAKindFolderCannotBeCreated) {
  auto root = tmp_.Path() / "root";
  // A plain file at the root path makes creating root/audio fail, and the error names the root.
  WriteFile(root, "a file where the cache root should be");
  auto c = cache::Cache::New(core::Context::Background(), root, nullptr);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "create cache dir: mkdir " + root.string() + ": Not a directory");

  // The cover folder alone blocked: audio is made, then the error.
  auto root2 = tmp_.Path() / "root2";
  // With only cover blocked, audio is created first (the kinds are walked in order), and then the
  // call fails on cover.
  WriteFile(root2 / "cover", "x");
  auto c2 = cache::Cache::New(core::Context::Background(), root2, nullptr);
  ASSERT_FALSE(c2.has_value());
  EXPECT_EQ(c2.error().Message(),
            "create cache dir: mkdir " + (root2 / "cover").string() + ": Not a directory");
  EXPECT_TRUE(fs::is_directory(root2 / "audio"));
}

TEST_F(Queries, NewRemovesStaleTemporaryFilesAndLogsTheOnesItCannot) {
  // Stale downloads in both kind folders are removed.
  WriteFile(Audio() / ".abc.99.tmp", "half a song");
  WriteFile(Cover() / ".abc.99.tmp", "half a cover");
  // ".x.tmp" is six characters and matches the pattern, so it is removed even though it is empty.
  WriteFile(Audio() / ".x.tmp", "");
  WriteFile(Audio() / "abc.mp3", "song");
  // No leading dot, so this is not one of the cache's temporary names and it stays.
  WriteFile(Audio() / "abc.tmp", "not ours to judge: no leading dot");
  WriteFile(Audio() / ".hidden", "no .tmp ending");
  // Four characters, below the five the pattern needs, so it is kept.
  WriteFile(Audio() / ".tmp", "too short for the pattern");
  // A non-empty folder under a temporary name cannot be deleted: logged, left alone.
  WriteFile(Cover() / ".stuck.1.tmp" / "inside", "x");
  log::Capture cap;
  auto c = Open();
  EXPECT_EQ(support::FileNames(Audio()),
            (std::set<std::string>{".hidden", ".tmp", "abc.mp3", "abc.tmp"}));
  EXPECT_EQ(support::FileNames(Cover()), (std::set<std::string>{".stuck.1.tmp"}));
  auto stuck = (Cover() / ".stuck.1.tmp").string();
  // (Windows refuses it as a file once the folder would not go.)
  EXPECT_EQ(cap.Count("cache: remove stale temp " + stuck + ": remove " + stuck + ": " +
                      support::SystemText(ENOTEMPTY, 5 /* ERROR_ACCESS_DENIED */)),
            1u)
      << ::testing::PrintToString(cap.Lines());
  // Successful removals log nothing, so exactly one line is expected.
  EXPECT_EQ(cap.Lines().size(), 1u);
}

TEST_F(Queries, LookupRejectsInvalidIdsWithoutTouchingTheDisk) {
  auto c = Open();
  // Files that would match if the id were used as given.
  WriteFile(Audio() / "ABC.mp3", "x");
  // Each file is named as the matching invalid id would produce, so only the id check keeps Lookup
  // from finding it.
  WriteFile(Audio() / "a.b.mp3", "x");
  WriteFile(Audio() / "..mp3", "x");
  WriteFile(Audio() / ".mp3", "x");
  std::string long65(65, 'a');
  WriteFile(Audio() / (long65 + ".mp3"), "x");
  // Covers the empty id, capitals, dots, slashes, path climbing, a control character and 65
  // letters.
  for (std::string id :
       {"", "ABC", "a.b", "a/b", "..", ".", "../audio/abc", "abc\n", long65.c_str()}) {
    EXPECT_FALSE(c->Lookup("audio", id).has_value()) << core::Quote(id);
  }
  // 64 letters is accepted where 65 is refused, which fixes the length limit the test relies on.
  std::string long64(64, 'a');
  WriteFile(Audio() / (long64 + ".mp3"), "x");
  EXPECT_TRUE(c->Lookup("audio", long64).has_value());
}

TEST_F(Queries, LookupTakesTheFirstNameInByteOrderAndSkipsDownloads) {
  auto c = Open();
  // "abc.m4a" sorts before "abc.mp3", so it is the one Lookup returns.
  WriteFile(Audio() / "abc.mp3", "mp3");
  WriteFile(Audio() / "abc.m4a", "m4a");
  WriteFile(Audio() / "abcd.mp3", "other track");
  WriteFile(Audio() / ".abc.123456.tmp", "in progress");
  WriteFile(Audio() / "xyz.bin", "bytes");
  WriteFile(Audio() / "dl.tmp", "named like a download");
  WriteFile(Audio() / "up.MP3", "case matters");
  WriteFile(Cover() / "abc.jpg", "jpeg");

  struct Case {
    std::string Kind, Id;
    std::optional<cache::Entry> Want;
  };
  // "ab" finds nothing because a "." must follow the stem; "dl" finds only "dl.tmp", which is
  // skipped; "up.MP3" is found but typed as octet-stream, because extensions are matched
  // case-sensitively.
  std::vector<Case> cases = {
      {"audio", "abc", cache::Entry{Audio() / "abc.m4a", "audio/mp4"}},
      {"audio", "abcd", cache::Entry{Audio() / "abcd.mp3", "audio/mpeg"}},
      {"audio", "ab", std::nullopt},
      {"audio", "xyz", cache::Entry{Audio() / "xyz.bin", "application/octet-stream"}},
      {"audio", "up", cache::Entry{Audio() / "up.MP3", "application/octet-stream"}},
      {"audio", "dl", std::nullopt},
      {"audio", "nothing", std::nullopt},
      {"cover", "abc", cache::Entry{Cover() / "abc.jpg", "image/jpeg"}},
      {"cover", "abcd", std::nullopt},
      {"lyrics", "abc", std::nullopt},
      {"../root/audio", "abc", std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(c->Lookup(tc.Kind, tc.Id), tc.Want) << tc.Kind << " " << tc.Id;
  }

  // A download in progress alone is not a cached file.
  WriteFile(Audio() / ".new.7.tmp", "x");
  // Only a leading-dot ".tmp" file exists for "new", so nothing is found.
  EXPECT_FALSE(c->Lookup("audio", "new").has_value());

  // A folder that cannot be read holds nothing.
  fs::remove_all(Audio());
  // After the folder is removed, listing fails quietly and Lookup answers nothing.
  EXPECT_FALSE(c->Lookup("audio", "abc").has_value());
}

TEST_F(Queries, CachedIDsKeepsValidStemsOnly) {
  auto c = Open();
  WriteFile(Audio() / "abc.mp3", "x");
  WriteFile(Audio() / "abc.m4a", "x");
  WriteFile(Audio() / "abc.x.mp3", "stem holds a dot");
  WriteFile(Audio() / "ABC.mp3", "capitals");
  WriteFile(Audio() / ".abc.123456.tmp", "download");
  WriteFile(Audio() / "ghi.mp3.tmp", "a temporary file without the leading dot");
  WriteFile(Audio() / "jkl.tmp", "the same, its stem a valid id");
  WriteFile(Audio() / "plain", "no extension");
  WriteFile(Audio() / "folder1" / "f.mp3", "folders are passed over");
  WriteFile(Audio() / "def.bin", "x");
  WriteFile(Cover() / "zzz.png", "x");
  // "plain" has no extension and still counts, and "def.bin" counts despite its unknown extension.
  // The ".tmp" names, the capitals, the dotted stem and the folder are all left out, and "abc"
  // appears once for its two files.
  EXPECT_EQ(c->CachedIDs("audio"), (cache::IDSet{"abc", "def", "plain"}));
  EXPECT_EQ(c->CachedIDs("cover"), (cache::IDSet{"zzz"}));
  EXPECT_TRUE(c->CachedIDs("lyrics").empty());

  fs::remove_all(Cover());
  log::Capture cap;
  EXPECT_TRUE(c->CachedIDs("cover").empty());
  // A folder that cannot be listed logs exactly one line naming the kind.
  EXPECT_EQ(cap.Count("cache: list cover: open " + Cover().string() + ": " + kNoFolder), 1u)
      << ::testing::PrintToString(cap.Lines());
}

TEST(FileNames, DeviceNamesOfWindowsAreEscapedEverythingElseKeepsItsName) {
  struct Case {
    const char* Id;
    const char* Stem;
  };
  // Each pair is checked both ways: FileStem of the id and IDOfStem of the stem. "com10", "lpt99"
  // and "nul0" are ordinary names because only three-letter names and com or lpt plus one digit
  // are reserved.
  const Case cases[] = {
      {"con", "con_"},    {"prn", "prn_"},   {"aux", "aux_"},    {"nul", "nul_"},
      {"com0", "com0_"},  {"com1", "com1_"}, {"com9", "com9_"},  {"lpt0", "lpt0_"},
      {"lpt1", "lpt1_"},  {"lpt9", "lpt9_"}, {"abc", "abc"},     {"co", "co"},
      {"cons", "cons"},   {"acon", "acon"},  {"nul0", "nul0"},   {"com", "com"},
      {"com10", "com10"}, {"lpt", "lpt"},    {"lpt99", "lpt99"}, {"conin", "conin"},
      {"clock", "clock"}, {"0", "0"},
  };
  for (const auto& c : cases) {
    const std::string stem = c.Stem;
    EXPECT_EQ(cache::FileStem(c.Id), stem) << c.Id;
    EXPECT_EQ(cache::IDOfStem(stem), std::optional<std::string>(c.Id)) << stem;
  }
  // Stems that name no id: a device name without its escape (only Linux can hold such a
  // file), an escape where none is needed, and what is no id at all.
  for (const char* stem : {"con", "nul", "com1", "lpt9", "abc_", "con__", "_con", "com10_", "_", "",
                           "CON_", "Con_", "ab.c", "ab-c"}) {
    EXPECT_EQ(cache::IDOfStem(stem), std::nullopt) << stem;
  }
}

TEST_F(Queries, DeviceNamesAreFoundUnderTheirEscapedFileNames) {
  auto c = Open();
  WriteFile(Audio() / "con_.mp3", "console");
  WriteFile(Audio() / "lpt1_.ogg", "printer");
  WriteFile(Audio() / "abc_.mp3", "an escape nothing needs");
  WriteFile(Cover() / "aux_.png", "cover");
  // IDOfStem refuses unescaped device names, so these files add no ids and Lookup never reaches
  // them.
  if (!support::kWindows) {  // Windows cannot hold these names at all
    WriteFile(Audio() / "nul.mp3", "a device name without its escape");
    WriteFile(Audio() / "con.mp3", "a device name without its escape");
  }
  EXPECT_EQ(c->CachedIDs("audio"), (cache::IDSet{"con", "lpt1"}));
  EXPECT_EQ(c->CachedIDs("cover"), (cache::IDSet{"aux"}));
  auto e = c->Lookup("audio", "con");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (cache::Entry{Audio() / "con_.mp3", "audio/mpeg"}));
  EXPECT_EQ(c->Lookup("audio", "lpt1"), (cache::Entry{Audio() / "lpt1_.ogg", "audio/ogg"}));
  EXPECT_EQ(c->Lookup("cover", "aux"), (cache::Entry{Cover() / "aux_.png", "image/png"}));
  // Lookup searches for "nul_." and ignores "nul.mp3".
  EXPECT_FALSE(c->Lookup("audio", "nul").has_value());
  // The search is for "abc.", so "abc_.mp3" never matches.
  EXPECT_FALSE(c->Lookup("audio", "abc").has_value());
  EXPECT_EQ(c->Stats().Tracks, 2);

  // Keeping "con" removes lpt1's audio file and aux's cover, which is two files.
  EXPECT_EQ(c->Prune(cache::IDSet{"con"}), 2);  // lpt1's audio and aux's cover
  EXPECT_TRUE(fs::exists(Audio() / "con_.mp3"));
  EXPECT_FALSE(fs::exists(Audio() / "lpt1_.ogg"));
  EXPECT_FALSE(fs::exists(Cover() / "aux_.png"));
}

TEST_F(Queries, OnlyRegularFilesAreCachedTracks) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps no FIFOs, sockets or devices in folders";
#else
  auto c = Open();
  WriteFile(Audio() / "plain.mp3", "x");
  WriteFile(Audio() / "target.bin", "x");
  fs::create_symlink(Audio() / "target.bin", Audio() / "linked.mp3");
  struct Case {
    std::string Name;
    std::function<void(const fs::path&)> Make;
  } cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
      {"dangling", [](const fs::path& p) { fs::create_symlink("/nonexistent/x", p); }},
      {"linkeddir", [&](const fs::path& p) { fs::create_directory_symlink(Cover(), p); }},
  };
  // A FIFO, a link to a device, a dangling link and a link to a folder all sit under ".mp3" names,
  // and none of them is a regular file.
  for (const auto& tc : cases) tc.Make(Audio() / (tc.Name + ".mp3"));
  // A link to a regular file counts under its own stem ("linked"), alongside its target.
  EXPECT_EQ(c->CachedIDs("audio"), (cache::IDSet{"linked", "plain", "target"}));
  EXPECT_EQ(c->Stats().Tracks, 3);
#endif
}

TEST_F(Queries, StatsCountsAudioTracksAndEveryByte) {
  auto c = Open();
  EXPECT_EQ(c->Stats(), (cache::Usage{0, 0}));
  WriteFile(Audio() / "a1.mp3", std::string(100, 'x'));
  WriteFile(Audio() / "a2.wav", std::string(200, 'x'));
  WriteFile(Audio() / "a3.bin", std::string(300, 'x'));
  WriteFile(Cover() / "a1.png", std::string(40, 'x'));
  WriteFile(Cover() / "a2.jpg", std::string(50, 'x'));
  // 100 + 200 + 300 + 40 + 50 = 690 bytes, and three audio ids; cover files add bytes but no
  // tracks.
  EXPECT_EQ(c->Stats(), (cache::Usage{3, 690}));
  // Downloads in progress and anything else below the root add bytes, not tracks.
  WriteFile(Audio() / ".a4.123.tmp", std::string(7, 'x'));
  WriteFile(tmp_.Path() / "root" / "stray" / "deeper" / "file", std::string(3, 'x'));
  // 690 + 7 + 3 = 700 bytes, still three tracks.
  EXPECT_EQ(c->Stats(), (cache::Usage{3, 700}));
  // A link is its own size, not its target's.
  if (support::kWindows)
    GTEST_SKIP() << "symbolic links need a privilege on Windows that a user normally lacks";
  // The link adds the length of its target path (11 bytes), not the size of the file it points to.
  fs::create_symlink("/etc/passwd", tmp_.Path() / "root" / "link");
  EXPECT_EQ(c->Stats(),
            (cache::Usage{3, 700 + static_cast<std::int64_t>(std::string("/etc/passwd").size())}));
}

TEST_F(Queries, PruneDeletesOneFilePerKindAndIdNotKept) {
  auto c = Open();
  WriteFile(Audio() / "keep.mp3", "x");
  WriteFile(Audio() / "gone.m4a", "x");
  WriteFile(Audio() / "gone.mp3", "second file of one id");
  WriteFile(Audio() / ".gone.5.tmp", "download");
  WriteFile(Cover() / "gone.png", "x");
  WriteFile(Cover() / "keep.png", "x");

  // Every cached id is kept, so nothing goes and all four audio names remain.
  EXPECT_EQ(c->Prune(cache::IDSet{"keep", "gone"}), 0);
  EXPECT_EQ(support::FileNames(Audio()).size(), 4u);

  // Lookup names "gone.m4a" before "gone.mp3", so one audio file and one cover file are deleted
  // and "gone.mp3" survives this call.
  EXPECT_EQ(c->Prune(cache::IDSet{"keep"}), 2);
  EXPECT_EQ(support::FileNames(Audio()),
            (std::set<std::string>{".gone.5.tmp", "gone.mp3", "keep.mp3"}));
  EXPECT_EQ(support::FileNames(Cover()), (std::set<std::string>{"keep.png"}));

  // With an empty keep set, "gone.mp3", "keep.mp3" and "keep.png" are deleted; the temporary file
  // is never a cached id.
  EXPECT_EQ(c->Prune({}), 3);
  EXPECT_EQ(support::FileNames(Audio()), (std::set<std::string>{".gone.5.tmp"}));
  EXPECT_TRUE(support::FileNames(Cover()).empty());
}

TEST_F(Queries, PruneLogsAFileItCannotDeleteAndDoesNotCountIt) {
  auto c = Open();
  // "bad.mp3" is a folder and sorts before "bad.ogg", so Lookup names the folder for id "bad", the
  // deletion fails, and "bad.ogg" is left alone.
  WriteFile(Audio() / "bad.mp3" / "inside", "Lookup names a folder here");
  WriteFile(Audio() / "bad.ogg", "x");
  WriteFile(Audio() / "ok.mp3", "x");
  log::Capture cap;
  // Only "ok.mp3" is deleted and counted.
  EXPECT_EQ(c->Prune({}), 1);
  auto p = (Audio() / "bad.mp3").string();
  EXPECT_EQ(cap.Count("cache: prune " + p + ": remove " + p + ": " +
                      support::SystemText(EISDIR, 5 /* ERROR_ACCESS_DENIED */)),
            1u)
      << ::testing::PrintToString(cap.Lines());
  EXPECT_TRUE(fs::exists(Audio() / "bad.ogg"));
}

TEST_F(Queries, ClearEmptiesBothFoldersButKeepsDownloadsAndFolders) {
  auto c = Open();
  WriteFile(Audio() / "a.mp3", "x");
  WriteFile(Audio() / "b.bin", "x");
  WriteFile(Audio() / ".c.77.tmp", "download");
  WriteFile(Audio() / "sub" / "d.mp3", "inside a folder");
  WriteFile(Cover() / "a.png", "x");
  // Both regular files and the cover go; the ".tmp" file and the "sub" folder with its contents
  // stay.
  ASSERT_TRUE(c->Clear().has_value());
  EXPECT_EQ(support::FileNames(Audio()), (std::set<std::string>{".c.77.tmp", "sub"}));
  EXPECT_TRUE(support::FileNames(Cover()).empty());
  EXPECT_TRUE(fs::exists(Audio() / "sub" / "d.mp3"));
  // Clearing folders that are already empty succeeds.
  EXPECT_TRUE(c->Clear().has_value());
}

TEST_F(Queries, ClearGoesOnPastAMissingFolderAndNamesIt) {
  auto c = Open();
  WriteFile(Audio() / "a.mp3", "x");
  WriteFile(Audio() / "b.mp3", "x");
  fs::remove_all(Cover());
  // The cover folder is missing, yet the audio files are still deleted, and only the cover failure
  // is reported.
  auto r = c->Clear();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + Cover().string() + ": " + kNoFolder);
  EXPECT_TRUE(support::FileNames(Audio()).empty());

  // Every failure is reported, one per line, in the order met.
  fs::remove_all(Audio());
  // Both folders missing: two lines, audio first, following the kind order.
  r = c->Clear();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + Audio().string() + ": " + kNoFolder + "\nopen " +
                                     Cover().string() + ": " + kNoFolder);
}

TEST(ContentTypes, MediaTypeOfHeader) {
  struct Case {
    std::optional<std::string> Header;
    std::string Want;
  };
  // A ";" inside a quoted parameter still ends the type at the first ";". Bytes below 33 or above
  // 126, including UTF-8 sequences, make the type empty, as do the tspecials "@" and the quote.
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
    EXPECT_EQ(cache::MediaTypeOf(tc.Header), tc.Want)
        << (tc.Header ? core::Quote(*tc.Header) : "(none)");
  }
}

TEST(ContentTypes, TablesMatchEachOther) {
  // Fifteen media types fold onto ten extensions.
  EXPECT_EQ(cache::ExtensionByType().size(), 15u);
  EXPECT_EQ(cache::TypeByExtension().size(), 10u);
  // Every stored extension is handed out with a type of its own, never as octet-stream.
  for (const auto& [type, ext] : cache::ExtensionByType()) {
    EXPECT_NE(cache::ContentTypeForExtension(ext), "application/octet-stream") << type;
    // Each stored extension maps to a type that maps back to the same extension, so a download
    // keeps its extension when served again.
    EXPECT_EQ(cache::ExtensionByType().at(cache::ContentTypeForExtension(ext)), ext) << type;
  }
  EXPECT_EQ(cache::ExtensionByType().at("audio/x-wav"), ".wav");
  EXPECT_EQ(cache::ExtensionByType().at("image/jpeg"), ".jpg");
  EXPECT_EQ(cache::ContentTypeForExtension(".bin"), "application/octet-stream");
  EXPECT_EQ(cache::ContentTypeForExtension(".MP3"), "application/octet-stream");
  EXPECT_EQ(cache::ContentTypeForExtension(""), "application/octet-stream");
  EXPECT_EQ(cache::ContentTypeForExtension(".flac"), "audio/flac");
}
