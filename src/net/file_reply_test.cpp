// The file reply against RFC 9110: one table of Range and conditional requests, each
// checked for status, Content-Range, Content-Length and body (multipart bodies parsed).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "net/file_reply.hpp"
#include "net/http_date.hpp"
#include "net/server.hpp"
#include "tests/support/env.hpp"
#include "tests/support/http_client.hpp"

using namespace onyx;
using net::testing::RawConn;
using net::testing::RawResponse;

namespace {

constexpr std::int64_t kModTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
const std::string kLastModified = "Sun, 06 Nov 1994 08:49:37 GMT";

std::string FileBytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('A' + (i * 7 + i / 26) % 26);
  return s;
}

// A file on disk with a known modification time, served by ServeFileContent.
class FileServer {
 public:
  explicit FileServer(std::string content) : content_(std::move(content)) {
    path_ = std::filesystem::temp_directory_path() / ("onyx-net-file-" + core::RandomHex(8));
    std::ofstream(path_, std::ios::binary) << content_;
    net::Options o;
    o.Handler = [this](net::ResponseWriter& w, net::Request& r) {
      int fd = support::OpenForReading(path_);
      w.Headers().Set("Content-Type", "text/plain");
      // The reply takes the modification time as given: a fixed one keeps the dates known.
      net::ServeFileContent(w, r, fd, content_.size(), kModTime);
      ::close(fd);
    };
    srv_ = std::move(*net::Server::Start("127.0.0.1", std::move(o)));
  }
  ~FileServer() { std::filesystem::remove(path_); }

  RawResponse Do(RawConn& c, std::string_view method, const std::vector<std::string>& headers) {
    std::string lines;
    for (const auto& h : headers) lines += h + "\r\n";
    EXPECT_TRUE(c.Send(net::testing::Request(method, "/f", srv_->Addr(), lines)));
    auto r = c.Read(method == "HEAD");
    EXPECT_TRUE(r);
    return r.value_or(RawResponse{});
  }
  std::uint16_t Port() const { return srv_->Port(); }
  const std::string& Content() const { return content_; }

 private:
  std::string content_;
  std::filesystem::path path_;
  std::unique_ptr<net::Server> srv_;
};

struct Part {
  std::string ContentType, ContentRange, Data;
  friend bool operator==(const Part&, const Part&) = default;
};

// Splits a multipart/byteranges body as RFC 2046 lays it out; fails the test on any
// deviation from the syntax.
std::vector<Part> ParseMultipart(const RawResponse& r) {
  auto ct = r.Header("Content-Type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  EXPECT_TRUE(ct.starts_with(prefix)) << ct;
  std::string delim = "--" + ct.substr(prefix.size());
  std::vector<Part> parts;
  std::string_view body = r.body;
  EXPECT_TRUE(body.starts_with(delim + "\r\n"));
  size_t pos = delim.size() + 2;
  for (;;) {
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) {
      ADD_FAILURE() << "unterminated part header";
      return parts;
    }
    Part p;
    std::string_view head = body.substr(pos, headEnd - pos);
    size_t i = 0;
    while (i < head.size()) {
      size_t e = head.find("\r\n", i);
      if (e == std::string_view::npos) e = head.size();
      auto line = head.substr(i, e - i);
      if (line.starts_with("Content-Type: ")) p.ContentType = line.substr(14);
      if (line.starts_with("Content-Range: ")) p.ContentRange = line.substr(15);
      i = e + 2;
    }
    size_t dataStart = headEnd + 4;
    size_t next = body.find("\r\n" + delim, dataStart);
    if (next == std::string_view::npos) {
      ADD_FAILURE() << "missing delimiter";
      return parts;
    }
    p.Data = body.substr(dataStart, next - dataStart);
    parts.push_back(p);
    pos = next + 2 + delim.size();
    if (body.substr(pos) == "--\r\n") break;
    if (body.substr(pos, 2) != "\r\n") {
      ADD_FAILURE() << "bad delimiter line";
      return parts;
    }
    pos += 2;
  }
  return parts;
}

}  // namespace

