/*
 * Implements the page-facing operations on top of the shared components, the settings store, the
 * shell link and the favorites store, all held by reference. Every operation asks Readiness first.
 * Before start-up finishes or after it fails, status-returning calls pass that error back,
 * value-returning calls give a default-built record, and void calls do nothing. Init and
 * LoadLibrary instead carry the error text inside their answer. Once ready, each call forwards to
 * one component, and some then tell the offline tracker or the shell.
 */
#include "app/operations.hpp"

#include "core/text.hpp"

namespace onyx::app {

// Each byte is handled on its own, so a multi-byte UTF-8 character becomes several escapes: "é"
// (C3 A9) gives "%C3%A9", and a space (0x20) gives "%20".
std::string EscapePathSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Three bytes per input byte covers the worst case, where every byte is escaped.
  out.reserve(s.size() * 3);
  // Taking bytes as unsigned char keeps values above 0x7F positive, so c >> 4 and c & 15 below
  // always index 0..15 in hex.
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
                c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first, upper-case digits: '/' (0x2F) becomes "%2F", so a slug can never add a
      // path level.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Operations::Operations(const Readiness& readiness, const Components& parts, SettingsStore& settings,
                       ShellLink& shell, FavoritesStore& favorites)
    : readiness_(readiness),
      parts_(parts),
      settings_(settings),
      shell_(shell),
      favorites_(favorites) {}

InitInfo Operations::Init() {
  InitInfo info;
  // Version is filled before the readiness check, so even a failed start tells the page which
  // version it runs.
  info.Version = std::string(kVersion);
  if (auto st = readiness_.Check(); !st) {
    info.StartupError = st.error().Message();
    // The stored settings are never read on failure, and AutoCache is reported off.
    info.Settings.AutoCache = false;
    return info;
  }
  info.Settings = settings_.Get();
  info.MediaBaseURL = parts_.Media->BaseURL();
  info.SiteURL = parts_.Client->BaseURL();
  info.Plays = parts_.Queue->Status();
  return info;
}

Library Operations::LoadLibrary() {
  if (auto st = readiness_.Check(); !st) {
    Library lib;
    lib.Error = st.error().Message();
    return lib;
  }
  // Before readiness the answer has only Error set and Tracks left unset.
  return parts_.Library->Load(parts_.Ctx);
}

core::Status Operations::RecordPlay(const std::string& id) {
  if (auto st = readiness_.Check(); !st) return st;
  // The readiness check comes first, so during start-up a bad id reports "app is still starting"
  // rather than the invalid-id error.
  if (!api::ValidID(id)) return core::Fail(core::Errorf("invalid track id {}", core::Quote(id)));
  auto st = parts_.Queue->Add(id);
  // The offline tracker hears of the play even when adding it to the queue failed; the queue's
  // status is what is returned.
  parts_.Offline->Played(id);
  return st;
}

plays::Status Operations::PlayStatus() {
  if (!readiness_.Check()) return plays::Status{};
  return parts_.Queue->Status();
}

core::Status Operations::CacheTrack(const std::string& id) {
  if (auto st = readiness_.Check(); !st) return st;
  auto e = parts_.Cache->Fetch(parts_.Ctx, api::kAudio, id);
  if (!e) return core::Fail(e.error());
  // The offline tracker and the "cache:track" event, whose payload is the id as a JSON string, are
  // reached only after a successful fetch.
  parts_.Offline->SavedByHand(id);
  shell_.Emit("cache:track", json::EncodeCompact(id));
  return {};
}

CacheStats Operations::GetCacheStats() {
  CacheStats out;
  if (!readiness_.Check()) return out;
  auto u = parts_.Cache->Stats();
  out.Tracks = u.Tracks;
  out.Bytes = u.Bytes;
  out.Dir = parts_.Cache->Dir().string();
  return out;
}

core::Status Operations::ClearCache() {
  if (auto st = readiness_.Check(); !st) return st;
  auto st = parts_.Cache->Clear();
  // The offline tracker is told of the clear whatever Clear returned, and Clear's status is the
  // answer.
  parts_.Offline->Cleared();
  return st;
}

core::Status Operations::SetAutoCache(bool on) {
  if (auto st = readiness_.Check(); !st) return st;
  return settings_.SetAutoCache(on);
}

void Operations::OpenTrackPage(const std::string& slug) {
  // An empty slug would open the bare "/track/" page, so it is ignored.
  if (!readiness_.Check() || slug.empty()) return;
  // For example, the slug "a b" opens the site's base URL followed by "/track/a%20b".
  shell_.OpenURL(parts_.Client->BaseURL() + "/track/" + EscapePathSegment(slug));
}

core::Status Operations::StartCacheAll() {
  if (auto st = readiness_.Check(); !st) return st;
  return parts_.CacheAll->Start(parts_.Ctx);
}

void Operations::CancelCacheAll() {
  // Before start-up has finished no job can run.
  if (!readiness_.Check()) return;
  parts_.CacheAll->Cancel();
}

core::Status Operations::RemoveCachedTrack(const std::string& id) {
  if (auto st = readiness_.Check(); !st) return st;
  return parts_.Offline->Remove(id);
}

CacheLimit Operations::GetCacheLimit() {
  if (!readiness_.Check()) return CacheLimit{};
  // Until ready this is a default-built CacheLimit, not the stored limit.
  return CacheLimit{parts_.Offline->Limit()};
}

core::Status Operations::SetCacheLimit(std::int64_t bytes) {
  if (auto st = readiness_.Check(); !st) return st;
  return parts_.Offline->SetLimit(bytes);
}

Favorites Operations::GetFavorites() {
  if (!readiness_.Check()) return Favorites{};
  return favorites_.Get();
}

core::Status Operations::SetFavorite(const std::string& id, bool on) {
  if (auto st = readiness_.Check(); !st) return st;
  return favorites_.Set(id, on);
}

}  // namespace onyx::app
