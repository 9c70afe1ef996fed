// Pieces of a download that need no network, kept apart so they can be checked alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace onyx::cache::detail {

// How copying a body into its temporary file went.
struct CopyOutcome {
  std::optional<core::Error> CopyErr;  // reading the body or writing the file failed
  std::int64_t Copied = 0;             // bytes written to the file
  std::int64_t Declared = -1;          // length the response declared; -1: none
};

// Whether the temporary file may be put in place; the first failure in this order
// otherwise: copy, declared length, empty body.
std::optional<core::Error> Judge(std::string_view kind, std::string_view id, const CopyOutcome& o);

}  // namespace onyx::cache::detail

namespace onyx::cache {

class Cache;

// Lets tests see how many callers wait on the download of a key ("audio/abc"), so they
// can release a held site reply only once every caller has joined. 0: not in flight.
struct CacheTestPeer {
  static int Waiters(Cache& c, std::string_view key);
};

}  // namespace onyx::cache
