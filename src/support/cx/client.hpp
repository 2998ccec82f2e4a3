// Client folders and the paths a client's templates name: one rule for every component that
// takes a client key or reads a path out of a client's templates.
//
//   cx::client::check_key(key, "client");                       // TypeError / ValueError
//   nb::object folder = cx::client::folder(root, key, "client");  // "<root>/<key>", checked
//   nb::object doc = cx::client::inside(folder, written);        // resolved, or invalid: refused
//
// A client key is one plain folder name: exactly str, not empty, not "." or "..", without "/",
// "\", NUL or a lone surrogate. The client folder is <root>/<key> as the file system resolves it:
// an operator's symbolic link for a client folder is followed wherever it leads, but a folder
// that resolves to the templates root itself or to a folder above it (it would hold every
// client's files) is refused. A path written in a client's templates is relative and resolves,
// ".." and symbolic links included, inside the resolved client folder; an absolute path, a ".."
// that climbs out or a link that leads out is refused.
#pragma once

#include <nanobind/nanobind.h>

namespace cx::client {
namespace nb = nanobind;

// TypeError "<param> must be str, not <type>" unless `key` is exactly str; ValueError
// "<param> must be one plain folder name under the templates root, not <repr>" unless it is one.
void check_key(nb::handle key, const char* param);

// os.path.join(<root as text>, key) once the key is checked and the folder is known not to
// resolve to the root itself or above it (ValueError). `root` is str, bytes or os.PathLike
// (bytes decoded as the os functions decode them). A folder that does not exist is not refused:
// reading from it fails as reading a missing file does.
nb::object folder(nb::handle root, nb::handle key, const char* param);

// inside() for a document read at run time: `folder` (a <root>/<key> that folder() accepted) is
// checked again as the file system resolves it now, and a folder that has since come to resolve
// to the root or above it raises folder()'s ValueError. A folder whose last part is no plain
// name is not a client folder and only gets inside()'s check.
nb::object document(nb::handle folder, nb::handle written);

// `written` (a path taken from a client's template) resolved inside `folder`: the resolved path
// as str, or an invalid object when it is absolute, empty, holds a NUL or resolves outside the
// resolved folder. Only a `written` that is not a path at all raises (TypeError).
nb::object inside(nb::handle folder, nb::handle written);

}  // namespace cx::client
