// The operations the page calls (everything but the catalogue and download-all).
#include "app/app.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::app {

std::string EscapePathSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
                c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

InitInfo App::Init() {
  InitInfo info;
  info.Version = std::string(kVersion);
  if (auto st = ready(); !st) {
    info.StartupError = st.error().Message();
    info.Settings.AutoCache = false;
    return info;
  }
  {
    std::lock_guard lk(mu_);
    info.Settings = settings_;
  }
  info.MediaBaseURL = media_->BaseURL();
  info.SiteURL = client_->BaseURL();
  info.Plays = queue_->Status();
  return info;
}

core::Status App::RecordPlay(const std::string& id) {
  if (auto st = ready(); !st) return st;
  if (!api::ValidID(id)) return core::Fail(core::Errorf("invalid track id {}", core::Quote(id)));
  return queue_->Add(id);
}

plays::Status App::PlayStatus() {
  if (!ready()) return plays::Status{};
  return queue_->Status();
}

core::Status App::CacheTrack(const std::string& id) {
  if (auto st = ready(); !st) return st;
  auto e = cache_->Fetch(*ctx_, api::kAudio, id);
  if (!e) return core::Fail(e.error());
  emit("cache:track", json::EncodeCompact(id));
  return {};
}

CacheStats App::GetCacheStats() {
  CacheStats out;
  if (!ready()) return out;
  auto u = cache_->Stats();
  out.Tracks = u.Tracks;
  out.Bytes = u.Bytes;
  out.Dir = cache_->Dir().string();
  return out;
}

core::Status App::ClearCache() {
  if (auto st = ready(); !st) return st;
  return cache_->Clear();
}

core::Status App::SetAutoCache(bool on) {
  if (auto st = ready(); !st) return st;
  // Serialised so the file always ends with the value set last; mu_ only for the memory.
  std::lock_guard serial(autoCacheMu_);
  {
    std::lock_guard lk(mu_);
    settings_.AutoCache = on;
  }
  Settings s;
  s.AutoCache = on;
  return fsutil::WriteJSONAtomic(settingsPath(), s);
}

void App::OpenTrackPage(const std::string& slug) {
  if (!ready() || slug.empty()) return;
  std::string url = client_->BaseURL() + "/track/" + EscapePathSegment(slug);
  Shell* shell = nullptr;
  {
    std::lock_guard lk(mu_);
    shell = shell_;
  }
  if (shell != nullptr) shell->OpenURL(url);
}

}  // namespace onyx::app
