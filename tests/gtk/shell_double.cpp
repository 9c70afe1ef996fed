// A stand-in for the application, so the window shell can be tested on its own: it answers
// the page's calls with fixed records, emits events, and serves covers and audio from a
// small HTTP server on 127.0.0.1. What it sees goes to standard error as "double: ..." lines.
//
// ONYX_DOUBLE_PAGE=test serves the bridge test page (test_page.cpp) instead of the real one.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include "app/shell.hpp"
#include "core/log.hpp"
#include "shell/gtk/window.hpp"
#include "test_page.hpp"

namespace {

using onyx::app::CallOutcome;
using onyx::log::Printf;
using Json = nlohmann::json;

// Set during static initialisation, on the thread that goes on to run main and so the shell's Run;
// Where and Call compare against it to tell that thread from the threads the shell starts for
// hooks and calls.
const std::thread::id kMainThread = std::this_thread::get_id();

// Builds the whole file in memory: a RIFF header, a 16-byte fmt chunk and a data chunk, with every
// integer written low byte first by the u32 and u16 helpers. With rate 22050, samples is 44100 and
// bytes 88200, so the RIFF size is 36 + 88200 = 88236, which counts everything after its own
// 8-byte header.
std::string Wav() {
  // Two seconds of a quiet 440 Hz tone, 16-bit mono PCM.
  const uint32_t rate = 22050, samples = rate * 2, bytes = samples * 2;
  std::string w;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) w += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto u16 = [&](uint16_t v) {
    w += static_cast<char>(v & 0xff);
    w += static_cast<char>(v >> 8);
  };
  w += "RIFF";
  u32(36 + bytes);
  w += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  // One 2-byte sample per frame gives a byte rate of rate * 2 and a block size of 2.
  u32(rate * 2);
  u16(2);
  u16(16);
  w += "data";
  u32(bytes);
  // An amplitude of 3000 out of 32767 keeps the tone quiet. The signed sample is cast to uint16_t
  // so that u16 writes its two's-complement bytes.
  for (uint32_t i = 0; i < samples; ++i)
    u16(static_cast<uint16_t>(static_cast<int16_t>(3000 * std::sin(i * 2 * M_PI * 440 / rate))));
  return w;
}

// id is spliced into the SVG text exactly as given; Serve passes in whatever follows "/tok/cover/"
// in the request path.
std::string Cover(const std::string& id) {
  return "<svg xmlns='http://www.w3.org/2000/svg' width='256' height='256'>"
         "<defs><linearGradient id='g' x1='0' y1='0' x2='1' y2='1'><stop offset='0' "
         "stop-color='#ffae3d'/>"
         "<stop offset='1' stop-color='#c20a16'/></linearGradient></defs>"
         "<rect width='256' height='256' fill='url(#g)'/><text x='128' y='150' font-size='64' "
         "text-anchor='middle' "
         "fill='#050302'>" +
         id + "</text></svg>";
}

// Loopback media server on the GTK main loop (it is made before the shell runs).
class Media {
 public:
  // Port 0 lets the system pick a free loopback port. The server is made here, before Run starts
  // the loop that answers its requests.
  Media() : server_(soup_server_new("server-header", "onyx-double", nullptr)), wav_(Wav()) {
    GError* err = nullptr;
    if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
      Printf("double: media server: {}", err->message);
      std::exit(3);
    }
    // Only the first URI is read, since listening is IPv4-only on loopback. base_ ends in "/tok",
    // the prefix the handler is registered on, so media URLs the page builds from mediaBaseURL
    // reach Serve.
    GSList* uris = soup_server_get_uris(server_);
    base_ = "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data))) +
            "/tok";
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    soup_server_add_handler(server_, "/tok", Serve, this, nullptr);
  }
  // The listening socket is closed before the last reference to the server is dropped.
  ~Media() {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  const std::string& Base() const { return base_; }

 private:
  static void Serve(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                    gpointer self) {
    auto* m = static_cast<Media*>(self);
    std::string p = path;
    Printf("double: media {} {}", soup_server_message_get_method(msg), p);
    // 11 is the length of "/tok/cover/", so "/tok/cover/t1" gives the id "t1".
    if (p.starts_with("/tok/cover/")) {
      std::string svg = Cover(p.substr(11));
      soup_server_message_set_status(msg, 200, nullptr);
      soup_server_message_set_response(msg, "image/svg+xml", SOUP_MEMORY_COPY, svg.data(),
                                       svg.size());
    } else if (p.starts_with("/tok/audio/")) {
      soup_server_message_set_status(msg, 200, nullptr);
      // SOUP_MEMORY_STATIC takes no copy, so wav_ must outlive every response; it does, because
      // main keeps Media alive until Run has returned. The cover uses COPY instead, since svg is a
      // local.
      soup_server_message_set_response(msg, "audio/wav", SOUP_MEMORY_STATIC, m->wav_.data(),
                                       m->wav_.size());
    } else {
      soup_server_message_set_status(msg, 404, nullptr);
    }
  }

  SoupServer* server_;
  std::string wav_;
  std::string base_;
};

