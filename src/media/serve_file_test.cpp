// ServeFile: the file reply's framing around net::ServeFileContent, and its failures,
// which must leave the reply untouched so that the caller can still answer.
#include <gtest/gtest.h>

#include "media/server.hpp"
#include "net/server.hpp"
#include "tests/support/env.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"

#include <fstream>

using namespace onyx;

TEST(ServeFile, SetsItsFieldsOrFailsWithoutWriting) {
  support::TempDir dir;
  // Ten bytes "0123456789", so the range 2-4 yields "234".
  std::ofstream(dir.Path() / "a.mp3", std::ios::binary) << "0123456789";
  // A folder with an audio file's name, which OpenRegular refuses as not a regular file.
  std::filesystem::create_directory(dir.Path() / "folder.mp3");

  std::mutex mu;
  std::string failure;
  net::Options o;
  o.Handler = [&](net::ResponseWriter& w, net::Request& r) {
    // The request path without its leading slash names a file under the temporary folder.
    auto st = media::ServeFile(w, r, dir.Path() / r.Path.substr(1), "audio/mpeg");
    if (!st) {
      // The handler runs on a server thread while the test reads failure, so the mutex guards it.
      std::lock_guard lk(mu);
      failure = st.error().Message();
      // Nothing was written: the caller is free to answer in its own way.
      EXPECT_FALSE(w.HeaderWritten());
      EXPECT_FALSE(w.Headers().Has("Content-Type"));
      // The status 599 marks the caller's own answer, so the test can tell that ServeFile wrote
      // nothing before it.
      net::ReplyError(w, 599, "caller's answer");
    }
  };
  auto srv = std::move(*net::Server::Start("127.0.0.1", std::move(o)));
  auto get = [&](std::string path, std::string extra = "") {
    return net::testing::RoundTrip(srv->Port(),
                                   net::testing::Request("GET", path, srv->Addr(), extra));
  };

  auto r = get("/a.mp3", "Range: bytes=2-4\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "234");
  EXPECT_EQ(r->Header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(r->Header("Cache-Control"), "no-store");
  EXPECT_EQ(r->Header("Accept-Ranges"), "bytes");
  EXPECT_TRUE(r->Header("Last-Modified"));

  r = get("/missing.mp3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 599);
  {
    std::lock_guard lk(mu);
    // SystemText gives the platform's wording for a missing file, from errno or the Windows error
    // code.
    EXPECT_EQ(failure, "open " + (dir.Path() / "missing.mp3").string() + ": " +
                           support::SystemText(ENOENT, 2 /* ERROR_FILE_NOT_FOUND */));
  }
  r = get("/folder.mp3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 599);
  std::lock_guard lk(mu);
  // OpenRegular's own text for a folder, with no system message.
  EXPECT_EQ(failure, "open " + (dir.Path() / "folder.mp3").string() + ": not a regular file");
}
