// Files that must never be left half-written or silently lost: stores of records and edited
// client files.
//
//   cx::files::WriteResult r = cx::files::write_atomic(path, bytes, 0600);   // no GIL needed
//   std::optional<std::string> aside = cx::files::move_aside(path, logger);  // GIL held
//   nb::object safe = cx::files::confined(root, component);                  // GIL held
//
// write_atomic and rename_aside are plain POSIX work: call them with the GIL released when the
// content is large. The functions that log or raise need the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace cx::files {
namespace nb = nanobind;

struct WriteResult {
    int error = 0;          // errno of the step that failed; 0 when the file was replaced
    const char* step = "";  // what failed: "create", "write", "fsync", "rename", ...
    bool ok() const { return error == 0; }
};

// Writes `data` to a unique temporary file beside `path` (created with `mode`), forces it to
// stable storage, renames it over `path` (os.replace semantics) and forces the directory entry
// too. On any failure the temporary file is removed and `path` keeps its previous content.
WriteResult write_atomic(const std::string& path, std::string_view data, mode_t mode);

// The same for content written piece by piece: open() makes the temporary file, the caller
// writes to fd(), commit() replaces `path` with it. Dropped without a successful commit(), the
// temporary file is removed and `path` is left as it was. No GIL needed.
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    WriteResult open(const std::string& path, mode_t mode);
    int fd() const { return fd_; }
    WriteResult commit();

private:
    WriteResult fail(const char* step);
    std::string path_, tmp_;
    int fd_ = -1;
};

// Appends what is left to read from `fd` to `out`; 0, or the errno of a failed read. No GIL needed.
int read_rest(int fd, std::string& out);

// Renames `path` to "<path>.corrupt-<UTC timestamp>" (with "-<n>" added when that name is taken).
// Returns the new path, or nothing with errno set.
std::optional<std::string> rename_aside(const std::string& path);

// The log line of a file kept aside (ERROR naming both paths) or of one that could not be kept
// aside (ERROR with the reason: `moved` empty and `error` the errno). GIL held.
void report_aside(nb::handle logger, const char* what, const std::string& path, const std::optional<std::string>& moved,
                  int error);

// rename_aside with the log lines: ERROR naming both paths when the file was kept aside, ERROR
// with the reason when it could not be. `what` says which file it is ("escalation store").
std::optional<std::string> move_aside(const std::string& path, nb::handle logger, const char* what = "store");

// An OSError(errno, strerror, filename) instance for logging or raising.
nb::object os_error(int error, const std::string& filename);

// `root / component` when it stays inside `root` once both are made absolute and normalised
// (".." and symbolic links resolved); ValueError otherwise, and for an empty component, an
// absolute component or one holding a NUL character. `root` and `component` are str or
// os.PathLike; the result is a str.
nb::object confined(nb::handle root, nb::handle component);

// A path given as str or os.PathLike, as the bytes the operating system sees (os.fsencode).
std::string fs_path(nb::handle path);

}  // namespace cx::files
