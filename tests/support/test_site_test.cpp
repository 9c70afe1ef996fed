// The test site checked with plain libcurl, so later suites can trust what it sends.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_site.hpp"

using namespace onyx;
using namespace std::chrono_literals;

namespace {

// code is libcurl's result, status the HTTP code (0 when none arrived), headers the raw header
// lines joined.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;
  std::string body;
};

// Returning size*n tells libcurl that every byte was taken; any other value would make it abort
// the transfer.
size_t Append(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// An empty CURLOPT_PROXY turns proxies off whatever the environment says. Setting
// CURLOPT_ACCEPT_ENCODING makes libcurl send the header and decode the reply, so body is always
// the decoded text.
Fetched Fetch(const std::string& url, const std::string& acceptEncoding = "",
              long timeoutMs = 20000) {
  Fetched f;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (!acceptEncoding.empty()) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, acceptEncoding.c_str());
  f.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(h);
  return f;
}

}  // namespace

// "/a?x=2" misses the exact route and falls to the bare path "/a". "/b" matches nothing and
// reaches OnAny, whose body echoes the target.
TEST(TestSite, RoutesByMethodTargetAndPathAndRecordsRequests) {
  support::TestSite site;
  site.On("GET", "/a?x=1", support::Reply::Text(200, "exact"));
  site.On("/a", support::Reply::Text(201, "path"));
  site.OnAny(
      [](const support::Request& r) { return support::Reply::Text(418, "any " + r.target); });

  struct Case {
    std::string target;
    long status;
    std::string body;
  } cases[] = {
      {"/a?x=1", 200, "exact"},
      {"/a?x=2", 201, "path"},
      {"/a", 201, "path"},
      {"/b", 418, "any /b"},
  };
  for (const auto& c : cases) {
    auto f = Fetch(site.URL() + c.target);
    EXPECT_EQ(f.code, CURLE_OK) << c.target;
    EXPECT_EQ(f.status, c.status) << c.target;
    EXPECT_EQ(f.body, c.body) << c.target;
  }
  auto reqs = site.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[1].target, "/a?x=2");
  // The lower-case "host" shows that the lookup ignores case.
  EXPECT_EQ(reqs[3].Header("host"), "127.0.0.1:" + std::to_string(site.Port()));
  EXPECT_FALSE(reqs[3].Header("X-Nothing").has_value());
}

// The same /gz route is compressed only when the request asks for gzip. /short declares 10 bytes
// but sends 5. /drop cuts a 100000-byte pattern after 1000 bytes.
TEST(TestSite, GzipOnlyWhenAskedAndLengthsThatLie) {
  support::TestSite site;
  auto zipped = support::Reply::Text(200, std::string(5000, 'z'));
  zipped.gzip = true;
  site.On("/gz", zipped);
  auto shorter = support::Reply::Text(200, "12345");
  shorter.contentLength = 10;
  site.On("/short", shorter);
  site.On("/drop", [] {
    auto r = support::Reply::Pattern(100000);
    r.dropAfter = 1000;
    return r;
  }());

  auto plain = Fetch(site.URL() + "/gz");
  EXPECT_EQ(plain.body, std::string(5000, 'z'));
  EXPECT_EQ(plain.headers.find("Content-Encoding"), std::string::npos);
  auto gz = Fetch(site.URL() + "/gz", "gzip");
  EXPECT_EQ(gz.code, CURLE_OK);
  EXPECT_EQ(gz.body, std::string(5000, 'z'));
  EXPECT_NE(gz.headers.find("Content-Encoding: gzip"), std::string::npos);

  auto s = Fetch(site.URL() + "/short");
  // The socket closes before the declared length arrives, which libcurl reports as
  // CURLE_PARTIAL_FILE while keeping the bytes it got.
  EXPECT_EQ(s.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(s.body, "12345");

  auto d = Fetch(site.URL() + "/drop");
  EXPECT_EQ(d.code, CURLE_PARTIAL_FILE);
  ASSERT_EQ(d.body.size(), 1000u);
  for (size_t i = 0; i < d.body.size(); ++i) ASSERT_EQ(d.body[i], support::Reply::PatternByte(i));
}

TEST(TestSite, ChunkedAndStreamedBodiesArriveWhole) {
  support::TestSite site;
  // 3 MiB is 192 chunks of 16 KiB, so the extra 17 bytes make a short last chunk. The 20 ms pause
  // falls at the midpoint.
  auto r = support::Reply::Pattern(3 * 1024 * 1024 + 17);
  r.chunked = true;
  r.midBodyDelay = 20ms;
  site.On("/big", r);
  auto f = Fetch(site.URL() + "/big");
  EXPECT_EQ(f.code, CURLE_OK);
  ASSERT_EQ(f.body.size(), r.streamSize);
  // Samples every 4099th byte against the pattern.
  for (size_t i = 0; i < f.body.size(); i += 4099)
    ASSERT_EQ(f.body[i], support::Reply::PatternByte(i)) << i;
}

// Both requests are recorded before their handlers run or their delays start, so
// WaitForRequests(2) guarantees both are in progress. Finishing well under the 60 s header delay
// shows Stop cut both short.
TEST(TestSite, StopEndsDelaysAndBlockingHandlersAtOnce) {
  auto site = std::make_unique<support::TestSite>();
  auto slow = support::Reply::Text(200, "late");
  slow.headerDelay = 60s;
  site->On("/slow", slow);
  site->On("/blocks", [](const support::Request& r) {
    r.stop.Wait();
    return support::Reply::Text(200, "stopped");
  });
  std::atomic<int> finished = 0;
  std::thread a([&, url = site->URL()] {
    Fetch(url + "/slow", "", 120000);
    ++finished;
  });
  std::thread b([&, url = site->URL()] {
    Fetch(url + "/blocks", "", 120000);
    ++finished;
  });
  ASSERT_TRUE(site->WaitForRequests(2));
  auto start = std::chrono::steady_clock::now();
  site.reset();
  a.join();
  b.join();
  EXPECT_EQ(finished.load(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(TempDir, RemovesItsFolderWithContents) {
  std::filesystem::path p;
  {
    support::TempDir dir;
    p = dir.Path();
    // Taking owner write off "a" leaves "a/b" impossible to delete until the destructor restores
    // permissions.
    std::filesystem::create_directories(p / "a" / "b");
    std::filesystem::permissions(
        p / "a", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_TRUE(std::filesystem::is_directory(p / "a" / "b"));
  }
  EXPECT_FALSE(std::filesystem::exists(p));
}
