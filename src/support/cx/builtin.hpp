// Native functions published as the interpreter's own builtin functions, with a text signature,
// so that inspect.signature(), help() and type-stub checkers see them as Python sees C functions.
//
//   m.def("f", &f, nb::arg("x"), nb::arg("y") = 1, "Doc.");
//   cx::publish_builtins(m, {"f"});   // m.f is now a builtin function: f(x, y=1)
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>

namespace cx {
namespace nb = nanobind;

// A builtin function named `name` that forwards every call to `fn` (through vectorcall),
// documented with fn's documentation and a text signature derived from fn's nanobind signature
// (annotations dropped, parameter kinds and defaults kept). `module` becomes its __module__.
nb::object as_builtin(nb::handle fn, const char* module, const char* name);

// Replaces each named function of module `m` by its builtin form.
void publish_builtins(nb::module_& m, std::initializer_list<const char*> names);

// The text signature "(a, b='x', *, c=None)" of a nanobind signature line
// "def f(a: str, b: str = 'x', *, c: int | None = None) -> str".
std::string text_signature(const std::string& nb_signature);

}  // namespace cx
