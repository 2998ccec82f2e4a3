/*
 * Checks call arguments against a table of parameter descriptions and builds the Python default
 * value a description names; the inline type tests let a match through, and a mismatch goes on to
 * the shared check functions.
 */
#include "cx/table.hpp"

#include "cx/py.hpp"

namespace cx::table {

// args must hold at least params.size() handles in the same order as params, since both are read
// with one index.
void check(std::span<const Param> params, const nb::handle* args) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        PyObject* v = args[i].ptr();
        switch (p.check) {
            case Check::Any: break;
            case Check::Str:
                if (!PyUnicode_CheckExact(v)) check_exact(v, &PyUnicode_Type, p.name);
                break;
            case Check::StrOrNone:
                if (v != Py_None && !PyUnicode_CheckExact(v)) check_exact_or_none(v, &PyUnicode_Type, p.name);
                break;
            case Check::ListOrNone:
                if (v != Py_None && !PyList_CheckExact(v)) check_exact_or_none(v, &PyList_Type, p.name);
                break;
            case Check::DictOrNone:
                if (v != Py_None && !PyDict_CheckExact(v)) check_exact_or_none(v, &PyDict_Type, p.name);
                break;
        }
    }
}

nb::object default_of(const Param& p) {
    switch (p.value) {
        // An invalid object rather than None, so that a required parameter differs from one whose
        // default is None.
        case Default::Required: return nb::object();
        case Default::EmptyText: return nb::str("");
        case Default::Text: return nb::str(p.text);
        case Default::None: return nb::none();
        case Default::EmptyTuple: return nb::tuple();
        case Default::False: return nb::bool_(false);
        case Default::True: return nb::bool_(true);
    }
    return nb::object();
}

}  // namespace cx::table
