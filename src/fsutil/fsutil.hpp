// Atomic replacement of small documents: a crash, a full disk or a power cut leaves
// either the old complete file or the new complete file, never a mixture.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace onyx::fsutil {

// A document written piece by piece into a fresh ".<name>.<random u32>.tmp" beside its
// target and renamed over the target by Commit. Until then the target keeps its old
// content: the temporary file is deleted when the object goes without a successful Commit,
// whatever way out was taken. Errors are the file system's, "<op> <tmp>: <reason>".
// One thread at a time.
class AtomicFile {
 public:
  // A descriptor, or a HANDLE on Windows; -1 is none.
  using Handle = std::intptr_t;

  // Creates the temporary file exclusively with mode 0600 (a taken name draws a fresh
  // number, up to 10,000 attempts). makeDir: create the folder and its parents 0755 first.
  // tempStem, when given, names the temporary file instead of the target's base name
  // (".<tempStem>.<random u32>.tmp").
  static core::Result<AtomicFile> Create(const std::filesystem::path& path, bool makeDir = true,
                                         const std::filesystem::path& tempStem = {});

  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&& o) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Writes data at the end of what was written so far.
  core::Status Append(std::string_view data) { return WriteAt(data, size_); }
  // Writes data at offset (over earlier bytes, or past the end leaving a hole).
  core::Status WriteAt(std::string_view data, off_t offset);
  // Cuts the file to size bytes.
  core::Status Truncate(off_t size);
  // Starts writeback of the bytes written since the last call without waiting for it, so
  // that Commit's flush has little left to do. Only a hint where the file system has no
  // such call.
  core::Status StartWriteback();
  // Waits until the data written so far is on stable storage, so that a long document can
  // be flushed bit by bit while it is being made and Commit's flush stays short.
  core::Status Flush();
  // Flushes the file to stable storage, closes it, sets mode and renames it over the
  // target. Once only; after a failure the temporary file is deleted with the object.
  core::Status Commit(mode_t mode);

  // The end of the data written so far.
  off_t Size() const { return size_; }
  const std::filesystem::path& TempPath() const { return tmp_; }
  const std::filesystem::path& Path() const { return path_; }

 private:
  AtomicFile(std::filesystem::path path, std::filesystem::path tmp, Handle fd)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  // Creates tmp for reading and writing, only when no such name exists (taken tells that
  // case from the others); one file per platform.
  static core::Result<Handle> createNew(const std::filesystem::path& tmp, bool& taken);
  void discard();
  core::Status closed() const;
  // Bookkeeping after a write of [from, to) and after a cut to size.
  void noteWritten(off_t from, off_t to);
  void noteTruncated(off_t size);

  std::filesystem::path path_;
  std::filesystem::path tmp_;  // empty once renamed, or for a moved-from object
  Handle fd_ = -1;
  off_t size_ = 0;
  // Bytes written since the last StartWriteback: [dirtyFrom_, dirtyTo_).
  off_t dirtyFrom_ = 0;
  off_t dirtyTo_ = 0;
};

// Writes data to a fresh ".<name>.<random u32>.tmp" beside path (creating the folder and
// its parents 0755 first), flushes it to stable storage, sets mode and renames it over
// path. The temporary file never outlives the call, so on any failure the old document
// stays whole. Errors are the file system's, "<op> <path>: <reason>".
core::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Encodes value with the JSON rules and writes it with mode 0644, as WriteFileAtomic does.
// The text goes to the file piece by piece as it is made: a snapshot of a whole catalogue
// runs to megabytes, which would otherwise be held (and paged in) once more. A value that
// cannot be encoded answers "encode <name>: <cause>" and leaves the old document; the
// folder is made only once the first piece is ready, so a small document that fails to
// encode leaves no trace at all.
template <class T>
core::Status WriteJSONAtomic(const std::filesystem::path& path, const T& value) {
  std::optional<AtomicFile> file;
  std::optional<core::Error> fileErr;
  json::Writer w(true, [&](std::string_view piece) -> core::Status {
    if (!file) {
      auto created = AtomicFile::Create(path);
      if (!created) {
        fileErr = created.error();
        return core::Fail(created.error());
      }
      file.emplace(std::move(*created));
    }
    auto st = file->Append(piece);
    if (!st) fileErr = st.error();
    return st;
  });
  auto done = json::EncodeWith(std::move(w), value);
  if (fileErr) return core::Fail(*fileErr);
  if (!done)
    return core::Fail(core::Error::Wrap("encode " + path.filename().string(), done.error()));
  return file->Commit(0644);
}

