// Files that must never be left half-written or silently lost: stores of records and edited
// client files.
//
//   cx::files::WriteResult r = cx::files::write_atomic(path, bytes, 0600);   // no GIL needed
//   cx::files::Content c = cx::files::read_whole(path);                      // no GIL needed
//   std::optional<std::string> aside = cx::files::move_aside(path, logger);  // GIL held
//   nb::object safe = cx::files::confined(root, component);                  // GIL held
//
// write_atomic and rename_aside are plain POSIX work: call them with the GIL released when the
// content is large. The functions that log or raise need the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace cx::files {
namespace nb = nanobind;

struct WriteResult {
    int error = 0;          // errno of the step that failed; 0 when the file was replaced
    const char* step = "";  // what failed: "create", "write", "fsync", "rename", ...
    bool ok() const { return error == 0; }
};

// Writes `data` to a unique temporary file beside `path` (created with `mode`, and given the
// group `group` when that is not -1 and the process may), forces it to stable storage, renames
// it over `path` (os.replace semantics) and forces the directory entry too. On any failure the
// temporary file is removed and `path` keeps its previous content. The temporary file is named
// "<path>.tmp-XXXXXX" (six characters of mkstemp).
WriteResult write_atomic(const std::string& path, std::string_view data, mode_t mode,
                         gid_t group = static_cast<gid_t>(-1));

// ----- whole-file reads ------------------------------------------------------------------------
// Every whole-file read of the package goes through read_whole. Only regular files are read: a
// FIFO, device or socket is refused without blocking (opened with O_NONBLOCK and checked with
// fstat before anything is read) and a directory gives EISDIR. Nothing larger than `limit`
// bytes is read (a file that grows past it while being read is refused too). No GIL needed.
constexpr std::size_t kReadLimit = std::size_t{1} << 30;  // 1 GiB

// Pseudo error numbers of read_whole; os_error() makes the OSError of each.
constexpr int kNotRegular = -1001;  // OSError(EINVAL, "not a regular file ...")
constexpr int kTooLarge = -1002;    // OSError(EFBIG, "file larger than the read limit ...")

struct Content {
    bool exists = false;  // false when nothing is at the path (ENOENT, ENOTDIR); `error` is then 0
    int error = 0;        // errno of the failed step, or one of the pseudo errors above
    std::string data;
    struct stat st {};    // of the file read (valid when exists and no error)
};
Content read_whole(const std::string& path, std::size_t limit = kReadLimit);

// The file `path` names once made absolute, with "." and ".." removed and every symbolic link
// resolved, as far as the path exists (a missing file or folder keeps its name). Two names of
// one file give the same text. No GIL needed.
std::string resolved(const std::string& path);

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

// An OSError(errno, strerror, filename) instance for logging or raising (also for the pseudo
// errors of read_whole).
nb::object os_error(int error, const std::string& filename);

// `root / component` when it stays inside `root` once both are made absolute and normalised
// (".." and symbolic links resolved); ValueError otherwise, and for an empty component, an
// absolute component or one holding a NUL character. `root` and `component` are str or
// os.PathLike; the result is a str.
nb::object confined(nb::handle root, nb::handle component);

// A path given as str or os.PathLike, as the bytes the operating system sees (os.fsencode).
std::string fs_path(nb::handle path);

}  // namespace cx::files
