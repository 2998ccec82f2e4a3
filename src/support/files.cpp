/*
 * Reads, replaces, locks and resolves files through POSIX calls for callers that deal in Python
 * objects. A write fills a temporary file beside the target, which commit() syncs and renames over
 * it, so readers see the old content or the new. FileLock takes an flock on a separate ".lock"
 * file, which also stores a counter, and leftover temporaries are removed under that lock.
 * Failures travel as errno values or private codes until os_error() makes a Python exception of
 * them, which needs the GIL.
 */
#include "cx/files.hpp"

#include "cx/api.hpp"
#include "cx/bridge.hpp"
#include "cx/gil.hpp"
#include "cx/py.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cx::files {
namespace {

// Works on the text alone: "a/b" gives "a", "b" gives "." and "/b" gives "/", so the result is
// never empty.
std::string dir_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool write_all(int fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        // write() may take fewer bytes than asked, or be interrupted before taking any, so the
        // loop goes on from where it stopped.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links: one that leads nowhere still occupies its name, and
    // rename_aside() must count it as taken.
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

namespace {

// Appends at most `limit` + 1 bytes of what is left to read from `fd` to `out`: 0, or the errno of
// a failed read, or kTooLarge when more than `limit` bytes were there.
int read_rest(int fd, std::string& out, std::size_t limit) {
    char buf[65536];
    for (;;) {
        // Asking for one byte more than fits tells a file that just fits from a longer one. With
        // limit 10 and 8 bytes in out, room is 2 and 3 are requested: getting 3 means too large,
        // while getting 2 leaves room 0 and the next one-byte read must find the end.
        const std::size_t room = limit - std::min(limit, out.size());
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, room + 1));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        if (static_cast<std::size_t>(n) > room) return kTooLarge;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

int refuse(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return S_ISREG(st.st_mode) ? 0 : kNotRegular;
}

}  // namespace

Identity identity_of(const struct stat& st) {
    // Times become nanoseconds in one integer: 2 s and 5 ns give 2000000005. The change time is
    // kept too, because a program can set the modification time back but not that one.
    return {true, st.st_dev, st.st_ino, st.st_size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

Identity identity_of(const std::string& path) {
    struct stat st;
    // A path that cannot be examined gives the default Identity, not an error.
    if (::stat(path.c_str(), &st) != 0) return {};
    return identity_of(st);
}

Content read_whole(const std::string& path, std::size_t limit) {
    Content r;
    // A FIFO would block open() itself until a writer came: look before opening, open without
    // blocking, and look again at what was opened (the path may have changed in between).
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return r;
        r.exists = true;
        r.error = errno;
        return r;
    }
    r.exists = true;
    if ((r.error = refuse(st))) return r;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A path that vanished since the stat above counts as missing, not as failed.
        r.exists = errno != ENOENT && errno != ENOTDIR;
        r.error = r.exists ? errno : 0;
        return r;
    }
    if (::fstat(fd, &r.st) != 0) r.error = errno;
    if (!r.error) r.error = refuse(r.st);
    // Spares reading a file known to be too long; read_rest() applies the limit again because the
    // file may grow after fstat.
    if (!r.error && static_cast<std::uint64_t>(r.st.st_size) > limit) r.error = kTooLarge;
    if (!r.error) {
        r.data.reserve(static_cast<std::size_t>(r.st.st_size));
        r.error = read_rest(fd, r.data, limit);
    }
    ::close(fd);
    if (r.error) r.data.clear();
    return r;
}

// A file abandoned before commit() leaves no temporary behind. A successful commit() has reset
// both members, so nothing is closed or removed here.
PendingFile::~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

WriteResult PendingFile::fail(const char* step) {
    // Saved first, since close and unlink may overwrite errno; EIO replaces a zero so that a
    // failure never reads as success.
    const int e = errno ? errno : EIO;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_.clear();
    return {e, step};
}

WriteResult PendingFile::open(const std::string& path, mode_t mode, gid_t group, uid_t owner) {
    path_ = path;
    // mkstemp writes over the X's, so it needs a buffer it can change. The temporary sits in the
    // target's folder because rename() cannot cross file systems; "a.json" gives a name like
    // "a.json.tmp-k3Xp9Q".
    std::vector<char> tmpl(path.begin(), path.end());
    static const char suffix[] = ".tmp-XXXXXX";
    tmpl.insert(tmpl.end(), suffix, suffix + sizeof suffix);  // with the NUL
    fd_ = ::mkstemp(tmpl.data());
    if (fd_ < 0) return {errno, "create"};
    tmp_.assign(tmpl.data());
    // Owner and group first (changing them may clear set-user/group-ID), then the mode; an owner
    // the process may not give is left as the system made it, and so is such a group.
    if (owner != static_cast<uid_t>(-1) && ::fchown(fd_, owner, group) == 0) group = static_cast<gid_t>(-1);
    if (group != static_cast<gid_t>(-1)) ::fchown(fd_, static_cast<uid_t>(-1), group);
    // A refused change of owner is accepted, so its errno must not be taken for that of a later
    // step.
    errno = 0;
    if (::fchmod(fd_, mode) != 0) return fail("chmod");
    return {};
}

WriteResult PendingFile::commit() {
    // The content must reach the disk before the rename; otherwise a crash could leave the
    // target's name on an empty or partial file.
    if (::fsync(fd_) != 0) return fail("fsync");
    const int closing = fd_;
    // Given up before closing: Linux frees the descriptor even when close() reports an error, and
    // fail() must not close a number another thread may have got since.
    fd_ = -1;
    if (::close(closing) != 0) return fail("close");
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) return fail("rename");
    tmp_.clear();
    // The new directory entry must survive a crash too; a failure here no longer loses data.
    int dfd = ::open(dir_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

WriteResult write_atomic(const std::string& path, std::string_view data, mode_t mode, gid_t group, uid_t owner) {
    PendingFile file;
    WriteResult r = file.open(path, mode, group, owner);
    if (!r.ok()) return r;
    // The result is built before file is destroyed, so errno is still the write's and not that of
    // the destructor's cleanup.
    if (!write_all(file.fd(), data)) return {errno ? errno : EIO, "write"};
    return file.commit();
}

namespace {

// The lock descriptors open in this process. A child made by fork() closes its copies, which
// would otherwise keep the parent's locks held for as long as the child lives.
std::mutex& lock_fds_mutex() {
    static auto* m = new std::mutex();  // never destroyed: threads may outlive the module
    return *m;
}
std::vector<int>& lock_fds() {
    static auto* fds = new std::vector<int>();
    return *fds;
}

// Only the forking thread exists in the child, so a mutex held by another thread would stay locked
// there. Taking it before the fork also gives the child a list that matches its descriptors.
void lock_fds_prepare() { lock_fds_mutex().lock(); }
void lock_fds_parent() { lock_fds_mutex().unlock(); }
void lock_fds_child() {
    // Parent and child share the flock through the same open file. Closing the child's copy leaves
    // the parent's lock in place, whereas LOCK_UN would drop it for both.
    for (int fd : lock_fds()) ::close(fd);
    lock_fds().clear();
    lock_fds_mutex().unlock();
}

// A lock file opened and noted as one (both or neither at a fork).
int open_lock(const std::string& name, int flags) {
    // A static initialiser runs once per process, so the hooks are registered a single time,
    // before the first lock file is opened.
    static const bool hooked = (::pthread_atfork(lock_fds_prepare, lock_fds_parent, lock_fds_child), true);
    (void)hooked;
    std::lock_guard<std::mutex> guard(lock_fds_mutex());
    const int fd = flags & O_CREAT ? ::open(name.c_str(), flags, 0600) : ::open(name.c_str(), flags);
    if (fd >= 0) lock_fds().push_back(fd);
    return fd;
}

}  // namespace

int FileLock::acquire(const std::string& file) {
    const std::string name = file + ".lock";
    fd_ = open_lock(name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW);
    writable_ = fd_ >= 0;
    // flock() needs no write access, so a lock file that can only be read still serves. writable_
    // stays false then, and set_counter() does nothing.
    if (fd_ < 0 && (errno == EACCES || errno == EROFS)) fd_ = open_lock(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return errno;
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // release() closes the descriptor and may change errno.
        const int e = errno;
        release();
        return e;
    }
    return 0;
}

// Neither creates the lock file nor waits. False means the file is absent, cannot be opened, or
// its lock could not be taken at once.
bool FileLock::try_acquire_existing(const std::string& file) {
    fd_ = open_lock(file + ".lock", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    writable_ = false;
    if (fd_ < 0) return false;
    int r;
    while ((r = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r != 0) release();
    return r == 0;
}

void FileLock::release() {
    if (fd_ < 0) return;
    // Unlisting and closing happen under the mutex, so a fork never finds a listed number that is
    // already closed or reused.
    std::lock_guard<std::mutex> guard(lock_fds_mutex());
    auto& fds = lock_fds();
    fds.erase(std::remove(fds.begin(), fds.end(), fd_), fds.end());
    ::close(fd_);
    fd_ = -1;
}

std::uint64_t FileLock::counter() const { return fd_ >= 0 ? counter_of(fd_) : 0; }

void FileLock::set_counter(std::uint64_t v) const {
    if (fd_ < 0 || !writable_) return;
    unsigned char b[8];
    // Low byte first on any machine: 258 is stored as 2, 1 and six zeros, and counter_of(), going
    // from the top byte down, gets 258 again.
    for (int k = 0; k < 8; ++k) b[k] = static_cast<unsigned char>(v >> (8 * k));
    if (::pwrite(fd_, b, sizeof b, 0) < 0) errno = 0;  // the file times still tell versions apart
}

std::uint64_t counter_of(int fd) {
    unsigned char b[8];
    // A new, empty lock file gives a short read and so counts as 0, as does a failed read.
    if (::pread(fd, b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return 0;
    std::uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | b[k];
    return v;
}

// Cannot tell a dead writer's temporary from one in use, so the callers below take the file's lock
// first.
void remove_stale_temps(const std::string& file) {
    const auto slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    const std::string prefix = file.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        // mkstemp fills in exactly six characters: for "a.json", "a.json.tmp-k3Xp9Q" goes and
        // "a.json.tmp-old" stays.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

void lock_for_write(FileLock& lock, const std::string& file) {
    int error;
    {
        // Waiting for another process with the GIL held would stall the other Python threads. The
        // error is raised after this block, once the GIL is back.
        gil::Released nogil;
        error = lock.acquire(file);
        if (!error) remove_stale_temps(file);
    }
    if (error) raise_object(os_error(error, file + ".lock"));
}

void remove_stale_temps_if_idle(const std::string& file) {
    FileLock lock;
    // A held lock means a writer may be using its temporary, so nothing is touched then.
    if (lock.try_acquire_existing(file)) remove_stale_temps(file);
}

std::optional<std::string> rename_aside(const std::string& path) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string base = path + ".corrupt-" + stamp;
    std::string target = base;
    // rename() replaces an existing target silently, so a free name is sought first: the stamped
    // one, then with "-1", "-2" and so on up to "-1000".
    for (int n = 1; exists(target); ++n) {
        if (n > 1000) {
            errno = EEXIST;
            return std::nullopt;
        }
        target = base + "-" + std::to_string(n);
    }
    if (::rename(path.c_str(), target.c_str()) != 0) return std::nullopt;
    return target;
}

nb::object os_error(int error, const std::string& filename) {
    return os_error(error, checked(PyUnicode_DecodeFSDefaultAndSize(filename.data(),
                                                                    static_cast<Py_ssize_t>(filename.size()))));
}

nb::object os_error(int error, nb::handle filename) {
    // OSError picks its subclass from the number, so ENOENT gives FileNotFoundError. The private
    // codes are turned into real errno values with a text of their own, as strerror() does not
    // know them.
    nb::handle type = PyExc_OSError;
    if (error == kNotRegular)
        return call(type, nb::int_(EINVAL), nb::str("not a regular file (a FIFO, device or socket is never read)"),
                    filename);
    if (error == kTooLarge) return call(type, nb::int_(EFBIG), nb::str("file larger than the read limit"), filename);
    return call(type, nb::int_(error), nb::str(std::strerror(error)), filename);
}

void report_aside(nb::handle logger, const char* what, const std::string& path, const std::optional<std::string>& moved,
                  int error) {
    nb::object shown = checked(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (moved) {
        nb::object target =
            checked(PyUnicode_DecodeFSDefaultAndSize(moved->data(), static_cast<Py_ssize_t>(moved->size())));
        log(logger, ERROR, "The %s file %s could not be read; it was kept aside as %s before a new one was written",
            nb::str(what), shown, target);
    } else {
        log_exception(logger, ERROR, os_error(error, path),
                      "The %s file %s could not be read and could not be kept aside; it is left untouched and "
                      "nothing is written over it",
                      nb::str(what), shown);
    }
}

std::optional<std::string> move_aside(const std::string& path, nb::handle logger, const char* what) {
    std::optional<std::string> moved = rename_aside(path);
    // Read before report_aside(), whose Python calls may change errno.
    int e = moved ? 0 : errno;
    report_aside(logger, what, path, moved, e);
    return moved;
}

std::string fs_path(nb::handle path) {
    nb::object raw = checked(PyOS_FSPath(path.ptr()));
    if (PyUnicode_Check(raw.ptr())) raw = checked(PyUnicode_EncodeFSDefault(raw.ptr()));
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(raw.ptr(), &data, &size) < 0) throw nb::python_error();
    // System calls stop at the first NUL, so such a path would silently name another file.
    if (std::memchr(data, 0, static_cast<size_t>(size))) raise(PyExc_ValueError, "embedded null byte");
    return std::string(data, static_cast<size_t>(size));
}

nb::object fs_text(nb::handle path) {
    nb::object raw = checked(PyOS_FSPath(path.ptr()));
    // Text is returned as it is, without the NUL check of fs_path().
    if (PyUnicode_Check(raw.ptr())) return raw;
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(raw.ptr(), &data, &size) < 0) throw nb::python_error();
    return checked(PyUnicode_DecodeFSDefaultAndSize(data, size));
}

std::optional<std::string> resolve(const std::string& given) {
    std::string path = given;
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return std::nullopt;
        path = std::string(cwd) + "/" + path;
    }
    // The longest prefix that exists is resolved by realpath(3); a link that leads nowhere is
    // followed by hand; what does not exist yet is added lexically, as os.path.realpath does.
    std::vector<std::string> rest;  // missing components, innermost last
    char buf[PATH_MAX];
    std::string base;
    // Each round resolves the path, follows a dangling link, or moves the last component to rest.
    // If only "/a" exists, "/a/b/c" puts "c" and then "b" aside, base becomes "/a", and the loop
    // below adds "b" and "c" again.
    for (int hops = 0;;) {
        if (::realpath(path.c_str(), buf)) {
            base = buf;
            break;
        }
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (++hops > 40) return std::nullopt;
            char target[PATH_MAX];
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
            // readlink() cuts a long target without an error, so a full buffer may hold only part
            // of it and is refused.
            if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) return std::nullopt;
            std::string link(target, static_cast<size_t>(n));
            // A relative target counts from the folder holding the link, not from the working
            // directory.
            path = link[0] == '/' ? link : dir_of(path) + "/" + link;
            continue;
        }
        const auto slash = path.rfind('/');
        if (slash == std::string::npos || path == "/") return std::nullopt;
        rest.push_back(path.substr(slash + 1));
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    std::vector<std::string> parts;
    for (size_t start = 1; start <= base.size();) {
        size_t end = base.find('/', start);
        if (end == std::string::npos) end = base.size();
        if (end > start) parts.push_back(base.substr(start, end - start));
        start = end + 1;
    }
    // rest was filled innermost first, hence the reverse walk. A ".." drops the part before it and
    // does nothing at the root.
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
        if (it->empty() || *it == ".") continue;
        if (*it == "..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(*it);
        }
    }
    std::string out;
    for (const std::string& part : parts) out += "/" + part;
    return out.empty() ? std::string("/") : out;
}

// Compares text only, so both paths should come from resolve(). The slash test keeps "/data/ab"
// out of "/data/a"; "/" has its own case because it already ends in that slash.
bool within(const std::string& inner, const std::string& outer) {
    if (inner == outer) return true;
    if (outer == "/") return !inner.empty() && inner[0] == '/';
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

nb::object confined(nb::handle root, nb::handle component) {
    nb::object comp = fs_text(component);
    const Py_ssize_t n = PyUnicode_GetLength(comp.ptr());
    if (n == 0) raise(PyExc_ValueError, "empty path component");
    if (PyUnicode_FindChar(comp.ptr(), 0, 0, n, 1) >= 0) raise(PyExc_ValueError, "path component holds a NUL character");
    if (PyUnicode_READ_CHAR(comp.ptr(), 0) == '/') raise(PyExc_ValueError, "path component %R is absolute", comp.ptr());
    const std::string base = fs_path(root);
    const std::string inner = fs_path(comp);
    std::optional<std::string> real_root, candidate;
    int error = 0;
    {
        // resolve() may wait on the disk, so it runs without the GIL; base and inner are C++
        // copies, and no Python object is used here.
        cx::gil::Released unlocked;
        real_root = resolve(base);
        // Saved at once, because taking the GIL back may change errno.
        if (!real_root) error = errno;
        else candidate = resolve(*real_root + "/" + inner);
    }
    if (!real_root) raise_object(os_error(error, fs_text(root)));
    // A candidate that cannot be resolved gets the same ValueError as one outside the root. The
    // component "." yields the root itself and is accepted.
    if (!candidate || !within(*candidate, *real_root))
        raise(PyExc_ValueError, "path component %R leaves its root folder", comp.ptr());
    return checked(PyUnicode_DecodeFSDefaultAndSize(candidate->data(), static_cast<Py_ssize_t>(candidate->size())));
}

}  // namespace cx::files