TEST(FileReply, ConformsToRFC9110) {
  FileServer fs(FileBytes(100));
  const std::string& f = fs.Content();
  const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const std::string later = "Mon, 07 Nov 1994 08:49:37 GMT";
  struct Case {
    std::string Name;
    std::string Method;
    std::vector<std::string> Headers;
    int Status;
    std::string ContentRange;  // "" when absent
    std::string Body;          // for 200/206 single; ignored for multipart
    std::vector<Part> Parts;   // multipart
  } cases[] = {
      // Plain replies.
      {"whole file", "GET", {}, 200, "", f},
      {"HEAD", "HEAD", {}, 200, "", ""},
      // Single ranges.
      {"first byte", "GET", {"Range: bytes=0-0"}, 206, "bytes 0-0/100", f.substr(0, 1)},
      {"int range", "GET", {"Range: bytes=10-19"}, 206, "bytes 10-19/100", f.substr(10, 10)},
      {"open ended", "GET", {"Range: bytes=90-"}, 206, "bytes 90-99/100", f.substr(90)},
      {"suffix", "GET", {"Range: bytes=-5"}, 206, "bytes 95-99/100", f.substr(95)},
      {"suffix longer than file", "GET", {"Range: bytes=-500"}, 206, "bytes 0-99/100", f},
      {"last-pos past the end",
       "GET",
       {"Range: bytes=50-1000"},
       206,
       "bytes 50-99/100",
       f.substr(50)},
      {"whole file as range", "GET", {"Range: bytes=0-"}, 206, "bytes 0-99/100", f},
      {"one of two satisfiable",
       "GET",
       {"Range: bytes=200-300, 3-4"},
       206,
       "bytes 3-4/100",
       f.substr(3, 2)},
      // Several ranges.
      {"two ranges",
       "GET",
       {"Range: bytes=0-1,4-5"},
       206,
       "",
       "",
       {{"text/plain", "bytes 0-1/100", f.substr(0, 2)},
        {"text/plain", "bytes 4-5/100", f.substr(4, 2)}}},
      {"three forms, out of order",
       "GET",
       {"Range: bytes=-3, 10-12, 50-50"},
       206,
       "",
       "",
       {{"text/plain", "bytes 97-99/100", f.substr(97)},
        {"text/plain", "bytes 10-12/100", f.substr(10, 3)},
        {"text/plain", "bytes 50-50/100", f.substr(50, 1)}}},
      // Unsatisfiable, and ranges that are ignored.
      {"past the end", "GET", {"Range: bytes=100-"}, 416, "bytes */100", ""},
      {"all past the end", "GET", {"Range: bytes=100-101, 200-"}, 416, "bytes */100", ""},
      {"zero suffix", "GET", {"Range: bytes=-0"}, 416, "bytes */100", ""},
      {"invalid range set", "GET", {"Range: bytes=5-4"}, 200, "", f},
      {"unknown unit", "GET", {"Range: lines=1-2"}, 200, "", f},
      {"overlapping beyond size", "GET", {"Range: bytes=0-99,0-99"}, 200, "", f},
      {"two Range fields", "GET", {"Range: bytes=0-0", "Range: bytes=1-1"}, 200, "", f},
      {"HEAD ignores Range", "HEAD", {"Range: bytes=0-9"}, 200, "", ""},
      // If-Modified-Since.
      {"IMS equal", "GET", {"If-Modified-Since: " + kLastModified}, 304, "", ""},
      {"IMS later", "GET", {"If-Modified-Since: " + later}, 304, "", ""},
      {"IMS earlier", "GET", {"If-Modified-Since: " + before}, 200, "", f},
      {"IMS rfc850 form",
       "GET",
       {"If-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT"},
       304,
       "",
       ""},
      {"IMS asctime form", "GET", {"If-Modified-Since: Sun Nov  6 08:49:37 1994"}, 304, "", ""},
      {"IMS invalid", "GET", {"If-Modified-Since: yesterday"}, 200, "", f},
      {"IMS on HEAD", "HEAD", {"If-Modified-Since: " + kLastModified}, 304, "", ""},
      {"IMS before Range",
       "GET",
       {"If-Modified-Since: " + kLastModified, "Range: bytes=0-0"},
       304,
       "",
       ""},
      {"IMS ignored with If-None-Match",
       "GET",
       {"If-None-Match: \"x\"", "If-Modified-Since: " + kLastModified},
       200,
       "",
       f},
      // If-Unmodified-Since.
      {"IUS equal", "GET", {"If-Unmodified-Since: " + kLastModified}, 200, "", f},
      {"IUS earlier", "GET", {"If-Unmodified-Since: " + before}, 412, "", ""},
      {"IUS earlier with Range",
       "GET",
       {"If-Unmodified-Since: " + before, "Range: bytes=0-0"},
       412,
       "",
       ""},
      {"IUS invalid", "GET", {"If-Unmodified-Since: soon"}, 200, "", f},
      {"IUS later with Range",
       "GET",
       {"If-Unmodified-Since: " + later, "Range: bytes=0-0"},
       206,
       "bytes 0-0/100",
       f.substr(0, 1)},
      // If-Match / If-None-Match: no entity tag exists.
      {"If-Match any", "GET", {"If-Match: *"}, 200, "", f},
      {"If-Match tag", "GET", {"If-Match: \"abc\""}, 412, "", ""},
      {"If-Match any overrides IUS",
       "GET",
       {"If-Match: *", "If-Unmodified-Since: " + before},
       200,
       "",
       f},
      {"If-None-Match any", "GET", {"If-None-Match: *"}, 304, "", ""},
      {"If-None-Match tag", "GET", {"If-None-Match: \"abc\""}, 200, "", f},
      // If-Range.
      {"If-Range same date",
       "GET",
       {"If-Range: " + kLastModified, "Range: bytes=0-4"},
       206,
       "bytes 0-4/100",
       f.substr(0, 5)},
      {"If-Range other date", "GET", {"If-Range: " + later, "Range: bytes=0-4"}, 200, "", f},
      {"If-Range entity tag", "GET", {"If-Range: \"abc\"", "Range: bytes=0-4"}, 200, "", f},
      {"If-Range weak tag", "GET", {"If-Range: W/\"abc\"", "Range: bytes=0-4"}, 200, "", f},
      {"If-Range garbage", "GET", {"If-Range: whenever", "Range: bytes=0-4"}, 200, "", f},
      {"If-Range without Range", "GET", {"If-Range: " + later}, 200, "", f},
      {"If-Range failing beats unsatisfiable",
       "GET",
       {"If-Range: " + later, "Range: bytes=500-"},
       200,
       "",
       f},
  };
  RawConn c(fs.Port());
  for (const auto& tc : cases) {
    auto r = fs.Do(c, tc.Method, tc.Headers);
    EXPECT_EQ(r.status, tc.Status) << tc.Name;
    EXPECT_EQ(r.Header("Content-Range").value_or(""), tc.ContentRange) << tc.Name;
    EXPECT_EQ(r.Header("Accept-Ranges"), "bytes") << tc.Name;
    EXPECT_EQ(r.Header("Last-Modified"), kLastModified) << tc.Name;
    EXPECT_FALSE(r.chunked) << tc.Name;
    const bool head = tc.Method == "HEAD";
    switch (tc.Status) {
      case 200:
      case 206:
        if (!tc.Parts.empty()) {
          EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << tc.Name;
          EXPECT_EQ(ParseMultipart(r), tc.Parts) << tc.Name;
        } else {
          EXPECT_EQ(r.Header("Content-Type"), "text/plain") << tc.Name;
          EXPECT_EQ(r.Header("Content-Length"), std::to_string(head ? f.size() : tc.Body.size()))
              << tc.Name;
          EXPECT_EQ(r.body, tc.Body) << tc.Name;
        }
        break;
      case 304:
        EXPECT_FALSE(r.Header("Content-Type")) << tc.Name;
        EXPECT_FALSE(r.Header("Content-Length")) << tc.Name;
        EXPECT_EQ(r.body, "") << tc.Name;
        break;
      case 412:
        EXPECT_EQ(r.Header("Content-Length"), "0") << tc.Name;
        EXPECT_EQ(r.body, "") << tc.Name;
        break;
      case 416:
        EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << tc.Name;
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << tc.Name;
        break;
    }
  }
}

TEST(FileReply, LargeFileRangesStreamFromDisk) {
  FileServer fs(FileBytes(10 * 1024 * 1024));
  const std::string& f = fs.Content();
  RawConn c(fs.Port());
  auto r = fs.Do(c, "GET", {});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == f);
  for (std::uint64_t start : {0ull, 65536ull * 7 + 3, 10ull * 1024 * 1024 - 65536}) {
    auto want = f.substr(start, 65536);
    r = fs.Do(c, "GET",
              {"Range: bytes=" + std::to_string(start) + "-" + std::to_string(start + 65535)});
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(r.body == want) << start;
  }
  r = fs.Do(c, "GET", {"Range: bytes=0-9, 5000000-5999999"});
  auto parts = ParseMultipart(r);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(parts[1].Data == f.substr(5000000, 1000000));
}

TEST(FileReply, EmptyFileIgnoresRanges) {
  FileServer fs("");
  RawConn c(fs.Port());
  auto r = fs.Do(c, "GET", {"Range: bytes=0-"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
}
