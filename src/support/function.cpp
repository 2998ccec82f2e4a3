/*
 * Turns C++ bodies that take a vector of bound arguments into Python callables. def() builds a
 * FunctionSpec, claims the next index in g_specs and wraps the entry point compiled for that index
 * in a builtin function, while def_coroutine() stores the spec in an instance of a heap type and
 * claims no index. Both kinds of call meet in call_spec(), which matches arguments to parameters,
 * fills in defaults, runs the body and converts C++ exceptions to Python errors. The callables
 * hold raw pointers to their specs, so a spec must never be freed.
 */
#include "cx/function.hpp"

#include "cx/api.hpp"
#include "cx/py.hpp"

#include <structmember.h>

#include <array>
#include <utility>

namespace cx {
namespace {

// Positional parameters come first in params, and keyword-only ones start at index n_positional.
// After def() has run, def points into name and doc, so those strings must not change and the spec
// must not move.
struct FunctionSpec {
    PyMethodDef def{};
    std::string name;
    std::string doc;  // "name($module, ...)\n--\n\n" followed by the documentation text
    std::vector<Param> params;
    size_t n_positional = 0;
    FunctionBody body;
};

// Each function gets its own entry point, so that its `__self__` can be the module (as for any
// builtin function: plain repr and qualname, picklable) and the entry still finds its spec.
// Specs live as long as the extension module's code, which is the process.
constexpr size_t kMaxFunctions = 96;
FunctionSpec* g_specs[kMaxFunctions];
size_t g_used = 0;

// fmt needs exactly two %s: the function name, then what.
[[noreturn]] void arg_error(const FunctionSpec& s, const char* fmt, const char* what) {
    raise(PyExc_TypeError, fmt, s.name.c_str(), what);
}

// args holds nargs positional values, then one value for each name in kwnames, which may be null.
// The result is a new reference, or null with a Python error set.
PyObject* call_spec(FunctionSpec* spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        const size_t n = spec->params.size();
        // Has to come before the binding loop, which writes bound[i] for each positional value and
        // would otherwise run past the vector.
        if (static_cast<size_t>(nargs) > spec->n_positional)
            raise(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", spec->name.c_str(),
                  spec->n_positional, spec->n_positional == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        // An invalid object means "not supplied yet"; the duplicate check and the default loop
        // both rely on it. An explicit None is a valid object and so counts as supplied.
        std::vector<nb::object> bound(n);
        for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = nb::borrow(args[i]);
        if (kwnames) {
            const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                // n stands for "no such parameter". The search covers positional parameters too,
                // so each of them can also be passed by name.
                size_t found = n;
                for (size_t i = 0; i < n; ++i)
                    if (PyUnicode_CompareWithASCIIString(key, spec->params[i].name) == 0) {
                        found = i;
                        break;
                    }
                if (found == n) {
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec->name.c_str(),
                                 key);
                    throw nb::python_error();
                }
                // For parameters (a, b), the call f(1, a=2) has already filled index 0 from the
                // positional value when the keyword finds it again.
                if (bound[found].is_valid())
                    arg_error(*spec, "%s() got multiple values for argument '%s'", spec->params[found].name);
                bound[found] = nb::borrow(args[nargs + k]);
            }
        }
        // Stops at the first gap: with a and b both required and nothing passed, only a is
        // reported.
        for (size_t i = 0; i < n; ++i) {
            if (bound[i].is_valid()) continue;
            if (!spec->params[i].default_value.is_valid())
                arg_error(*spec,
                          i < spec->n_positional ? "%s() missing 1 required positional argument: '%s'"
                                                 : "%s() missing 1 required keyword-only argument: '%s'",
                          spec->params[i].name);
            bound[i] = spec->params[i].default_value;
        }
        return spec->body(bound).release().ptr();
    } catch (nb::python_error& e) {
        // python_error is itself a std::exception, so this handler must stay first; otherwise the
        // original Python exception would become a RuntimeError.
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// The index is part of the function's type, so the bare C function pointer is enough to find the
// spec and the module passed as self can be ignored.
template <size_t I>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_spec(g_specs[I], args, nargs, kwnames);
}

using Entry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Expands to &entry<0>, &entry<1> and so on, which keeps kEntries[i] and g_specs[i] paired.
template <size_t... I>
constexpr auto entry_table(std::index_sequence<I...>) {
    return std::array<Entry, sizeof...(I)>{&entry<I>...};
}
constexpr auto kEntries = entry_table(std::make_index_sequence<kMaxFunctions>());

// An explicit text wins. Without one the repr is used, which runs Python code and may throw.
std::string default_text(const Param& p) {
    if (p.default_text) return p.default_text;
    return nb::cast<std::string>(nb::repr(p.default_value));
}

// "(a, b=1, *, c)": the parameters as a text signature, without a bound first parameter.
std::string parameter_list(const FunctionSpec& spec) {
    std::string sig = "(";
    for (size_t i = 0; i < spec.params.size(); ++i) {
        const Param& p = spec.params[i];
        if (i) sig += ", ";
        // With positional a, b and keyword-only c, the star is added at i == 2, giving "(a, b, *,
        // c)". Without keyword-only parameters i never reaches n_positional and no star appears.
        if (i == spec.n_positional) sig += "*, ";
        sig += p.name;
        if (p.default_value.is_valid()) sig += "=" + default_text(p);
    }
    return sig + ")";
}

FunctionSpec* new_spec(const char* name, std::vector<Param> positional, std::vector<Param> keyword_only,
                       FunctionBody body) {
    auto* spec = new FunctionSpec;
    spec->name = name;
    // Must be read before the vector is moved from on the next line.
    spec->n_positional = positional.size();
    spec->params = std::move(positional);
    for (Param& p : keyword_only) spec->params.push_back(std::move(p));
    spec->body = std::move(body);
    return spec;
}

// ----- coroutine functions: a callable that reads like a builtin function (a descriptor with a
// text signature, so inspect and stubtest take it for one) and carries the coroutine-function
// marks in its instance dictionary.

struct CoroutineFunction {
    PyObject_HEAD
    FunctionSpec* spec;
    // Null until the first attribute is set, as the allocation is zero-filled.
    PyObject* dict;
};

// Rearranges a tuple-and-dict call into the flat layout call_spec() expects: f(1, x=2) becomes the
// stack {1, 2} with kwnames ("x",).
PyObject* coroutine_function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* f = reinterpret_cast<CoroutineFunction*>(self);
    if (!f->spec) {
        PyErr_SetString(PyExc_TypeError, "uninitialised coroutine function");
        return nullptr;
    }
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    // Holds borrowed pointers; args and kwargs own the values, and call_spec() takes its own
    // references.
    std::vector<PyObject*> stack(static_cast<size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
    PyObject* kwnames = nullptr;
    if (nkw) {
        kwnames = PyTuple_New(nkw);
        if (!kwnames) return nullptr;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // PyDict_Next lends the key while PyTuple_SET_ITEM takes over a reference, so one has
            // to be added.
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames, k, key);
            stack[nargs + k] = value;
            ++k;
        }
    }
    PyObject* r = call_spec(f->spec, stack.data(), nargs, kwnames);
    Py_XDECREF(kwnames);
    return r;
}

