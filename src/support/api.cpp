/*
 * Wraps CPython's import, attribute, call and mapping operations so that a failure becomes a
 * thrown nb::python_error and a result an owning nb::object. Two kinds of function differ:
 * lookup_attr reports through its return code and leaves the Python error set, and the *_forever
 * functions return raw strong references. Imports, attribute reads and calls run inside
 * gil::parked_on_exit. The keyword calls share call_with, which lays out one argument array for
 * both functions and methods.
 */
#include "cx/api.hpp"
#include "cx/gil.hpp"

#include <vector>

namespace cx {

PyObject* intern_forever(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    return s;
}

PyObject* import_forever(const char* dotted) {
    PyObject* m = gil::parked_on_exit([&] { return PyImport_ImportModule(dotted); });
    if (!m) throw nb::python_error();
    return m;
}

nb::object import_now(nb::handle dotted) {
    PyObject* m = PyImport_GetModule(dotted.ptr());
    // A None entry in sys.modules is not a module; it is released and the name goes through the
    // real import, which raises the proper error.
    if (m && m != Py_None) return nb::steal(m);
    Py_XDECREF(m);
    if (PyErr_Occurred()) throw nb::python_error();
    // Missing, or None in sys.modules: the import machinery raises what `import` would.
    m = gil::parked_on_exit([&] { return PyImport_Import(dotted.ptr()); });
    if (!m) throw nb::python_error();
    return nb::steal(m);
}

nb::object attr(nb::handle obj, nb::handle name) {
    PyObject* v = gil::parked_on_exit([&] { return PyObject_GetAttr(obj.ptr(), name.ptr()); });
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// Returns 1 when found, 0 when the attribute is missing, with no error set, and -1 with a Python
// error set. *out holds a new reference only for 1.
int lookup_attr(nb::handle obj, nb::handle name, PyObject** out) noexcept {
    *out = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    return gil::parked_on_exit([&] { return PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), out); });
#else
    return gil::parked_on_exit([&] { return _PyObject_LookupAttr(obj.ptr(), name.ptr(), out); });
#endif
}

nb::object attr_opt(nb::handle obj, nb::handle name) {
    PyObject* v = nullptr;
    if (lookup_attr(obj, name, &v) < 0) throw nb::python_error();
    // A missing attribute leaves v null, so the caller gets an invalid object rather than an
    // exception.
    return nb::steal(v);
}

nb::object attr_or(nb::handle obj, nb::handle name, nb::handle default_value) {
    nb::object v = attr_opt(obj, name);
    return v.is_valid() ? v : nb::borrow(default_value);
}

void set_attr(nb::handle obj, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

namespace detail {

nb::object vectorcall(PyObject* callable, PyObject* const* args, size_t nargs, PyObject* kwnames) {
    PyObject* r = gil::parked_on_exit([&] { return PyObject_Vectorcall(callable, args, nargs, kwnames); });
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object vectorcall_method(PyObject* const* args, size_t nargs_with_self, PyObject* kwnames) {
    // args[-1] holds the name (PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use that slot).
    PyObject* r =
        gil::parked_on_exit([&] { return PyObject_VectorcallMethod(args[-1], args, nargs_with_self, kwnames); });
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace detail

namespace {

nb::object call_with(PyObject* name, nb::handle target, std::initializer_list<nb::handle> positional,
                     std::initializer_list<Kw> keywords) {
    // slot 0 is free for PY_VECTORCALL_ARGUMENTS_OFFSET (or holds the method name)
    const bool method = name != nullptr;
    // Holds borrowed pointers; the caller's handles must stay alive during the call. A method call
    // with two positionals and one keyword gives [name, self, p1, p2, k1] with a count of 3, since
    // keyword values are counted by kwnames alone.
    std::vector<PyObject*> args;
    args.reserve(2 + positional.size() + keywords.size());
    args.push_back(name);
    if (method) args.push_back(target.ptr());
    for (nb::handle p : positional) args.push_back(p.ptr());
    const size_t npos = positional.size() + (method ? 1 : 0);
    nb::object kwnames;
    if (keywords.size()) {
        PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(keywords.size()));
        if (!names) throw nb::python_error();
        kwnames = nb::steal(names);
        Py_ssize_t i = 0;
        for (const Kw& k : keywords) {
            // PyTuple_SET_ITEM steals a reference, hence the new one for each name.
            PyTuple_SET_ITEM(names, i++, Py_NewRef(k.name.ptr()));
            args.push_back(k.value.ptr());
        }
    }
    const size_t nargs = npos | PY_VECTORCALL_ARGUMENTS_OFFSET;
    PyObject* r = gil::parked_on_exit([&] {
        return method ? PyObject_VectorcallMethod(name, args.data() + 1, nargs, kwnames.ptr())
                      : PyObject_Vectorcall(target.ptr(), args.data() + 1, nargs, kwnames.ptr());
    });
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace

nb::object call_kw(nb::handle f, std::initializer_list<nb::handle> positional, std::initializer_list<Kw> keywords) {
    return call_with(nullptr, f, positional, keywords);
}

nb::object call_method_kw(nb::handle obj, nb::handle name, std::initializer_list<nb::handle> positional,
                          std::initializer_list<Kw> keywords) {
    return call_with(name.ptr(), obj, positional, keywords);
}

bool is_mapping(nb::handle obj) {
    // Dicts skip the isinstance check against the abstract class, which may run Python code.
    if (PyDict_Check(obj.ptr())) return true;
    const int r = PyObject_IsInstance(obj.ptr(), mod_attr<"collections.abc", "Mapping">().ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object mapping_get(nb::handle mapping, nb::handle key) {
    // Only an exact dict is read directly, because a subclass may override get. The direct lookup
    // returns a borrowed reference and signals an absent key without an error.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v ? nb::borrow(v) : nb::none();
    }
    return call_method(mapping, id<"get">(), key);
}

nb::object type_name(nb::handle obj) {
    return attr(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), id<"__name__">());
}

}  // namespace cx
