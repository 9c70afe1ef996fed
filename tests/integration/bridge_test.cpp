// The browser bridge over real HTTP: bound calls, events, and the checks that keep other
// origins and other local names out.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "core/log.hpp"
#include "shell/browser/bridge.hpp"
#include "tests/integration/app_fixture.hpp"
#include "tests/support/alloc_limit.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

using namespace onyx;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Reply {
  int status = 0;
  std::string head, body;
};

// One request on a fresh connection; reads until the server closes it or wait has passed.
// A write the server cut short is still read: it may have answered before closing (an
// oversized body is refused from its declared length).
Reply Send(std::uint16_t port, const std::string& raw, std::chrono::milliseconds wait = 10s) {
  Reply r;
  net::testing::RawConn c(port);
  if (!c.Connected()) return r;
  c.Send(raw);
  std::string all = c.ReadAll(wait);
  auto split = all.find("\r\n\r\n");
  if (split == std::string::npos) return r;
  r.head = all.substr(0, split);
  r.body = all.substr(split + 4);
  if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
  return r;
}

std::string Post(const std::string& host, const std::string& path, const std::string& body,
                 const std::string& extra = "") {
  return net::testing::Request("POST", path, host,
                               "Content-Type: application/json\r\nConnection: close\r\n" + extra, body);
}

std::string Get(const std::string& host, const std::string& path) {
  return net::testing::Request("GET", path, host, "Connection: close\r\n");
}

struct Fixture {
  itest::DataFolders folders;
  support::TestSite site;
  app::App app;
  std::unique_ptr<shell::browser::Bridge> bridge;
  std::vector<std::string> opened;

  Fixture() {
    site.On("GET", "/api/tracks?sort=newest&page=1", support::Reply::JSON(itest::TracksPage(2)));
    site.On("POST", "/api/tracks/t1/play", support::Reply::JSON(R"({"ok":true,"counted":true})"));
    auto b = shell::browser::Bridge::Start(app);
    EXPECT_TRUE(b.has_value());
    bridge = std::move(*b);
    bridge->SetOpenerForTest([this](const std::string& u) { opened.push_back(u); });
  }
  void Start() { itest::StartApp(app, site.URL(), bridge.get(), core::Context::Background()); }
  ~Fixture() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 2s);
    bridge->Stop(ctx);
    app.Shutdown();
  }
  std::uint16_t Port() const {
    return static_cast<std::uint16_t>(std::stoi(bridge->Host().substr(10)));
  }
  std::string Call(const std::string& op) const { return "/" + bridge->Token() + "/call/" + op; }
};

}  // namespace

