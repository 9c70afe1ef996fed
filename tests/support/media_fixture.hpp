// The media server as the program assembles it, for tests: the real site client and
// cache against the in-process test site, and a raw client for requests.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "api/client.hpp"
#include "cache/cache.hpp"
#include "core/context.hpp"
#include "media/server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_site.hpp"

namespace onyx::media::testing {

using net::testing::RawConn;
using net::testing::RawResponse;
using namespace std::chrono_literals;

// The site's audio endpoint as a real one behaves: the pattern body of size bytes, with
// "bytes=a-b" and "bytes=a-" ranges honoured, and fields that must not pass through.
inline support::Reply AudioReply(const support::Request& req, std::uint64_t size,
                                 std::string contentType = "audio/wav") {
  // Starts from the whole pattern body; a usable Range header then turns it into a 206 with its
  // own stream.
  auto r = support::Reply::Pattern(size, std::move(contentType));
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("ETag", "\"site-tag\"");
  r.headers.emplace_back("Set-Cookie", "session=1");
  r.headers.emplace_back("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
  r.headers.emplace_back("X-Site", "1");
  auto range = req.Header("Range");
  // With no Range header, or one not in byte units, the full body goes out unchanged.
  if (!range || !range->starts_with("bytes=")) return r;
  std::string_view rangeText = std::string_view(*range).substr(6);
  auto dash = rangeText.find('-');
  // The defaults stand wherever from_chars finds no digits, so "bytes=100-" with size 1000 gives
  // 100-999/1000 and a streamSize of 900.
  std::uint64_t first = 0, last = size - 1;
  std::from_chars(rangeText.data(), rangeText.data() + dash, first);
  if (dash + 1 < rangeText.size())
    std::from_chars(rangeText.data() + dash + 1, rangeText.data() + rangeText.size(), last);
  // An end past the body is clamped, so "bytes=0-5000" with size 1000 answers 0-999/1000.
  last = std::min(last, size - 1);
  r.status = 206;
  r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                              std::to_string(last) + "/" + std::to_string(size));
  r.streamSize = last - first + 1;
  // off counts from the start of the range, so byte k of the reply equals PatternByte(first + off
  // + k), the same bytes Pattern(first, n) builds for comparison.
  r.stream = [first](std::uint64_t off, char* out, size_t n) {
    for (size_t k = 0; k < n; ++k) out[k] = support::Reply::PatternByte(first + off + k);
  };
  return r;
}

inline std::string Pattern(std::uint64_t from, std::uint64_t n) {
  std::string s(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) s[i] = support::Reply::PatternByte(from + i);
  return s;
}

class MediaFixture {
 public:
  // An empty siteURL points the client at the in-process test site; the app context exists before
  // the cache and the server because both are started with it.
  explicit MediaFixture(std::string siteURL = "") {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    appCtx = ctx;
    cancelApp = cancel;
    auto c = api::Client::New(siteURL.empty() ? site.URL() : siteURL, "OnyxPlayer/test");
    EXPECT_TRUE(c.has_value());
    client = *c;
    auto k = cache::Cache::New(appCtx, dir.Path(), client);
    EXPECT_TRUE(k.has_value());
    cache = std::move(*k);
    Options o;
    o.Client = client;
    o.Cache = cache;
    // The flag is read on every call, so a test can switch caching on or off after the server has
    // started.
    o.AutoCache = [this] { return autoCache.load(); };
    // Each notification appends its id under mu and wakes WaitCached.
    o.OnCached = [this](const std::string& id) {
      std::lock_guard lk(mu);
      cachedIDs.push_back(id);
      cv.notify_all();
    };
    auto s = Server::Start(appCtx, std::move(o));
    EXPECT_TRUE(s.has_value());
    srv = std::move(*s);
    auto base = srv->BaseURL();
    auto slash = base.find('/', 7);
    host = base.substr(7, slash - 7);
    token = base.substr(slash + 1);
    port = static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1)));
  }
  // Teardown runs in the reverse of construction: the server stops first, then the app context is
  // cancelled, and the cache is released last.
  ~MediaFixture() {
    srv.reset();
    cancelApp();
    cache.reset();
  }

  std::string Request(std::string_view method, std::string_view path,
                      std::string_view headers = "") const {
    return net::testing::Request(method, path, host, headers);
  }
  // Every media path carries the server's token as its first segment.
  std::string Audio(std::string_view id) const { return "/" + token + "/audio/" + std::string(id); }
  std::string Cover(std::string_view id) const { return "/" + token + "/cover/" + std::string(id); }

  // Each call uses a fresh connection; a reply that cannot be read fails the test and comes back
  // with status 0.
  RawResponse Do(std::string_view method, std::string_view path, std::string_view headers = "") {
    RawConn c(port);
    EXPECT_TRUE(c.Send(Request(method, path, headers)));
    auto r = c.Read(method == "HEAD");
    EXPECT_TRUE(r) << method << " " << path;
    return r.value_or(RawResponse{});
  }

  // Puts a file into the cache folder as a finished download would.
  std::filesystem::path PutCached(std::string_view kind, std::string_view name,
                                  const std::string& content) {
    // The kind subfolder must already exist, since an ofstream does not create folders.
    auto p = dir.Path() / std::string(kind) / std::string(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::vector<std::string> FilesIn(std::string_view kind) const {
    std::vector<std::string> out;
    // The iterator throws if the subfolder is missing, and the order of names is unspecified.
    for (const auto& e : std::filesystem::directory_iterator(dir.Path() / std::string(kind))) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  bool WaitCached(size_t n, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lk(mu);
    // This counts every notification since start, repeats included, and is true once at least n
    // have arrived before the timeout.
    return cv.wait_for(lk, timeout, [&] { return cachedIDs.size() >= n; });
  }

  support::TestSite site;
  support::TempDir dir;
  core::Context appCtx;
  core::CancelFunc cancelApp;
  std::shared_ptr<api::Client> client;
  std::shared_ptr<cache::Cache> cache;
  // Starts false, so the server caches nothing by itself until a test sets the flag.
  std::atomic<bool> autoCache = false;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> cachedIDs;
  std::unique_ptr<Server> srv;
  std::string host, token;
  std::uint16_t port = 0;
};

// Checks the one form of every refusal and failure.
inline void ExpectErrorReply(const RawResponse& r, int status, std::string_view message,
                             const std::string& what) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.body, std::string(message) + "\n") << what;
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << what;
  // The length counts the trailing newline, so "Not Found" (9 bytes) must come with Content-Length
  // "10".
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(message.size() + 1)) << what;
}

}  // namespace onyx::media::testing
