// The download-all job: saves every track of the catalogue that is not cached yet, with
// two workers, reporting progress after every track. One job at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/library_loader.hpp"
#include "cache/cache.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace onyx::app {

// Sends a page event: its name and its one argument as JSON (or why it could not be encoded).
using EmitFunc =
    std::function<void(std::string_view name, const core::Result<std::string>& payloadJSON)>;

class CacheAllJob {
 public:
  // The job takes the catalogue library holds when it starts, and reports through emit.
  CacheAllJob(std::shared_ptr<cache::Cache> cache, const LibraryLoader& library, EmitFunc emit);
  CacheAllJob(const CacheAllJob&) = delete;
  CacheAllJob& operator=(const CacheAllJob&) = delete;
  ~CacheAllJob();  // cancels a running job and waits for it

  // Starts a job under ctx; "download is already running" while one runs.
  core::Status Start(const core::Context& ctx);
  // Ends the running job, if any, as soon as its workers notice.
  void Cancel();
  // Returns once the last job started has ended; at once when there is none.
  void Wait();

 private:
  void run(core::Context jobCtx, std::vector<std::string> ids);

  std::shared_ptr<cache::Cache> cache_;
  const LibraryLoader& library_;
  EmitFunc emit_;

  std::mutex mu_;            // cancel_, task_
  core::CancelFunc cancel_;  // set while a job runs
  std::jthread task_;
};

}  // namespace onyx::app