TEST(Bridge, PageURLShape) {
  Fixture f;
  auto url = f.bridge->PageURL();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_EQ(f.bridge->Token().size(), 32u);
  EXPECT_EQ(f.bridge->Token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(url, "http://" + f.bridge->Host() + "/" + f.bridge->Token() + "/");
}

// The page's origin (and its local storage with it) stays the same from run to run: the
// port of the last run is taken again when it is free.
TEST(Bridge, KeepsThePortOfTheLastRunWhenItIsFree) {
  support::TempDir dir;
  const fs::path portFile = dir.Path() / "config" / "browser-port";
  app::App app;
  auto start = [&]() -> std::uint16_t {
    auto b = shell::browser::Bridge::Start(app, portFile);
    if (!b) {
      ADD_FAILURE() << b.error().Message();
      return 0;
    }
    auto port = static_cast<std::uint16_t>(std::stoi((*b)->Host().substr(10)));
    // The bridge answers there.
    auto r = Send(port, Get((*b)->Host(), "/" + (*b)->Token()));
    EXPECT_EQ(r.status, 301);
    return port;
  };
  auto kept = [&] {
    std::ifstream in(portFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // No file yet (nor its folder): any free port, and the file keeps it.
  const auto first = start();
  ASSERT_NE(first, 0);
  EXPECT_EQ(kept(), std::to_string(first) + "\n");
  EXPECT_EQ(start(), first);
  EXPECT_EQ(start(), first);

  // Busy with another listener: a new port, which the file keeps from now on.
  std::uint16_t second = 0;
  {
    auto squatter = net::Listener::Listen("127.0.0.1", first);
    ASSERT_TRUE(squatter) << squatter.error().Message();
    log::Capture cap;
    second = start();
    EXPECT_NE(second, first);
    EXPECT_TRUE(cap.Contains("bridge: port " + std::to_string(first) +
                             " of the last run is not free"))
        << ::testing::PrintToString(cap.Lines());
  }
  ASSERT_NE(second, 0);
  EXPECT_EQ(kept(), std::to_string(second) + "\n");
  EXPECT_EQ(start(), second);

  // A file that holds no port is passed over, said, and rewritten.
  const std::vector<std::string> brokenFiles = {
      "", "\n", "abc", "0", "65536", "123456", "12 34", "-80", "80\n\n", std::string("8\0" "0", 3),
      std::string(4096, '9')};
  for (const auto& broken : brokenFiles) {
    SCOPED_TRACE(::testing::PrintToString(broken));
    std::ofstream(portFile, std::ios::binary | std::ios::trunc) << broken;
    log::Capture cap;
    const auto port = start();
    ASSERT_NE(port, 0);
    EXPECT_EQ(kept(), std::to_string(port) + "\n");
    EXPECT_TRUE(cap.Contains("bridge: " + portFile.string() + " holds no port, taking a new one"))
        << ::testing::PrintToString(cap.Lines());
  }

  // Without a file, any free port, and nothing is written.
  fs::remove(portFile);
  auto b = shell::browser::Bridge::Start(app);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_FALSE(fs::exists(portFile));
}

TEST(Bridge, CallsBeforeAndAfterStartup) {
  Fixture f;
  auto early = Send(f.Port(), Post(f.bridge->Host(), f.Call("Init"), "[]"));
  EXPECT_EQ(early.status, 200);
  EXPECT_NE(early.body.find("\"startupError\":\"app is still starting\""), std::string::npos)
      << early.body;
  auto rejected = Send(f.Port(), Post(f.bridge->Host(), f.Call("RecordPlay"), "[\"t1\"]"));
  EXPECT_EQ(rejected.status, 200);
  EXPECT_EQ(rejected.body, R"({"ok":false,"error":"app is still starting"})");

  f.Start();
  auto init = Send(f.Port(), Post(f.bridge->Host(), f.Call("Init"), "[]"));
  EXPECT_EQ(init.status, 200);
  EXPECT_NE(init.body.find("\"ok\":true,\"result\":{\"mediaBaseURL\":\"http://127.0.0.1:"),
            std::string::npos)
      << init.body;
  auto lib = Send(f.Port(), Post(f.bridge->Host(), f.Call("LoadLibrary"), "[]"));
  EXPECT_NE(lib.body.find("\"online\":true"), std::string::npos) << lib.body;
  auto open = Send(f.Port(), Post(f.bridge->Host(), f.Call("OpenTrackPage"), "[\"a b\"]"));
  EXPECT_EQ(open.body, R"({"ok":true,"result":null})");
  ASSERT_EQ(f.opened.size(), 1u);
  EXPECT_EQ(f.opened[0], f.site.URL() + "/track/a%20b");
}

TEST(Bridge, RefusesBadCallsAndForeignRequests) {
  Fixture f;
  f.Start();
  const std::string host = f.bridge->Host();
  const std::string tok = f.bridge->Token();
  std::string wrongTok = tok;
  wrongTok.back() = wrongTok.back() == 'a' ? 'b' : 'a';
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"unknown op", Post(host, f.Call("Nope"), "[]"), 400},
      {"wrong count", Post(host, f.Call("RecordPlay"), "[]"), 400},
      {"wrong type", Post(host, f.Call("SetAutoCache"), "[1]"), 400},
      {"not json", Post(host, f.Call("Init"), "hello"), 400},
      {"oversized", Post(host, f.Call("Init"), "[" + std::string(2 << 20, ' ') + "]"), 400},
      {"wrong token", Post(host, "/" + wrongTok + "/call/Init", "[]"), 404},
      {"short token", Post(host, "/" + tok.substr(1) + "/call/Init", "[]"), 404},
      {"foreign host", Post("evil.example:80", f.Call("Init"), "[]"), 403},
      {"localhost name", Post("localhost:" + host.substr(10), f.Call("Init"), "[]"), 403},
      {"foreign origin", Post(host, f.Call("Init"), "[]", "Origin: http://evil.example\r\n"), 403},
      {"own origin", Post(host, f.Call("Init"), "[]", "Origin: http://" + host + "\r\n"), 200},
      {"GET on a call", Get(host, f.Call("Init")), 405},
      {"page", Get(host, "/" + tok + "/"), 200},
      {"missing asset", Get(host, "/" + tok + "/assets/nothing.js"), 404},
      {"page wrong token", Get(host, "/" + wrongTok + "/"), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(f.Port(), c.request);
    EXPECT_EQ(r.status, c.status) << r.head << "\n" << r.body.substr(0, 200);
  }
  // Nothing was done by the refused calls: the setting is unchanged.
  EXPECT_TRUE(f.app.Ops().Init().Settings.AutoCache);
}

TEST(Bridge, EventsReachEverySubscriber) {
  Fixture f;
  f.Start();
  std::string req = Get(f.bridge->Host(), "/" + f.bridge->Token() + "/events");
  Reply a, b;
  std::jthread ta([&] { a = Send(f.Port(), req, 3s); });
  std::jthread tb([&] { b = Send(f.Port(), req, 3s); });
  ASSERT_TRUE(support::Eventually([&] { return f.bridge->SubscriberCount() == 2; }));
  ASSERT_TRUE(f.app.Ops().RecordPlay("t1"));
  ta.join();
  tb.join();
  for (auto* r : {&a, &b}) {
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->head.find("text/event-stream"), std::string::npos);
    EXPECT_NE(r->body.find("event: plays:status\ndata: {\"pending\":1,"), std::string::npos)
        << r->body;
  }
}

// The page's request to open a track page goes to the desktop's launcher; one that fails,
// or is not there, leaves a line in the log.
TEST(Bridge, ABrowserLauncherThatFailsIsLogged) {
#ifdef _WIN32
  GTEST_SKIP() << "replaces xdg-open through PATH; Windows opens addresses with ShellExecute";
#else
  support::TempDir dir;
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  app::App app;
  auto b = shell::browser::Bridge::Start(app);
  ASSERT_TRUE(b.has_value());
  log::Capture cap;
  auto logged = [&](const std::string& line) {
    return support::Eventually([&] { return cap.Contains(line); });
  };

  ::setenv("PATH", dir.Path().c_str(), 1);
  (*b)->OpenURL("http://127.0.0.1:9/track/a");
  EXPECT_TRUE(logged("open http://127.0.0.1:9/track/a: xdg-open: No such file or directory"));

  {
    std::ofstream script(dir.Path() / "xdg-open");
    script << "#!/bin/sh\nexit 3\n";
  }
  fs::permissions(dir.Path() / "xdg-open", fs::perms::owner_all);
  (*b)->OpenURL("http://127.0.0.1:9/track/b");
  EXPECT_TRUE(logged("open http://127.0.0.1:9/track/b: xdg-open exited with status 3"));
  ::setenv("PATH", oldPath.c_str(), 1);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 2s);
  (*b)->Stop(ctx);
#endif
}

