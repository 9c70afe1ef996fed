// Layout, construction and the queries of the media cache. Downloads live in fetch.cpp.
#include "cache/cache.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "api/track.hpp"
#include "cache/dirs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
// The order here is the order that New, removeStaleTemps, Prune and Clear walk the kinds: audio is
// created, and its failures reported, before cover.
constexpr std::string_view kKinds[] = {api::kAudio, api::kCover};

// Checked before any dir_ / kind path is formed, so a kind such as "../root/audio" never reaches
// the disk.
bool KnownKind(std::string_view kind) { return kind == api::kAudio || kind == api::kCover; }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// From the last "." on; empty when the name has no dot.
std::string_view ExtensionOf(std::string_view name) {
  // For example, "abc.m4a" gives ".m4a" and "plain" gives an empty view; only the last dot counts,
  // so "a.b.mp3" gives ".mp3".
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool IsStaleTemp(std::string_view name) {
  // At least five characters, so a bare ".tmp" (four) is not taken for a stale download, while
  // ".x.tmp" is.
  return name.size() >= 5 && name.front() == '.' && EndsWith(name, ".tmp");
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Device names of Windows, which it gives no file whatever its extension.
bool IsReservedName(std::string_view stem) {
  // Lower-cased first, so "CON" and "Lpt1" count as reserved too.
  std::string s = core::AsciiLower(stem);
  if (s == "con" || s == "prn" || s == "aux" || s == "nul") return true;
  // Only "com" or "lpt" plus exactly one digit: "com10" and "lpt" are ordinary names.
  return s.size() == 4 && (s.starts_with("com") || s.starts_with("lpt")) && s[3] >= '0' &&
         s[3] <= '9';
}

constexpr char kEscape = '_';

}  // namespace

std::string FileStem(std::string_view id) {
  std::string stem(id);
  // For example, "lpt1" becomes "lpt1_" and "abc" stays "abc".
  if (IsReservedName(id)) stem += kEscape;
  return stem;
}

std::optional<std::string> IDOfStem(std::string_view stem) {
  // A trailing escape is stripped once, and what remains must be reserved: "abc_" names no id, and
  // "con__" leaves "con_", which is not reserved.
  if (!stem.empty() && stem.back() == kEscape) {
    stem.remove_suffix(1);
    if (!IsReservedName(stem)) return std::nullopt;
  } else if (IsReservedName(stem)) {
    return std::nullopt;
  }
  // Still checked after the escape test: "CON_" strips to "CON", which is reserved by its
  // lower-cased form but fails ValidID.
  if (!api::ValidID(stem)) return std::nullopt;
  return std::string(stem);
}

const std::map<std::string, std::string, std::less<>>& ExtensionByType() {
  // Several media types share one extension (three map to ".wav"), so this table cannot simply be
  // inverted.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"audio/mpeg", ".mp3"},  {"audio/mp3", ".mp3"},     {"audio/mp4", ".m4a"},
      {"audio/x-m4a", ".m4a"}, {"audio/aac", ".aac"},     {"audio/wav", ".wav"},
      {"audio/x-wav", ".wav"}, {"audio/wave", ".wav"},    {"audio/ogg", ".ogg"},
      {"audio/flac", ".flac"}, {"audio/x-flac", ".flac"}, {"image/webp", ".webp"},
      {"image/png", ".png"},   {"image/jpeg", ".jpg"},    {"image/avif", ".avif"},
  };
  return table;
}

const std::map<std::string, std::string, std::less<>>& TypeByExtension() {
  // One canonical type per extension; the keys are exact, so ".MP3" misses.
  static const std::map<std::string, std::string, std::less<>> table = {
      {".mp3", "audio/mpeg"},  {".m4a", "audio/mp4"}, {".aac", "audio/aac"},
      {".wav", "audio/wav"},   {".ogg", "audio/ogg"}, {".flac", "audio/flac"},
      {".webp", "image/webp"}, {".png", "image/png"}, {".jpg", "image/jpeg"},
      {".avif", "image/avif"},
  };
  return table;
}