// Returns the object itself instead of a bound method, so access through an instance passes no
// extra first argument.
PyObject* coroutine_function_get(PyObject* self, PyObject*, PyObject*) { return Py_NewRef(self); }

PyObject* coroutine_function_repr(PyObject* self) {
    auto* f = reinterpret_cast<CoroutineFunction*>(self);
    return PyUnicode_FromFormat("<built-in coroutine function %s>", f->spec ? f->spec->name.c_str() : "?");
}

// Pickled by reference, like a builtin function: the name is looked up in its module.
PyObject* coroutine_function_reduce(PyObject* self, PyObject*) {
    auto* f = reinterpret_cast<CoroutineFunction*>(self);
    if (!f->spec) {
        PyErr_SetString(PyExc_TypeError, "uninitialised coroutine function");
        return nullptr;
    }
    return PyUnicode_FromString(f->spec->name.c_str());
}

// Instances of a heap type own a reference to their type, so the type has to be visited along with
// the dictionary.
int coroutine_function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<CoroutineFunction*>(self)->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int coroutine_function_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<CoroutineFunction*>(self)->dict);
    return 0;
}

// Untracking comes first so the collector cannot meet a half-cleared object. The type is released
// last because tp_free still needs it. The spec is left alone.
void coroutine_function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    coroutine_function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef coroutine_function_methods[] = {
    {"__reduce__", coroutine_function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// This special member is how PyType_FromSpec learns where the instance dictionary lives; without
// it, setting attributes on an instance would fail.
PyMemberDef coroutine_function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(CoroutineFunction, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coroutine_function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(coroutine_function_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(coroutine_function_get)},
    {Py_tp_repr, reinterpret_cast<void*>(coroutine_function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(coroutine_function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coroutine_function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_function_dealloc)},
    {Py_tp_methods, coroutine_function_methods},
    {Py_tp_members, coroutine_function_members},
    {0, nullptr},
};

PyType_Spec coroutine_function_spec = {
    "corvexa.builtin_coroutine_function", sizeof(CoroutineFunction), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, coroutine_function_slots};

// Created on first use. If creation throws, the static stays uninitialised and the next call tries
// again.
PyTypeObject* coroutine_function_type() {
    static PyTypeObject* type = [] {
        PyObject* t = PyType_FromSpec(&coroutine_function_spec);
        if (!t) throw nb::python_error();
        return reinterpret_cast<PyTypeObject*>(t);
    }();
    return type;
}

}  // namespace

nb::object def(nb::handle m, const char* name, std::vector<Param> positional, std::vector<Param> keyword_only,
               const char* doc, FunctionBody body) {
    // Tested before anything is allocated: 96 functions fit, and the 97th call raises.
    if (g_used == kMaxFunctions) raise(PyExc_RuntimeError, "too many native functions in one module");
    FunctionSpec* spec = new_spec(name, std::move(positional), std::move(keyword_only), std::move(body));
    // "()" has size 2 and gives "name($module)". For "(a, b=1)" the opening bracket is dropped,
    // giving "name($module, a, b=1)".
    std::string params = parameter_list(*spec);
    // The builtin's text signature names the bound module first: "name($module, a, b)".
    spec->doc = spec->name + "($module" + (params.size() > 2 ? ", " + params.substr(1) : ")") + "\n--\n\n" + doc;

    spec->def.ml_name = spec->name.c_str();
    const size_t slot = g_used++;
    g_specs[slot] = spec;
    spec->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kEntries[slot]));
    // These flags tell the interpreter to call with the four-argument signature of entry, so the
    // two must change together.
    spec->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    spec->def.ml_doc = spec->doc.c_str();

    nb::object module_name = nb::borrow(m).attr("__name__");
    // The function object keeps the address of def instead of a copy, which is why the definition
    // sits inside the long-lived spec.
    nb::object fn = checked(PyCFunction_NewEx(&spec->def, m.ptr(), module_name.ptr()));
    nb::setattr(m, name, fn);
    return fn;
}

}  // namespace cx