// The system's opener would also run programs and open files: only web addresses reach it.
TEST(Bridge, OnlyWebAddressesAreOpened) {
  app::App app;
  auto b = shell::browser::Bridge::Start(app);
  ASSERT_TRUE(b.has_value());
  log::Capture cap;
  for (std::string url : {"file:///etc/passwd", "C:\\Windows\\notepad.exe", "javascript:1", ""}) {
    (*b)->OpenURL(url);
    EXPECT_TRUE(cap.Contains("open " + url + ": not a web address")) << url;
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 2s);
  (*b)->Stop(ctx);
}

// JSON nested far deeper than our documents ever are is an ordinary decode error at each
// door it can come through, however deep: each door answers it as it answers any bad
// document, and nothing runs out of stack.
TEST(Bridge, DeepJSONIsAnOrdinaryErrorAtEveryDoor) {
  const std::string kTooDeep = "json: exceeded max depth of 64";
  struct Door {
    std::string name;
    // The door's document with the deep value inside.
    std::function<std::string(const std::string& deep)> document;
    // Stores the document before start-up, for the doors that are files.
    std::string file;
    // Passes the document through the door once started, and checks the answer.
    std::function<void(Fixture&, const std::string& doc, log::Capture&)> check;
  } doors[] = {
      {"a bound call's arguments", [](const std::string& deep) { return "[\"t1\"," + deep + "]"; },
       "",
       [&](Fixture& f, const std::string& doc, log::Capture&) {
         auto r = Send(f.Port(), Post(f.bridge->Host(), f.Call("RecordPlay"), doc));
         EXPECT_EQ(r.status, 400);
         EXPECT_EQ(r.body, R"({"ok":false,"error":"arguments: )" + kTooDeep + R"("})");
       }},
      {"the settings file",
       [](const std::string& deep) { return R"({"autoCache":false,"more":)" + deep + "}"; },
       "settings.json",
       [&](Fixture& f, const std::string&, log::Capture& cap) {
         EXPECT_TRUE(f.app.Ops().Init().Settings.AutoCache);  // the default
         EXPECT_TRUE(cap.Contains("settings unreadable, using defaults: decode settings.json: " +
                                  kTooDeep));
       }},
      {"the play queue file",
       [](const std::string& deep) { return R"({"version":1,"entries":[],"more":)" + deep + "}"; },
       "plays-queue.json",
       [&](Fixture& f, const std::string& doc, log::Capture& cap) {
         EXPECT_TRUE(cap.Contains("plays: decode plays-queue.json: " + kTooDeep +
                                  "; moving it to " +
                                  (f.folders.Config() / "plays-queue.json.corrupt-").string()))
             << ::testing::PrintToString(cap.Lines());
         std::vector<fs::path> aside;
         for (const auto& e : fs::directory_iterator(f.folders.Config())) {
           if (e.path().filename().string().starts_with("plays-queue.json.corrupt-"))
             aside.push_back(e.path());
         }
         ASSERT_EQ(aside.size(), 1u);
         std::ifstream in(aside[0], std::ios::binary);
         EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), doc);
         ASSERT_TRUE(f.app.Ops().RecordPlay("t1"));  // into a fresh file
         EXPECT_TRUE(fs::exists(f.folders.Config() / "plays-queue.json"));
       }},
      {"a page of the site",
       [](const std::string& deep) {
         return R"({"tracks":[{"id":"t7","title":)" + deep +
                R"(,"slug":"s"}],"hasMore":false,"page":1})";
       },
       "",
       [&](Fixture& f, const std::string& doc, log::Capture&) {
         ASSERT_TRUE(f.app.Ops().LoadLibrary().Online);
         const fs::path snapshot = f.folders.Config() / "library.json";
         auto read = [&] {
           std::ifstream in(snapshot, std::ios::binary);
           return std::string(std::istreambuf_iterator<char>(in), {});
         };
         const std::string before = read();
         f.site.On("GET", "/api/tracks?sort=newest&page=1", support::Reply::JSON(doc));
         auto lib = f.app.Ops().LoadLibrary();
         EXPECT_FALSE(lib.Online);
         EXPECT_EQ(lib.Error, "fetch tracks page 1: " + kTooDeep);
         ASSERT_TRUE(lib.Tracks.has_value());
         EXPECT_EQ(lib.Tracks->size(), 2u);  // from the snapshot, which stays
         EXPECT_EQ(read(), before);
       }},
  };
  struct Depth {
    std::string name;
    std::string deep;
  } depths[] = {
      {"one level past the limit", std::string(64, '[') + std::string(64, ']')},
      {"5,000 arrays", std::string(5000, '[') + std::string(5000, ']')},
      {"10,000 objects, left open",
       [] {
         std::string s;
         for (int i = 0; i < 10000; ++i) s += "{\"a\":";
         return s + "1";
       }()},
  };
  for (const auto& depth : depths) {
    for (const auto& door : doors) {
      SCOPED_TRACE(door.name + ", " + depth.name);
      const std::string doc = door.document(depth.deep);
      Fixture f;
      if (!door.file.empty()) {
        fs::create_directories(f.folders.Config());
        std::ofstream(f.folders.Config() / door.file, std::ios::binary) << doc;
      }
      log::Capture cap;
      f.Start();
      door.check(f, doc, cap);
    }
  }
}

