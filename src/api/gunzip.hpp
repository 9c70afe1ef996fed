// Undoing a gzip body that has been read whole. libdeflate does the usual case several
// times faster than zlib's stream; zlib's stream takes whatever it declines (a body whose
// plain text would pass the limit, trailing or damaged data), so the bytes handed out
// and the point where an error stands are those a reader of the stream would see.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct libdeflate_decompressor;

namespace onyx::api {

struct Gunzipped {
  std::string bytes;  // the plain text, at most the limit
  // Why the plain text ends where it does, short of the stream's end and the limit.
  std::optional<core::Error> err;
};

// Reusable, by one thread at a time.
class Gunzip {
 public:
  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // The first limit bytes of the plain text of one gzip member (a zlib stream is taken
  // too). Bytes after the member are an error, as a body cut short or damaged is.
  Gunzipped Undo(std::string_view raw, size_t limit);

 private:
  struct Free {
    void operator()(libdeflate_decompressor* d) const;
  };
  std::unique_ptr<libdeflate_decompressor, Free> fast_;
};

}  // namespace onyx::api
