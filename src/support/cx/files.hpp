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
#include <cstdint>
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
// owner `owner` and group `group` of those that are not -1, where the process may set them), forces it to stable storage, renames
// it over `path` (os.replace semantics) and forces the directory entry too. On any failure the
// temporary file is removed and `path` keeps its previous content. The temporary file is named
// "<path>.tmp-XXXXXX" (six characters of mkstemp).
WriteResult write_atomic(const std::string& path, std::string_view data, mode_t mode,
                         gid_t group = static_cast<gid_t>(-1), uid_t owner = static_cast<uid_t>(-1));

// The same for content written piece by piece: open() makes the temporary file, the caller
// writes to fd(), commit() replaces `path` with it. Dropped without a successful commit(), the
// temporary file is removed and `path` is left as it was. No GIL needed.
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    WriteResult open(const std::string& path, mode_t mode, gid_t group = static_cast<gid_t>(-1),
                     uid_t owner = static_cast<uid_t>(-1));
    int fd() const { return fd_; }
    WriteResult commit();

private:
    WriteResult fail(const char* step);
    std::string path_, tmp_;
    int fd_ = -1;
};

// ----- the lock beside a file ------------------------------------------------------------------
// The exclusive lock of one file's writers: flock on "<file>.lock" beside it, opened anew for each
// use, released when closed; a child made by fork() closes its copies of the descriptors open
// then, so that it never holds a lock of its parent. The lock file's first 8 bytes count the
// file's versions for the record stores. No GIL needed (acquire waits for other processes: call
// it with the GIL released).
class FileLock {
public:
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release(); }

    // 0, or the errno of a lock file that could not be opened or locked.
    int acquire(const std::string& file);
    // Whether the lock was free and is now held; a missing lock file is not created (no writer
    // was ever here) and reads as busy.
    bool try_acquire_existing(const std::string& file);
    void release();
    // In a child made by fork() while this lock was held: the child's copy of the descriptor was
    // closed at the fork, and the lock is not the child's; nothing is closed or written.
    void forget_in_child() { fd_ = -1; }
    std::uint64_t counter() const;
    void set_counter(std::uint64_t v) const;

private:
    int fd_ = -1;
    bool writable_ = false;
};

// The version counter at the start of a lock file (0 when it holds none).
std::uint64_t counter_of(int fd);

// Temporary files of writes to `file` ("<file>.tmp-XXXXXX", see write_atomic) that a process
// killed between writing and renaming left behind. Only called with the file's lock held: no
// write of it is under way.
void remove_stale_temps(const std::string& file);

// remove_stale_temps under the lock: `lock` taken for `file` (the GIL let go while it waits), then
// the leftovers removed; OSError naming the lock file when it cannot be taken. GIL held.
void lock_for_write(FileLock& lock, const std::string& file);
// The same for a reader that never waits: the leftovers are removed only when no writer holds
// the lock at this moment. No GIL needed.
void remove_stale_temps_if_idle(const std::string& file);

// ----- file versions ---------------------------------------------------------------------------
// A file's version as stat sees it (links followed): a write, a replacement or a touch gives
// another one. Time stamps tick coarsely, so a rewrite of the same size within one tick can keep
// the version: callers that keep what they read trust it only for files older than a tick.
struct Identity {
    bool exists = false;  // false when the path could not be statted
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Identity&) const = default;
};
Identity identity_of(const struct stat& st);
Identity identity_of(const std::string& path);  // no GIL needed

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

// An OSError(errno, strerror, filename) instance for logging or raising (the subclass errno
// selects, as OSError's constructor does; the pseudo errors of read_whole too). `filename` as
// the operating system's bytes, or as the Python text the caller was given.
nb::object os_error(int error, const std::string& filename);
nb::object os_error(int error, nb::handle filename);

// `path` made absolute and resolved as os.path.realpath resolves it: ".." and symbolic links of
// the part that exists resolved, a missing tail added lexically (a link that leads nowhere is
// followed to where it points). Nothing for a loop of links or a path too long. No GIL needed.
std::optional<std::string> resolve(const std::string& path);

// Whether the resolved path `inner` is `outer` itself or lies below it.
bool within(const std::string& inner, const std::string& outer);

// `root / component` when it stays inside `root` once both are made absolute and resolved
// (resolve()); ValueError otherwise, and for an empty component, an absolute component or one
// holding a NUL character. `root` and `component` are str, bytes or os.PathLike (see fs_text);
// the result is the resolved path as str.
nb::object confined(nb::handle root, nb::handle component);

// A path given as str, bytes or os.PathLike, as the bytes the operating system sees
// (os.fsencode: undecodable bytes surrogate-escaped in str come back as they were). Like the os
// functions: ValueError for a path holding a NUL (the C library would cut it there),
// UnicodeEncodeError for text the file system encoding cannot hold.
std::string fs_path(nb::handle path);

// The same path as Python text (os.fsdecode(os.fspath(path))): bytes decoded as the os functions
// decode them, undecodable bytes surrogate-escaped.
nb::object fs_text(nb::handle path);

}  // namespace cx::files