// Memory that runs out while the library's answer is made is an error like any other: the
// call answers 500 with what happened, and the process goes on. The snapshot goes to its
// file in small pieces, so the same shortage does not keep it from being saved.
TEST(Bridge, MemoryRunningOutInALoadIsAnErrorNotACrash) {
  Fixture f;
  f.Start();
  const std::string load = Post(f.bridge->Host(), f.Call("LoadLibrary"), "[]");
  ASSERT_EQ(Send(f.Port(), load).status, 200);
  const fs::path snapshot = f.folders.Config() / "library.json";
  auto read = [&] {
    std::ifstream in(snapshot, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = read();
  ASSERT_FALSE(before.empty());

  // 20 pages of 50 tracks with 4 KB of lyrics each: every page and every list of tracks
  // stays well below 1 MiB; the answer, about 4 MB, does not.
  constexpr int kPages = 20, kPerPage = 50;
  for (int p = 1; p <= kPages; ++p) {
    std::string page = R"({"tracks":[)";
    for (int i = 0; i < kPerPage; ++i) {
      if (i > 0) page += ",";
      page += R"({"id":"t)" + std::to_string((p - 1) * kPerPage + i) +
              R"(","title":"Lied","lyrics":")" + std::string(4000, 'l') + R"("})";
    }
    page += R"(],"hasMore":)" + std::string(p < kPages ? "true" : "false") + "}";
    f.site.On("GET", "/api/tracks?sort=newest&page=" + std::to_string(p),
              support::Reply::JSON(page));
  }

  log::Capture cap;
  Reply r;
  {
    support::LargeAllocationsFail limit(1 << 20);
    r = Send(f.Port(), load);
  }
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"ok":false,"error":"LoadLibrary: encode result: json: out of memory"})");
  EXPECT_FALSE(cap.Contains("library: save snapshot")) << ::testing::PrintToString(cap.Lines());
  EXPECT_NE(read().find(R"("id": "t999")"), std::string::npos);
  for (const auto& e : fs::directory_iterator(f.folders.Config()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

  // With memory back, the same load answers and is saved.
  r = Send(f.Port(), load);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("id":"t999")"), std::string::npos);
  EXPECT_NE(read().find(R"("id": "t999")"), std::string::npos);
}