// Only order 0 is marked cached, so of the three library tracks only the first shows as cached,
// matching the single track that GetCacheStats reports.
Json Track(int order, const char* id, const char* title, const char* category, int duration,
           int plays) {
  return {{"id", id},
          {"title", title},
          {"slug", id},
          {"lyrics", "Erste Zeile\nZweite Zeile"},
          {"categoryName", category},
          {"categorySlug", category},
          {"hasCover", true},
          {"duration", duration},
          {"playCount", plays},
          {"likeCount", 3},
          {"order", order},
          {"cached", order == 0}};
}

class Double final : public onyx::app::Bindings {
 public:
  explicit Double(std::string mediaBase) : mediaBase_(std::move(mediaBase)) {}

  // shell_ is stored before ready_ is set, so SecondLaunch, which runs on a thread of its own,
  // only touches shell_ once it is in place.
  void Startup(const onyx::core::Context&, onyx::app::Shell* shell) override {
    shell_ = shell;
    Printf("double: startup on {} thread", Where());
    // Emitted before the page has called anything: it must not reach the page.
    shell->EmitEvent("early", "\"too soon\"");
    ready_ = true;
  }

  void Shutdown() override { Printf("double: stopped on {} thread", Where()); }

  void SecondLaunch(const std::vector<std::string>& args, const std::string& cwd) override {
    Printf("double: second launch args={} cwd={} on {} thread", Json(args).dump(), cwd, Where());
    if (ready_) shell_->RestoreAndShow();
  }

  // argsJSON must be a JSON array. Parsing with exceptions off turns text that is not JSON into a
  // discarded value, which is refused here as a bad call.
  CallOutcome Call(std::string_view op, std::string_view argsJSON) override {
    // Remembers any call made on the main thread; Report later counts that as a failure.
    if (std::this_thread::get_id() == kMainThread) onMain_ = true;
    Printf("double: call {} {}", op, argsJSON);
    Json args = Json::parse(argsJSON, nullptr, false);
    if (!args.is_array()) return {CallOutcome::Kind::kBadCall, "null", "args are not an array"};
    if (op == "Init") {
      Json init = {
          {"mediaBaseURL", mediaBase_},
          {"siteURL", "http://127.0.0.1:9"},
          {"version", "1.0.0"},
          {"settings", {{"autoCache", true}}},
          {"plays", {{"pending", 2}, {"lastError", ""}, {"lastSent", "0001-01-01T00:00:00Z"}}},
          {"startupError", ""}};
      return Ok(init);
    }
    if (op == "LoadLibrary") {
      Json tracks = Json::array({Track(0, "t1", "Aschenglut", "Ambient", 184, 1234),
                                 Track(1, "t2", "Nachtfalter", "Synthwave", 241, 87),
                                 Track(2, "t3", "Schwarzer Onyx", "Ambient", 3725, 5)});
      return Ok({{"tracks", tracks},
                 {"online", true},
                 {"fetchedAt", "2026-03-14T21:07:42Z"},
                 {"error", ""}});
    }
    if (op == "GetCacheStats")
      return Ok({{"tracks", 1}, {"bytes", 5242880}, {"dir", "/tmp/onyx-cache"}});
    if (op == "Echo") return Ok(args);
    if (op == "Fail") return {CallOutcome::Kind::kError, "null", args.at(0).get<std::string>()};
    if (op == "Nothing") return {};
    if (op == "BrokenResult") return {CallOutcome::Kind::kOK, "{\"cut\": [1, 2", ""};
    // Blocks only its own thread, for up to 30 seconds, until a Release call arrives. Because each
    // call runs on a thread of its own, other calls are still answered in the meantime.
    if (op == "Wait") {
      std::unique_lock lock(mu_);
      bool released = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
      return Ok(released ? "released" : "timed out");
    }
    // The flag is set under the lock so that Wait's predicate cannot miss it; the notify comes
    // after the lock is dropped.
    if (op == "Release") {
      {
        std::lock_guard lock(mu_);
        released_ = true;
      }
      cv_.notify_all();
      return {};
    }
    // args are [name, payload, count]; for example ["tick", "1", 3] emits the tick event three
    // times.
    if (op == "Emit") {
      for (int i = 0; i < args.at(2).get<int>(); ++i)
        shell_->EmitEvent(args.at(0).get<std::string>(), args.at(1).get<std::string>());
      return {};
    }
    if (op == "OpenURL") {
      shell_->OpenURL(args.at(0).get<std::string>());
      return {};
    }
    if (op == "Mpris") return Mpris();
    // Prints PASS only when the page sent no failures and no call ran on the main thread;
    // otherwise it prints one FAIL line for each failure.
    if (op == "Report") {
      const Json& report = args.at(0);
      Printf("double: report storage={}", report.value("storage", Json()).dump());
      std::vector<std::string> failures = report.value("failures", std::vector<std::string>{});
      if (onMain_) failures.push_back("a call ran on the main thread");
      if (failures.empty()) {
        Printf("double: report PASS");
      } else {
        for (const auto& f : failures) Printf("double: report FAIL {}", f);
      }
      return {};
    }
    if (op == "OpenTrackPage" || op == "RecordPlay" || op == "SetAutoCache" || op == "CacheTrack" ||
        op == "ClearCache" || op == "StartCacheAll" || op == "CancelCacheAll") {
      return {};
    }
    return {CallOutcome::Kind::kBadCall, "null", "unknown operation \"" + std::string(op) + "\""};
  }

