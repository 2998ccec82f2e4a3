// Shared by the parts of corvexa.network (one translation unit: network.cpp includes every part).
//
// Names the module takes from other components when it loads (create_*_agent, load_*_config,
// get_config, apply_pre_run_hook, ...) are attributes of corvexa.network; the parts read them
// through `net::name<"...">()` at each use, so a host or a test that replaces one on the module
// is heard. Components an operation binds when it runs go through `cx::import_now<"...">()`.
#pragma once

#include "cx/api.hpp"
#include "cx/bridge.hpp"
#include "cx/builtin.hpp"
#include "cx/client.hpp"
#include "cx/items.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

#include <nanobind/nanobind.h>

namespace net {
namespace nb = nanobind;
using cx::id;

// An attribute of corvexa.network, read now.
template <cx::Lit S>
inline nb::object name() {
    return cx::attr(cx::here::module(), id<S>());
}

// An attribute of a component bound when the operation runs (`from <module> import <name>`).
template <cx::Lit Module, cx::Lit Name>
inline nb::object late(){
    nb::object m = cx::import_now<Module>();
    PyObject* v = PyObject_GetAttr(m.ptr(), id<Name>().ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", Name.s, Module.s);
        throw nb::python_error();
    }
    return nb::steal(v);
}

// A client key names one folder under the templates root (cx/client.hpp), or the build would
// read (and write tickets) outside it.
inline void check_client_key(nb::handle client, const char* param) { cx::client::check_key(client, param); }

// True when the pending Python error of `e` is a FileNotFoundError: a missing client file.
inline bool missing_file(const nb::python_error& e) { return e.matches(PyExc_FileNotFoundError); }

// The logger named after the module, obtained when it logs.
inline nb::handle logger() { return cx::here::logger(); }

}  // namespace net