std::string ContentTypeForExtension(std::string_view ext) {
  const auto& t = TypeByExtension();
  auto it = t.find(ext);
  return it == t.end() ? std::string(kOctetStream) : it->second;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;  // controls, space, anything beyond US-ASCII
    // These characters are the tspecials besides space and the control characters already refused
    // above.
    if (std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

std::string MediaTypeOf(std::optional<std::string_view> header) {
  if (!header) return {};
  std::string_view v = *header;
  // Cuts at the first ";" even inside a quoted parameter; when there is no ";", find answers npos
  // and the whole value is kept.
  v = v.substr(0, v.find(';'));
  while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsSpace(v.back())) v.remove_suffix(1);
  std::string t = core::AsciiLower(v);
  auto slash = t.find('/');
  // With no slash a single token passes (for example "audio"). With a slash, both halves must be
  // tokens, so "audio/" fails on its empty half and "audio//mpeg" fails because the second half
  // holds a "/".
  bool ok = slash == std::string::npos ? IsToken(t)
                                       : IsToken(std::string_view(t).substr(0, slash)) &&
                                             IsToken(std::string_view(t).substr(slash + 1));
  return ok ? t : std::string();
}

Cache::Cache(const core::Context& ctx, fs::path root, std::shared_ptr<const api::Client> client)
    : dir_(std::move(root)), client_(std::move(client)) {
  // Downloads run under this child context, so cancel_ can stop them without ending the caller's
  // context.
  auto [c, cancel] = core::WithCancel(ctx);
  ctx_ = std::move(c);
  cancel_ = std::move(cancel);
}

core::Result<std::unique_ptr<Cache>> Cache::New(const core::Context& ctx, fs::path root,
                                                std::shared_ptr<const api::Client> client) {
  // Stops at the first kind that fails, leaving any folder made before it in place.
  for (auto kind : kKinds) {
    if (auto r = fsutil::MkdirAll(root / kind); !r)
      return core::Fail(core::Wrapf(r.error(), "create cache dir"));
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Cache> c(new Cache(ctx, std::move(root), std::move(client)));
  // Runs after both folders exist and before New hands the cache out, so no Fetch of this instance
  // can be writing a temporary file yet.
  c->removeStaleTemps();
  return c;
}

void Cache::removeStaleTemps() const {
  for (auto kind : kKinds) {
    fs::path dir = dir_ / kind;
    // Names are collected first and deleted after the listing ends, so the folder is not changed
    // while it is being walked.
    std::vector<std::string> stale;
    dirs::ForEachName(dir, [&](std::string_view name) {
      if (IsStaleTemp(name)) stale.emplace_back(name);
    });
    for (const auto& name : stale) {
      fs::path p = dir / name;
      // A file, or a folder when it is empty.
      std::error_code ec;
      // fs::remove answers false with no error code when the path is already gone; only a real
      // failure, such as a non-empty folder, is logged.
      if (!fs::remove(p, ec) && ec) {
        log::Printf("cache: remove stale temp {}: {}", p.string(),
                    fsutil::PathError("remove", p, ec).Message());
      }
    }
  }
}

std::optional<Entry> Cache::Lookup(std::string_view kind, std::string_view id) const {
  if (!api::ValidID(id) || !KnownKind(kind)) return std::nullopt;
  fs::path dir = dir_ / kind;
  // For id "con" the search is for names that begin with "con_.".
  const std::string stem = FileStem(id);
  // Keep only the smallest matching name: no sorting of the whole folder.
  std::string best;
  bool found = false;
  dirs::ForEachName(dir, [&](std::string_view name) {
    // The character after the stem must be ".", so stem "abc" does not match "abcd.mp3". Of
    // "abc.mp3" and "abc.m4a", "abc.m4a" wins because "4" sorts before "p".
    if (name.size() <= stem.size() || !name.starts_with(stem) || name[stem.size()] != '.') return;
    // A name such as "dl.tmp" passes the prefix test for id "dl" and is dropped here.
    if (EndsWith(name, ".tmp")) return;
    if (!found || name < std::string_view(best)) {
      best.assign(name);
      found = true;
    }
  });
  if (!found) return std::nullopt;
  // The type comes from the last extension of the chosen name, so "up.MP3" is served as
  // application/octet-stream.
  return Entry{dir / best, ContentTypeForExtension(ExtensionOf(best))};
}

IDSet Cache::CachedIDs(std::string_view kind) const {
  IDSet ids;
  if (!KnownKind(kind)) return ids;
  auto names = dirs::List(dir_ / kind);
  if (!names) {
    log::Printf("cache: list {}: {}", kind, names.error().Message());
    return ids;
  }
  for (const auto& n : *names) {
    // A temporary file is never a cached track, with or without its leading dot (a
    // "name.mp3.tmp" left by hand or by another program is not "name.mp3").
    // Only a regular file can be served: a FIFO, socket or device in a track's place is
    // not a cached track.
    if (!n.IsRegular || n.Name.starts_with('.') || EndsWith(n.Name, ".tmp")) continue;
    std::string_view stem = n.Name;
    // A stem runs up to the last dot: "abc.x.mp3" gives "abc.x", which fails IDOfStem, and "plain"
    // has no dot and keeps its whole name.
    if (auto dot = stem.rfind('.'); dot != std::string_view::npos) stem = stem.substr(0, dot);
    // Two files of one id, such as "abc.mp3" and "abc.m4a", yield one entry in the set.
    if (auto id = IDOfStem(stem)) ids.emplace(std::move(*id));
  }
  return ids;
}

Usage Cache::Stats() const {
  Usage u;
  // Counts everything below the root, including temporary files and stray folders.
  u.Bytes = dirs::TreeBytes(dir_);
  u.Tracks = static_cast<std::int64_t>(CachedIDs(api::kAudio).size());
  return u;
}

std::int64_t Cache::Prune(const IDSet& keep) const {
  std::int64_t removed = 0;
  for (auto kind : kKinds) {
    // Iterates a returned set, so deleting files does not disturb the loop. Lookup names one file
    // per id, so an id with two files loses only one of them per Prune call.
    for (const auto& id : CachedIDs(kind)) {
      if (keep.contains(id)) continue;
      auto e = Lookup(kind, id);
      // The file may have disappeared since the listing.
      if (!e) continue;
      if (auto st = fsutil::RemoveFile(e->Path); !st) {
        log::Printf("cache: prune {}: {}", e->Path.string(), st.error().Message());
        continue;
      }
      ++removed;
    }
  }
  return removed;
}

core::Status Cache::Clear() const {
  std::string messages;
  // Failures are joined in the order met, one per line.
  auto remember = [&](const core::Error& e) {
    if (!messages.empty()) messages += '\n';
    messages += e.Message();
  };
  for (auto kind : kKinds) {
    fs::path dir = dir_ / kind;
    auto names = dirs::List(dir);
    // A folder that cannot be listed is remembered, and the next kind is still cleared.
    if (!names) {
      remember(names.error());
      continue;
    }
    for (const auto& n : *names) {
      // Skips every ".tmp" name, with or without the leading dot, and leaves folders and their
      // contents untouched.
      if (n.IsDir || EndsWith(n.Name, ".tmp")) continue;
      fs::path p = dir / n.Name;
      if (auto st = fsutil::RemoveFile(p); !st) remember(st.error());
    }
  }
  // No remembered failure means success.
  if (messages.empty()) return {};
  return core::Fail(core::Error(std::move(messages)));
}

}  // namespace onyx::cache
