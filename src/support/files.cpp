#include "cx/files.hpp"

#include "cx/api.hpp"
#include "cx/py.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cx::files {
namespace {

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
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

int read_rest(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

WriteResult PendingFile::fail(const char* step) {
    const int e = errno ? errno : EIO;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_.clear();
    return {e, step};
}

WriteResult PendingFile::open(const std::string& path, mode_t mode) {
    path_ = path;
    std::vector<char> tmpl(path.begin(), path.end());
    static const char suffix[] = ".tmp-XXXXXX";
    tmpl.insert(tmpl.end(), suffix, suffix + sizeof suffix);  // with the NUL
    fd_ = ::mkstemp(tmpl.data());
    if (fd_ < 0) return {errno, "create"};
    tmp_.assign(tmpl.data());
    if (::fchmod(fd_, mode) != 0) return fail("chmod");
    return {};
}

WriteResult PendingFile::commit() {
    if (::fsync(fd_) != 0) return fail("fsync");
    const int closing = fd_;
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

WriteResult write_atomic(const std::string& path, std::string_view data, mode_t mode) {
    PendingFile file;
    WriteResult r = file.open(path, mode);
    if (!r.ok()) return r;
    if (!write_all(file.fd(), data)) return {errno ? errno : EIO, "write"};
    return file.commit();
}

std::optional<std::string> rename_aside(const std::string& path) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string base = path + ".corrupt-" + stamp;
    std::string target = base;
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
    nb::object name = checked(PyUnicode_DecodeFSDefaultAndSize(filename.data(), static_cast<Py_ssize_t>(filename.size())));
    return call(reinterpret_cast<PyObject*>(PyExc_OSError), nb::int_(error), nb::str(std::strerror(error)), name);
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
    return std::string(data, static_cast<size_t>(size));
}

nb::object confined(nb::handle root, nb::handle component) {
    nb::handle osp = mod<"os.path">();
    nb::object comp = checked(PyOS_FSPath(component.ptr()));
    nb::object base = checked(PyOS_FSPath(root.ptr()));
    if (!PyUnicode_Check(comp.ptr()) || !PyUnicode_Check(base.ptr()))
        raise(PyExc_TypeError, "paths must be str or os.PathLike of str");
    if (PyUnicode_GetLength(comp.ptr()) == 0) raise(PyExc_ValueError, "empty path component");
    if (PyUnicode_FindChar(comp.ptr(), 0, 0, PyUnicode_GetLength(comp.ptr()), 1) >= 0)
        raise(PyExc_ValueError, "path component holds a NUL character");
    if (truthy(call_method(osp, id<"isabs">(), comp)))
        raise(PyExc_ValueError, "path component %R is absolute", comp.ptr());
    nb::object real_root = call_method(osp, id<"realpath">(), base);
    nb::object candidate = call_method(osp, id<"realpath">(), call_method(osp, id<"join">(), real_root, comp));
    nb::object common = call_method(osp, id<"commonpath">(), nb::make_tuple(real_root, candidate));
    if (!common.equal(real_root)) raise(PyExc_ValueError, "path component %R leaves its root folder", comp.ptr());
    return candidate;
}

}  // namespace cx::files
