// The browser bridge: the page served to an ordinary browser from a loopback server,
// bound calls as POST /TOKEN/call/OPERATION, events as Server-Sent Events.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "app/shell.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "net/server.hpp"

namespace onyx::shell::browser {

// Largest request body a bound call may carry.
inline constexpr std::size_t kMaxCallBody = 1 << 20;

// The file in the configuration folder that keeps the bridge's port from one run to the
// next: the page's origin includes the port, and its local storage (volume, shuffle,
// sorting...) belongs to that origin.
inline constexpr std::string_view kPortFileName = "browser-port";

class Bridge final : public app::Shell {
 public:
  // Listens on 127.0.0.1 under a new random token: at the port that portFile names when
  // it is free, else at a free port, which portFile then keeps for the next run. A file
  // that is missing, unreadable or holds no port is passed over (and rewritten); with an
  // empty path any free port will do and nothing is kept.
  static core::Result<std::unique_ptr<Bridge>> Start(app::Bindings& bindings,
                                                     const std::filesystem::path& portFile = {});
  ~Bridge() override;

  // "http://127.0.0.1:PORT/TOKEN/"
  std::string PageURL() const;
  const std::string& Token() const { return token_; }
  const std::string& Host() const { return host_; }

  // app::Shell
  void EmitEvent(std::string_view name, const std::string& payloadJSON) override;
  void OpenURL(const std::string& url) override;
  void RestoreAndShow() override {}  // there is no window of ours to raise

  // Ends the event streams and stops the server (graceful within ctx, then at once).
  void Stop(const core::Context& ctx);

  // Event streams open now: an event emitted after a page's stream is counted here reaches
  // that page.
  size_t SubscriberCount() const {
    std::lock_guard lk(subsMu_);
    return subs_.size();
  }

  // URLs handed to OpenURL are recorded instead of opened when set (tests).
  void SetOpenerForTest(std::function<void(const std::string&)> f) { opener_ = std::move(f); }

 private:
  struct Event {
    std::string name;
    std::string payloadJSON;
  };
  struct Subscriber {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Event> queue;  // not yet sent
  };

  explicit Bridge(app::Bindings& b);
  void serve(net::ResponseWriter& w, net::Request& r);
  void serveCall(net::ResponseWriter& w, net::Request& r, std::string_view op);
  void serveEvents(net::ResponseWriter& w, net::Request& r);

  app::Bindings& bindings_;
  std::unique_ptr<net::Server> srv_;
  std::string token_;
  std::string host_;
  core::Context ctx_;  // ends the event streams at Stop
  core::CancelFunc cancel_;
  std::function<void(const std::string&)> opener_;

  // Whether the bridge still exists, for the threads that wait for browser launchers.
  struct Alive {
    std::mutex mu;
    bool yes = true;
  };
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();

  mutable std::mutex subsMu_;
  std::set<std::shared_ptr<Subscriber>> subs_;
};

// Runs the program in browser mode until a stop request (SIGINT or SIGTERM; on Windows a
// console control event such as Ctrl+C): claims the data folder (1 when another process
// has it), prints the page URL to the console the program was started from, opens it
// unless open is false, runs the start hook in the background. A stop request runs the
// stop hook at once, even while start-up still runs, then stops the bridge (calls in
// flight are answered first). Answers the exit status, 0 after a stop request.
int Run(app::Bindings& bindings, bool open);

// Keeps the stop requests for Run: on POSIX, blocks SIGINT and SIGTERM in the calling
// thread and so in every thread it starts later. Call it before the first thread exists
// (before making the application object): a stop signal taken by another thread would end
// the process at once, without the stop hook.
void BlockStopSignals();

}  // namespace onyx::shell::browser