 private:
  // Looks on the session bus for the media player the page's Media Session shows as, the
  // way a desktop's media controls would, and reads its title.
  static CallOutcome Mpris() {
    // Polls every 100 ms for up to 30 seconds. A pass looks at every name with the MPRIS prefix
    // whose Metadata has a non-empty xesam:title, and the last such name in that pass is kept.
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      CallOutcome out{CallOutcome::Kind::kError, "null",
                      std::string("session bus: ") + err->message};
      g_error_free(err);
      return out;
    }
    Json found;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (found.is_null() && std::chrono::steady_clock::now() < deadline) {
      GVariant* names = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
          nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      GVariantIter* it = nullptr;
      const char* name = nullptr;
      // When ListNames fails, names stays null and it stays null, so the inner loop is skipped and
      // the pass just sleeps.
      if (names) g_variant_get(names, "(as)", &it);
      while (it && g_variant_iter_next(it, "&s", &name)) {
        if (!g_str_has_prefix(name, "org.mpris.MediaPlayer2.")) continue;
        GVariant* meta = g_dbus_connection_call_sync(
            bus, name, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.mpris.MediaPlayer2.Player", "Metadata"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!meta) continue;
        GVariant* dict = nullptr;
        g_variant_get(meta, "(v)", &dict);
        const char* title = nullptr;
        // "&s" borrows the title from dict; found copies it into the JSON value before dict is
        // released.
        if (g_variant_lookup(dict, "xesam:title", "&s", &title) && title && *title) {
          found = {{"name", name}, {"title", title}};
        }
        g_variant_unref(dict);
        g_variant_unref(meta);
      }
      if (it) g_variant_iter_free(it);
      if (names) g_variant_unref(names);
      if (found.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    g_object_unref(bus);
    if (found.is_null())
      return {CallOutcome::Kind::kError, "null", "no media player with a title on the session bus"};
    Printf("double: media controls {} show {}", found["name"].get<std::string>(),
           found["title"].get<std::string>());
    return Ok(found);
  }

  static const char* Where() {
    return std::this_thread::get_id() == kMainThread ? "main" : "another";
  }
  static CallOutcome Ok(const Json& v) { return {CallOutcome::Kind::kOK, v.dump(), ""}; }

  std::string mediaBase_;
  onyx::app::Shell* shell_ = nullptr;
  std::atomic<bool> ready_{false};
  std::atomic<bool> onMain_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace

// Media and Double live in an inner block, so both are destroyed and the server closed before the
// exit line is logged. Double holds a copy of media's base URL, not a reference to media.
int main(int argc, char** argv) {
  int status;
  {
    Media media;
    Double app(media.Base());
    onyx::shell::gtk::Options options;
    const char* page = std::getenv("ONYX_DOUBLE_PAGE");
    if (page && std::string(page) == "test") options.findAsset = onyx::testing::FindTestPageAsset;
    status = onyx::shell::gtk::Run(app, argc, argv, options);
  }
  Printf("double: exit {}", status);
  return status;
}
