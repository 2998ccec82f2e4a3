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
    static PyObject* const p = [] {
        nb::object lg = call_method(mod<"logging">(), id<"getLogger">(), nb::str(name));
        return lg.release().ptr();
    }();
    return p;
}

// A late-binding seam: a function the module exports that a host or a test may replace, read
// from the module at each call. Use only where replacement is part of the module's contract.
template <Lit Name>
inline nb::object seam() {
    return attr(module(), id<Name>());
}

}  // namespace cx::here
