/*
 * Maps a client key to its folder under the templates root, and a written path to a location
 * inside that folder. Building a folder checks the key as text first, then joins it to the root
 * and checks on disk where a link leads. Looking up a document starts from a finished folder path,
 * splits it back into root and key to repeat the link check, then confines the written path. A bad
 * key or link raises ValueError, while a written path that is refused with ValueError comes back
 * as an invalid object.
 */
#include "cx/client.hpp"

#include "cx/api.hpp"
#include "cx/files.hpp"
#include "cx/gil.hpp"
#include "cx/py.hpp"

#include <optional>
#include <string>
#include <sys/stat.h>

namespace cx::client {

void check_key(nb::handle key, const char* param) {
    check_str(key, param);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
    bool bad = n == 0 || PyUnicode_CompareWithASCIIString(key.ptr(), ".") == 0 ||
               PyUnicode_CompareWithASCIIString(key.ptr(), "..") == 0;
    for (Py_UCS4 c : {Py_UCS4('/'), Py_UCS4('\\'), Py_UCS4(0)}) {
        if (bad) break;
        // FindChar gives -1 when the character is absent and -2 on error, so only an index of 0 or
        // more marks the key bad.
        const Py_ssize_t at = PyUnicode_FindChar(key.ptr(), c, 0, n, 1);
        if (at == -2) throw nb::python_error();
        bad = at >= 0;
    }
    // A lone surrogate is no name a client can have (and no text a log line or store can hold).
    if (!bad && !PyUnicode_AsUTF8AndSize(key.ptr(), nullptr)) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
        PyErr_Clear();
        bad = true;
    }
    if (bad) raise(PyExc_ValueError, "%s must be one plain folder name under the templates root, not %R", param, key.ptr());
}

namespace {

void refuse_above_root(nb::handle base, nb::handle joined, nb::handle key, const char* param) {
    const std::string folder_path = files::fs_path(joined), root_path = files::fs_path(base);
    // Only a link can lead a plain name to the root or above it: a real folder lies below.
    bool above = false;
    {
        // Both paths are already C++ strings, so the disk calls run without the GIL; raising waits
        // until this scope has ended and the GIL is held again.
        cx::gil::Released unlocked;
        struct stat st;
        if (::lstat(folder_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            std::optional<std::string> real_folder = files::resolve(folder_path), real_root = files::resolve(root_path);
            // Asks whether the root lies within the folder, not the reverse: with root /srv/t, a
            // link to /srv or to /srv/t itself is refused.
            above = real_folder && real_root && files::within(*real_root, *real_folder);
        }
    }
    if (above)
        raise(PyExc_ValueError, "%s %R: the client folder resolves to the templates root or a folder above it", param,
              key.ptr());
}

}  // namespace

nb::object folder(nb::handle root, nb::handle key, const char* param) {
    check_key(key, param);
    nb::object base = files::fs_text(root);
    nb::object joined = call_method(mod<"os.path">(), id<"join">(), base, key);
    refuse_above_root(base, joined, key, param);
    return joined;
}

nb::object document(nb::handle folder, nb::handle written) {
    nb::object joined = files::fs_text(folder);
    nb::object parts = call_method(mod<"os.path">(), id<"split">(), joined);
    nb::object base = nb::borrow(PyTuple_GET_ITEM(parts.ptr(), 0)), key = nb::borrow(PyTuple_GET_ITEM(parts.ptr(), 1));
    bool plain = true;
    try {
        check_key(key, "client");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        plain = false;
    }
    // A bare "acme" splits into "" and "acme", so the empty parent is replaced by "." to give the
    // root a path that can be resolved.
    if (plain) refuse_above_root(PyUnicode_GET_LENGTH(base.ptr()) ? base : nb::str("."), joined, key, "client");
    return inside(joined, written);
}

// Callers must test the result with is_valid(): refusal yields an empty object, not None, and
// errors other than ValueError propagate.
nb::object inside(nb::handle folder, nb::handle written) {
    try {
        return files::confined(folder, written);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return nb::object();
    }
}

}  // namespace cx::client
