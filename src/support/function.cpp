#include "cx/function.hpp"

#include "cx/py.hpp"

#include <array>
#include <utility>

namespace cx {
namespace {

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

[[noreturn]] void arg_error(const FunctionSpec& s, const char* fmt, const char* what) {
    raise(PyExc_TypeError, fmt, s.name.c_str(), what);
}

PyObject* call_spec(FunctionSpec* spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        const size_t n = spec->params.size();
        if (static_cast<size_t>(nargs) > spec->n_positional)
            raise(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", spec->name.c_str(),
                  spec->n_positional, spec->n_positional == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        std::vector<nb::object> bound(n);
        for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = nb::borrow(args[i]);
        if (kwnames) {
            const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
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
                if (bound[found].is_valid())
                    arg_error(*spec, "%s() got multiple values for argument '%s'", spec->params[found].name);
                bound[found] = nb::borrow(args[nargs + k]);
            }
        }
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
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

template <size_t I>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_spec(g_specs[I], args, nargs, kwnames);
}

using Entry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <size_t... I>
constexpr auto entry_table(std::index_sequence<I...>) {
    return std::array<Entry, sizeof...(I)>{&entry<I>...};
}
constexpr auto kEntries = entry_table(std::make_index_sequence<kMaxFunctions>());

std::string default_text(const Param& p) {
    if (p.default_text) return p.default_text;
    return nb::cast<std::string>(nb::repr(p.default_value));
}

}  // namespace

nb::object def(nb::handle m, const char* name, std::vector<Param> positional, std::vector<Param> keyword_only,
               const char* doc, FunctionBody body) {
    if (g_used == kMaxFunctions) raise(PyExc_RuntimeError, "too many native functions in one module");
    auto* spec = new FunctionSpec;
    spec->name = name;
    spec->n_positional = positional.size();
    spec->params = std::move(positional);
    for (Param& p : keyword_only) spec->params.push_back(std::move(p));
    spec->body = std::move(body);

    std::string sig = spec->name + "($module";
    for (size_t i = 0; i < spec->params.size(); ++i) {
        const Param& p = spec->params[i];
        sig += ", ";
        if (i == spec->n_positional) sig += "*, ";
        sig += p.name;
        if (p.default_value.is_valid()) sig += "=" + default_text(p);
    }
    sig += ")\n--\n\n";
    spec->doc = sig + doc;

    spec->def.ml_name = spec->name.c_str();
    const size_t slot = g_used++;
    g_specs[slot] = spec;
    spec->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kEntries[slot]));
    spec->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    spec->def.ml_doc = spec->doc.c_str();

    nb::object module_name = nb::borrow(m).attr("__name__");
    nb::object fn = checked(PyCFunction_NewEx(&spec->def, m.ptr(), module_name.ptr()));
    nb::setattr(m, name, fn);
    return fn;
}

}  // namespace cx
