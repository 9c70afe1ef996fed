// The operations the page calls, bound to the components. Each one checks first that
// start-up has finished, and answers its own way when it has not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/components.hpp"
#include "app/favorites.hpp"
#include "app/readiness.hpp"
#include "app/records.hpp"
#include "app/settings.hpp"
#include "app/shell_link.hpp"
#include "core/error.hpp"

namespace onyx::app {

// The slug as one URL path segment: unreserved characters and "$&+:=@" stay, the rest is %XX.
std::string EscapePathSegment(std::string_view s);

class Operations {
 public:
  Operations(const Readiness& readiness, const Components& parts, SettingsStore& settings,
             ShellLink& shell, FavoritesStore& favorites);

  InitInfo Init();
  Library LoadLibrary();
  core::Status RecordPlay(const std::string& id);
  plays::Status PlayStatus();
  core::Status CacheTrack(const std::string& id);
  CacheStats GetCacheStats();
  core::Status ClearCache();
  core::Status SetAutoCache(bool on);
  void OpenTrackPage(const std::string& slug);
  core::Status StartCacheAll();
  void CancelCacheAll();
  core::Status RemoveCachedTrack(const std::string& id);
  CacheLimit GetCacheLimit();
  core::Status SetCacheLimit(std::int64_t bytes);
  Favorites GetFavorites();
  core::Status SetFavorite(const std::string& id, bool on);

 private:
  const Readiness& readiness_;
  const Components& parts_;
  SettingsStore& settings_;
  ShellLink& shell_;
  FavoritesStore& favorites_;
};

}  // namespace onyx::app
