// Module functions as real builtin functions: `inspect.signature` reads their text signature,
// type-stub checkers see functions, and keyword arguments are bound as Python binds them.
//
//   cx::def(m, "build_state", {{"message"}, {"history"}, {"scope"}}, {},
//           "Doc text.", [](cx::Args a) { return build_state(a[0], a[1], a[2]); });
//
// Parameters are positional-or-keyword (`positional`) or keyword-only (`keyword_only`); a
// parameter without a default is required. The body receives every parameter in declaration
// order, defaults filled in.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <string>
#include <vector>

namespace cx {
namespace nb = nanobind;

struct Param {
    const char* name;
    nb::object default_value{};        // invalid: required
    const char* default_text = nullptr;  // how the signature shows the default; repr() when null
};

using Args = const std::vector<nb::object>&;
using FunctionBody = std::function<nb::object(Args)>;

// Makes the function and sets it as attribute `name` of `m`; returns it.
nb::object def(nb::handle m, const char* name, std::vector<Param> positional, std::vector<Param> keyword_only,
               const char* doc, FunctionBody body);

// The same for a function whose body returns a coroutine (cx::to_python): the function object is
// marked as a coroutine function, so `asyncio.iscoroutinefunction` (and, from Python 3.12,
// `inspect.iscoroutinefunction`) recognise it, as they would an `async def`.
nb::object def_coroutine(nb::handle m, const char* name, std::vector<Param> positional,
                         std::vector<Param> keyword_only, const char* doc, FunctionBody body);

}  // namespace cx
