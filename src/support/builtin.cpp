#include "cx/builtin.hpp"

#include <deque>
#include <string>

namespace cx {
namespace {

PyObject* forward(PyObject* target, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return PyObject_Vectorcall(target, args, static_cast<size_t>(nargs), kwnames);
}

struct Entry {
    std::string name;
    std::string doc;
    PyMethodDef def{};
};

// Built-in function objects point at their PyMethodDef for as long as they live, so the
// definitions are kept for the life of the process (a deque never moves its elements).
std::deque<Entry>& entries() {
    static std::deque<Entry> kept;
    return kept;
}

// nanobind puts the signature line first in __doc__; the text after it is the documentation.
std::string documentation_of(nb::handle fn) {
    PyObject* doc = PyObject_GetAttrString(fn.ptr(), "__doc__");
    if (!doc) throw nb::python_error();
    nb::object held = nb::steal(doc);
    if (!PyUnicode_Check(doc)) return {};
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(doc, &size);
    if (!text) throw nb::python_error();
    std::string all(text, static_cast<size_t>(size));
    const size_t blank = all.find("\n\n");
    return blank == std::string::npos ? std::string() : all.substr(blank + 2);
}

}  // namespace

void as_builtin(nb::module_& m, const char* name, const char* text_signature) {
    nb::object target = nb::steal(PyObject_GetAttrString(m.ptr(), name));
    if (!target.is_valid()) throw nb::python_error();
    Entry& e = entries().emplace_back();
    e.name = name;
    e.doc = std::string(name) + text_signature + "\n--\n\n" + documentation_of(target);
    e.def.ml_name = e.name.c_str();
    e.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forward));
    e.def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    e.def.ml_doc = e.doc.c_str();
    nb::object module_name = nb::steal(PyObject_GetAttrString(m.ptr(), "__name__"));
    if (!module_name.is_valid()) throw nb::python_error();
    nb::object fn = nb::steal(PyCFunction_NewEx(&e.def, target.ptr(), module_name.ptr()));
    if (!fn.is_valid()) throw nb::python_error();
    if (PyObject_SetAttrString(m.ptr(), name, fn.ptr()) < 0) throw nb::python_error();
}

}  // namespace cx