namespace cx {

nb::object def_coroutine(nb::handle m, const char* name, std::vector<Param> positional,
                         std::vector<Param> keyword_only, const char* doc, FunctionBody body) {
    PyTypeObject* type = coroutine_function_type();
    FunctionSpec* spec = new_spec(name, std::move(positional), std::move(keyword_only), std::move(body));
    nb::object fn = checked(PyType_GenericAlloc(type, 0));
    reinterpret_cast<CoroutineFunction*>(fn.ptr())->spec = spec;  // kept for the process, as for def()
    nb::object module_name = nb::borrow(m).attr("__name__");
    set_attr(fn, id<"__name__">(), nb::str(name));
    set_attr(fn, id<"__qualname__">(), nb::str(name));
    set_attr(fn, id<"__module__">(), module_name);
    set_attr(fn, id<"__doc__">(), nb::str(doc));
    set_attr(fn, id<"__text_signature__">(), nb::str(parameter_list(*spec).c_str()));
    // asyncio and inspect recognise a coroutine function by the identity of these marker objects.
    // Either may be absent, depending on the Python version, and is then skipped. In inspect, the
    // marker and the attribute that carries it have different names.
    nb::object marker = attr_opt(mod<"asyncio.coroutines">(), id<"_is_coroutine">());
    if (marker.is_valid()) set_attr(fn, id<"_is_coroutine">(), marker);
    marker = attr_opt(mod<"inspect">(), id<"_is_coroutine_mark">());
    if (marker.is_valid()) set_attr(fn, id<"_is_coroutine_marker">(), marker);
    nb::setattr(m, name, fn);
    return fn;
}

}  // namespace cx
