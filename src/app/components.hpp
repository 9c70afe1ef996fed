// What start-up makes and the bound operations work on.
#pragma once

#include <memory>

#include "api/client.hpp"
#include "app/cache_all_job.hpp"
#include "app/library_loader.hpp"
#include "app/offline_store.hpp"
#include "cache/cache.hpp"
#include "core/context.hpp"
#include "media/server.hpp"
#include "plays/queue.hpp"

namespace onyx::app {

// Filled one by one by the start-up task; a part made stays even when a later step fails,
// so that shut-down acts on it. The bound operations read the parts only once start-up
// has published that it is ready, which orders every write here before their reads.
struct Components {
  core::Context Ctx;  // the application's token
  std::shared_ptr<api::Client> Client;
  std::shared_ptr<cache::Cache> Cache;
  std::unique_ptr<OfflineStore> Offline;
  std::unique_ptr<plays::Queue> Queue;
  std::unique_ptr<media::Server> Media;
  std::unique_ptr<LibraryLoader> Library;
  std::unique_ptr<CacheAllJob> CacheAll;
};

}  // namespace onyx::app
