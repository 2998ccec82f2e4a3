// What an extension module knows of itself: its dotted name (set by the build), its logger,
// and the named seams through which a host or a test may replace one of its functions.
#pragma once

#include "cx/api.hpp"

#ifndef CX_MODULE
#error "CX_MODULE (the module's dotted name) is defined by the build for each extension module"
#endif

namespace cx::here {

inline constexpr const char name[] = CX_MODULE;

// The module object itself (imported on first use, after its init has run).
inline nb::handle module() { return mod<CX_MODULE>(); }

// logging.getLogger("<dotted module>"), kept.
inline nb::handle logger() {
    static PyObject* p = nullptr;
    return kept(p, [] { return call_method(mod<"logging">(), id<"getLogger">(), nb::str(name)).release().ptr(); });
}

namespace detail {
inline PyObject*& initialising() {
    static PyObject* m = nullptr;  // borrowed, only while the module's body runs
    return m;
}
}  // namespace detail

// Marks the module's body as running, for live_module(), until the scope ends.
struct Initialising {
    explicit Initialising(nb::handle m) { detail::initialising() = m.ptr(); }
    ~Initialising() { detail::initialising() = nullptr; }
    Initialising(const Initialising&) = delete;
    Initialising& operator=(const Initialising&) = delete;
};

// The module as sys.modules holds it now, read at each call (a host that rebinds one of its
// attributes is heard); while its body runs (Initialising), the module being made.
// Held by the caller: sys.modules may drop its entry while the module is in use.
inline nb::object live_module() {
    PyObject* m = PyDict_GetItemWithError(PyImport_GetModuleDict(), id<CX_MODULE>().ptr());
    if (m) return nb::borrow(m);
    if (PyErr_Occurred()) throw nb::python_error();
    if (PyObject* init = detail::initialising()) return nb::borrow(init);
    return nb::borrow(module());
}

// A late-binding seam: a function the module exports that a host or a test may replace, read
// from the module at each call. Use only where replacement is part of the module's contract.
template <Lit Name>
inline nb::object seam() {
    return attr(module(), id<Name>());
}

}  // namespace cx::here
