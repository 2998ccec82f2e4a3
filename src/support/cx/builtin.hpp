// Native functions published as the interpreter's own builtin functions, with a text signature,
// so that inspect.signature(), help() and type-stub checkers see them as Python sees C functions.
//
//   m.def("f", &f, nb::arg("x"), nb::arg("y") = 1, nb::kw_only(), nb::arg("z") = nb::none(), "Doc.");
//   cx::publish_builtins(m, {"f"});   // m.f is now a builtin function: f(x, y=1, *, z=None)
//
//   m.def("g", [](nb::object x) { return cx::to_python(g(x), "g"); }, nb::arg("x"), "Doc.");
//   cx::publish_coroutine_functions(m, {"g"});   // asyncio.iscoroutinefunction(m.g) is True
//
// A default shows in the signature as its repr(), or as the text given by nb::arg("x").sig("NAME").
// A call that does not bind to the parameters raises the TypeError Python would raise for it
// ("f() missing 1 required positional argument: 'x'", ...), not nanobind's overload listing.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>

namespace cx {
namespace nb = nanobind;

// A builtin function named `name` that forwards every call to `fn` (through vectorcall),
// documented with fn's documentation and a text signature derived from fn's nanobind signature
// (annotations dropped, parameter kinds and defaults kept). `module` becomes its __module__. A
// call that does not bind raises the TypeError Python would raise, as for published functions;
// attached with add_method, it is a method whose errors count `self` as Python's do.
nb::object as_builtin(nb::handle fn, const char* module, const char* name);

// Replaces each named function of module `m` by its builtin form, bound to the module as any
// builtin function of a module is (`__self__` is `m`, qualname is the name, pickled by reference).
void publish_builtins(nb::module_& m, std::initializer_list<const char*> names);

// Replaces each named function of module `m`, whose result is a coroutine (cx::to_python), by a
// coroutine function: a builtin-like callable with the same text signature that is marked so that
// `asyncio.iscoroutinefunction` (and, from Python 3.12, `inspect.iscoroutinefunction`) recognise
// it, as they would an `async def`. Pickled by reference.
void publish_coroutine_functions(nb::module_& m, std::initializer_list<const char*> names);

// The coroutine-function form of `fn` (see publish_coroutine_functions) without touching any
// module: for coroutine methods (attach with PyInstanceMethod_New or add_method).
nb::object as_coroutine_function(nb::handle fn, const char* module, const char* name);

// Makes the `__doc__` of every documented nanobind function and method of the package (nb_func,
// nb_method and their bound methods, shared by all modules of the domain) its documentation text,
// as for a Python function, instead of nanobind's rendering that starts with the signature (which
// stays in `__nb_signature__` and the stubs). Undocumented functions keep nanobind's rendering.
// Called once, by the runtime module every other module is loaded after.
void documentation_first();

// The text signature "(a, b='x', *, c=None)" of a nanobind signature line
// "def f(a: str, b: str = 'x', *, c: int | None = None) -> str".
std::string text_signature(const std::string& nb_signature);

}  // namespace cx
