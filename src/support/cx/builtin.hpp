// Module functions that look like built-in functions to Python's introspection.
//
// A function made by m.def() is a nanobind object that `inspect` and stub checkers do not
// recognise as a function. as_builtin() replaces the module attribute by a real built-in
// function (types.BuiltinFunctionType) that forwards every call, by vectorcall, to the
// nanobind function, and carries a text signature so that inspect.signature() works:
//
//   m.def("get_job", &get_job, nb::arg("job_id"), "...");
//   cx::as_builtin(m, "get_job", "(job_id)");
#pragma once

#include <nanobind/nanobind.h>

namespace cx {
namespace nb = nanobind;

// `text_signature`: parameters in Python syntax with literal defaults, e.g. "(path=None)".
// The documentation text is taken over from the function being replaced.
void as_builtin(nb::module_& m, const char* name, const char* text_signature);

}  // namespace cx
