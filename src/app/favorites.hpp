// The user's favourite tracks, kept in "favorites.json" in the configuration folder. They
// are the user's own data: a track the catalogue no longer lists stays a favourite.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace onyx::app {

inline constexpr std::string_view kFavoritesFileName = "favorites.json";

// The file, and the answer of GetFavorites: the track ids, oldest favourite first.
struct Favorites {
  std::vector<std::string> IDs;

  static constexpr auto kFields = std::tuple{
      json::F("ids", &Favorites::IDs),
  };
};

class FavoritesStore {
 public:
  // Reads path leniently: a missing file is an empty list, entries that are no track id are
  // dropped (logged), and a file that cannot be read or is no such document is moved aside
  // as "<name>.corrupt-<time>" (logged) so that the next change cannot overwrite it, and
  // the list starts empty. Keeps path for later changes.
  void Load(std::filesystem::path path);
  Favorites Get() const;
  // Adds (on) or removes the id, then rewrites the file atomically. An id that is not a
  // track id is refused with "invalid track id %q". Calls are serialised, so the file
  // always ends with the list as the last call left it; a failed write leaves the change
  // in force for this run. When an unreadable file could not be moved aside, it is never
  // overwritten: the change stays in memory and the answer says why.
  core::Status Set(const std::string& id, bool on);

 private:
  mutable std::mutex mu_;  // path_, ids_: held only for the memory
  std::mutex writeMu_;     // serialises Set
  std::filesystem::path path_;
  std::vector<std::string> ids_;
  // Set when an unreadable file could not be moved aside: changes then stay in memory rather
  // than overwrite it.
  std::string keptBroken_;
};

// The list as the file holds it (no lock, no side effects); for Load and the tests.
Favorites readFavorites(const std::filesystem::path& path);

}  // namespace onyx::app
