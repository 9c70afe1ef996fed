/*
 * Keeps the favourite track ids in memory behind a mutex and mirrors every successful change to a
 * JSON file. readIDs reads and decodes the file, and idsOf pulls the checked, de-duplicated ids
 * out of it. Load takes that list, setting an unreadable file aside first, and Set edits the list
 * and then writes it whole. Load must run before Set, since Set writes to the path that Load
 * stored.
 */
#include "app/favorites.hpp"

#include <algorithm>
#include <unordered_set>

#include "api/track.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::app {

namespace fs = std::filesystem;

namespace {

// The ids of a decoded document, or an error when it is not {"ids": [...]}. Members are
// matched without regard to case, as every document of the program is read.
core::Result<std::vector<std::string>> idsOf(const json::Value& doc, const fs::path& path) {
  if (!doc.is_object())
    return core::Fail(core::Errorf("decode {}: not an object", path.filename().string()));
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  size_t dropped = 0;
  for (const auto& [key, value] : doc.items()) {
    std::string lower = key;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // A null list counts as absent, so {"ids": null} gives an empty list rather than an error,
    // while any other non-array value fails the whole file.
    if (lower != "ids" || value.is_null()) continue;
    if (!value.is_array())
      return core::Fail(
          core::Errorf("decode {}: \"ids\" is not an array", path.filename().string()));
    for (const auto& v : value) {
      if (!v.is_string() || !api::ValidID(v.get_ref<const std::string&>())) {
        ++dropped;
        continue;
      }
      const auto& id = v.get_ref<const std::string&>();
      // Only the first of duplicate ids is kept, so ["a1", "b2", "a1"] gives a1 then b2, in file
      // order.
      if (seen.insert(id).second) out.push_back(id);
    }
  }
  if (dropped > 0)
    log::Printf("favorites: dropped {} entry(ies) that are no track id from {}", dropped,
                path.string());
  return out;
}

core::Result<std::vector<std::string>> readIDs(const fs::path& path, bool& missing) {
  auto text = fsutil::ReadWholeFile(path, missing);
  // A missing file is a first run: an empty list, not an error.
  if (missing) return std::vector<std::string>{};
  if (!text) return core::Fail(text.error());
  json::Value doc;
  if (auto st = json::DecodeDocument(*text, doc); !st)
    return core::Fail(core::Error::Wrap("decode " + path.filename().string(), st.error()));
  return idsOf(doc, path);
}

}  // namespace

Favorites readFavorites(const fs::path& path) {
  bool missing = false;
  auto ids = readIDs(path, missing);
  // Any failure, whether unreadable or malformed, gives an empty list here, and the file is not
  // moved aside.
  return Favorites{ids ? std::move(*ids) : std::vector<std::string>{}};
}

void FavoritesStore::Load(fs::path path) {
  bool missing = false;
  auto ids = readIDs(path, missing);
  if (!ids) {
    // The log line is written inside the callback, which receives the new name. When the move
    // fails, keptBroken_ records why, so that Set refuses to overwrite the file.
    auto moved = fsutil::SetAside(path, [&](const fs::path& to) {
      log::Printf("favorites unreadable: {}; moving it to {} and starting empty",
                  ids.error().Message(), to.string());
    });
    std::lock_guard lk(mu_);
    keptBroken_.clear();
    if (!moved) {
      log::Printf("favorites: {}", moved.error().Message());
      keptBroken_ = fmt::format("{} is unreadable and stays as it is ({})",
                                path.filename().string(), ids.error().Message());
    }
    ids = std::vector<std::string>{};
  }
  std::lock_guard lk(mu_);
  path_ = std::move(path);
  ids_ = std::move(*ids);
}

Favorites FavoritesStore::Get() const {
  std::lock_guard lk(mu_);
  return Favorites{ids_};
}

core::Status FavoritesStore::Set(const std::string& id, bool on) {
  if (!api::ValidID(id)) return core::Fail(core::Errorf("invalid track id {}", core::Quote(id)));
  std::lock_guard serial(writeMu_);
  Favorites doc;
  fs::path path;
  {
    std::lock_guard lk(mu_);
    auto it = std::ranges::find(ids_, id);
    if (on && it == ids_.end()) ids_.push_back(id);
    if (!on && it != ids_.end()) ids_.erase(it);
    doc.IDs = ids_;
    path = path_;
    // This is checked after the edit, so the list in memory still takes the change even when the
    // file must not be written.
    if (!keptBroken_.empty()) return core::Fail(core::Errorf("{}", keptBroken_));
  }
  // The write runs outside mu_, so Get is not held up by the disk, while writeMu_ keeps writes in
  // call order.
  return fsutil::WriteJSONAtomic(path, doc);
}

}  // namespace onyx::app
