// The Python access layer: names, modules and calls resolved once, not per call.
//
//   nb::handle asyncio = cx::mod<"asyncio">();             // imported on first use, then kept
//   nb::object done = cx::attr_opt(task, cx::id<"done">());   // missing: invalid object, no AttributeError built
//   cx::call_method(loop, cx::id<"time">());                  // vectorcall, no bound method
//   cx::call_kw(fn, {a, b}, {{cx::id<"name">(), v}});         // keyword arguments by interned name
//
// Names are interned Python strings made on first use and kept for the life of the
// interpreter; modules likewise. Each extension module keeps its own table (templates are
// instantiated per module), which is the module's state for these objects. Nothing here is
// an asyncio object bound to a loop: those are never cached.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <utility>

namespace cx {
namespace nb = nanobind;

// A string literal usable as a template argument: cx::id<"done">().
template <std::size_t N>
struct Lit {
    char s[N];
    consteval Lit(const char (&a)[N]) { std::copy_n(a, N, s); }
};

// New interned str / imported module, kept for the interpreter's life (never released).
PyObject* intern_forever(const char* text);
PyObject* import_forever(const char* dotted);

namespace detail {
inline void discard(PyObject* made) noexcept { Py_DECREF(made); }
template <class T>
void discard(T* made) noexcept {
    delete made;
}
}  // namespace detail

// getattr(obj, name); raises as Python does.
nb::object attr(nb::handle obj, nb::handle name);

// A value made on first use and kept for the interpreter's life in `slot`, a function-local
// `static T* slot = nullptr;` (constant-initialised: no guard). `make` returns a new reference
// (or a new C++ object) or throws, and is retried on the next call after a failure.
//
// Not a function-local static with an initialiser: its guard is a lock held while the maker
// runs, and a maker that runs Python code (an import, a compile, logging, an allocation that
// starts the collector and its finalisers) lets other threads take the GIL; one of them reaching
// the same static waits on the guard with the GIL held, and neither moves again. Here nothing is
// locked: the GIL orders the check and the store, a thread that comes in meanwhile makes its own,
// and the first one stored is kept.
template <class T, class Make>
inline T* kept(T*& slot, Make&& make) {
    if (T* p = slot) return p;
    T* made = make();
    if (slot) {
        detail::discard(made);
        return slot;
    }
    slot = made;
    return made;
}

// An interned name, borrowed. A failure to make it raises (and is retried on the next call).
template <Lit S>
inline nb::handle id() {
    static PyObject* p = nullptr;
    return kept(p, [] { return intern_forever(S.s); });
}

// A module imported on first use and kept, borrowed.
template <Lit S>
inline nb::handle mod() {
    static PyObject* p = nullptr;
    return kept(p, [] { return import_forever(S.s); });
}

// An attribute of a module, read once and kept (for constants and classes that a host does
// not replace: exception classes, `agents.FunctionTool`, ...). Late-bound functions that a
// host or test may replace are read with attr() at each call instead.
template <Lit Module, Lit Name>
inline nb::handle mod_attr() {
    static PyObject* p = nullptr;
    return kept(p, [] { return attr(mod<Module>(), id<Name>()).release().ptr(); });
}

// A module as `import` would give it now: sys.modules' entry when present (a host or test may have
// replaced it), else a fresh import. For components an operation binds when it runs, not when its
// module loads; the name is interned, so a present module costs one dict lookup.
nb::object import_now(nb::handle dotted);
template <Lit S>
inline nb::object import_now() {
    return import_now(id<S>());
}

// The raw lookup behind attr_opt, for code that handles errors itself: 1 and a new reference in
// *out when found, 0 when missing (no error set), -1 with the error set.
int lookup_attr(nb::handle obj, nb::handle name, PyObject** out) noexcept;

// getattr(obj, name) or an invalid (empty) object when the attribute is missing; no
// AttributeError is built for the common miss. Other errors propagate.
nb::object attr_opt(nb::handle obj, nb::handle name);
// getattr(obj, name, default).
nb::object attr_or(nb::handle obj, nb::handle name, nb::handle default_value);
// setattr(obj, name, value).
void set_attr(nb::handle obj, nb::handle name, nb::handle value);

namespace detail {
template <class T>
nb::object as_object(T&& v) {
    if constexpr (std::is_base_of_v<nb::handle, std::decay_t<T>>) return nb::borrow(v);
    else return nb::cast(std::forward<T>(v));
}
nb::object vectorcall(PyObject* callable, PyObject* const* args, size_t nargs, PyObject* kwnames);
nb::object vectorcall_method(PyObject* const* args, size_t nargs_with_self, PyObject* kwnames);
}  // namespace detail

// f(*args) through vectorcall.
template <class... A>
nb::object call(nb::handle f, A&&... args) {
    nb::object held[] = {nb::object(), detail::as_object(std::forward<A>(args))...};
    PyObject* raw[sizeof...(A) + 1];
    for (size_t i = 0; i <= sizeof...(A); ++i) raw[i] = held[i].ptr();
    return detail::vectorcall(f.ptr(), raw + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// obj.name(*args) through vectorcall, without a bound method.
template <class... A>
nb::object call_method(nb::handle obj, nb::handle name, A&&... args) {
    nb::object held[] = {nb::object(), detail::as_object(std::forward<A>(args))...};
    PyObject* raw[sizeof...(A) + 2];
    raw[0] = name.ptr();
    raw[1] = obj.ptr();
    for (size_t i = 1; i <= sizeof...(A); ++i) raw[i + 1] = held[i].ptr();
    return detail::vectorcall_method(raw + 1, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// One keyword argument: an interned name (cx::id<"...">()) and its value.
struct Kw {
    nb::handle name;
    nb::object value;
    template <class T>
    Kw(nb::handle n, T&& v) : name(n), value(detail::as_object(std::forward<T>(v))) {}
};

// f(*positional, **keywords) through vectorcall; keyword names must be str.
nb::object call_kw(nb::handle f, std::initializer_list<nb::handle> positional, std::initializer_list<Kw> keywords);

// The same for obj.name(...).
nb::object call_method_kw(nb::handle obj, nb::handle name, std::initializer_list<nb::handle> positional,
                          std::initializer_list<Kw> keywords);

// isinstance(obj, collections.abc.Mapping), with a fast path for dicts.
bool is_mapping(nb::handle obj);
// mapping.get(key): None when missing; a dict's own lookup for exact dicts, the mapping's `get`
// otherwise (so a subclass's override is honoured).
nb::object mapping_get(nb::handle mapping, nb::handle key);

// The name of type(obj), as Python shows it ("str", "MyList").
nb::object type_name(nb::handle obj);

}  // namespace cx