// Opens a stored file for reading without ever blocking on what stands at path: a FIFO,
// a device or a socket in its place (or a folder) is refused at once with "open <path>:
// not a regular file", instead of waiting for a writer or reading without end. The
// descriptor answered is blocking again; the caller closes it. missing, when given, is
// set when the file or a folder on its path does not exist.
core::Result<int> OpenRegular(const std::filesystem::path& path, bool* missing = nullptr);

// Deletes what writes of the document at path left behind when the process died
// mid-write: the files ".<name>.<digits>.tmp" beside it. Only for a document that no
// other process may be writing at the same time. Answers the error of each file that
// could not be deleted ("remove <path>: <reason>"); a folder that cannot be read is none.
std::vector<core::Error> RemoveStaleTemps(const std::filesystem::path& path);

// Deletes the file at path; a missing one is fine, a folder is not deleted (an error).
// "remove <path>: <reason>".
core::Status RemoveFile(const std::filesystem::path& path);

// Renames from to to, unless something already stands at to: then answers false and
// leaves both as they are. "rename <from> <to>: <reason>".
core::Result<bool> RenameNoReplace(const std::filesystem::path& from,
                                   const std::filesystem::path& to);

// Moves a damaged document out of the way, never replacing anything: to
// "<path>.corrupt-YYYYMMDD-hhmmss" in local time, with "-2", "-3", ... appended when that
// name is taken (an earlier set-aside copy is as much the user's data as this one).
// beforeRename, when given, is called with the chosen name just before the rename.
// Answers the new name.
core::Result<std::filesystem::path> SetAside(
    const std::filesystem::path& path,
    const std::function<void(const std::filesystem::path&)>& beforeRename = {});

// Reads the whole file (a regular file only, see OpenRegular). Missing file or folder:
// missing is set and no error.
core::Result<std::string> ReadWholeFile(const std::filesystem::path& path, bool& missing);

// Reads and decodes path into dest (filled in place). Answers whether it was found: a
// missing file or folder is false without an error; any other read failure is that error;
// text that does not decode is "decode <name>: <cause>". dest changes only on success.
template <class T>
core::Result<bool> ReadJSON(const std::filesystem::path& path, T& dest) {
  bool missing = false;
  auto text = ReadWholeFile(path, missing);
  if (missing) return false;
  if (!text) return core::Fail(text.error());
  T decoded = dest;
  if (auto st = json::DecodeDocument(*text, decoded); !st) {
    return core::Fail(core::Error::Wrap("decode " + path.filename().string(), st.error()));
  }
  dest = std::move(decoded);
  return true;
}

// Creates dir and every missing parent with mode 0755 (less the umask). Folders that exist
// are left exactly as they are: their owner may have made them private on purpose.
core::Status MkdirAll(const std::filesystem::path& dir);

// "<op> <path>: <strerror>", the form every file-system error here takes. A full disk
// (ENOSPC) keeps the identity of ErrNoSpace, so callers can stop trying.
core::Error PathError(std::string_view op, const std::filesystem::path& path, int err);
// The same for an error std::filesystem reported, whichever numbering it carries.
core::Error PathError(std::string_view op, const std::filesystem::path& path,
                      const std::error_code& ec);
#ifdef _WIN32
// The same with the text Windows gives for a GetLastError code.
core::Error WinPathError(std::string_view op, const std::filesystem::path& path, unsigned long err);
#endif

// "No space left on device": the file system is full.
const core::Error& ErrNoSpace();

}  // namespace onyx::fsutil
