/*
 * Builds the keyword arguments of a Python call from a table. compile() does the lasting part
 * once: the tuple of keyword names and the fixed texts. run() then works out truth values,
 * instructions and tools for one call and puts one value per table entry into an array. Names and
 * values are matched by their index in f.build, so both functions must walk it in the same order.
 */
#include "cx/factory.hpp"

#include "cx/py.hpp"

#include <vector>

namespace cx::factory::detail {

Compiled* compile(const Factory& f) {
    PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(f.build.size()));
    if (!names) throw nb::python_error();
    for (size_t i = 0; i < f.build.size(); ++i) PyTuple_SET_ITEM(names, i, intern_forever(f.build[i].keyword));
    PyObject* name = f.name ? PyUnicode_FromString(f.name) : Py_NewRef(Py_None);
    PyObject* description = PyUnicode_FromString(f.handoff_description);
    if (!name || !description) throw nb::python_error();
    return new Compiled{&f, names, name, description};  // lives as long as the function using it
}

nb::object run(const void* compiled, const nb::handle* args) {
    const Compiled& c = *static_cast<const Compiled*>(compiled);
    const Factory& f = *c.f;
    constexpr size_t kMax = 16;
    // The arrays below have fixed room, so a table of 17 entries raises here instead of writing
    // past them.
    if (f.build.size() > kMax) throw std::logic_error("too many keywords for _build_agent");

    // Truth values first: a failing truth test raises before anything is built.
    nb::object truths[kMax];
    for (size_t i = 0; i < f.build.size(); ++i)
        if (f.build[i].source == Pass::Truth) truths[i] = nb::bool_(truthy(args[f.build[i].param]));

    nb::object instructions = f.instructions(args);
    nb::object tools = f.tools ? f.tools(args) : nb::object();

    // Holds borrowed pointers: args, truths, instructions and tools own the objects and must
    // outlive the call.
    PyObject* call_args[kMax + 1];
    call_args[0] = nullptr;  // PY_VECTORCALL_ARGUMENTS_OFFSET slot
    for (size_t i = 0; i < f.build.size(); ++i) {
        const Pass& p = f.build[i];
        PyObject* v = nullptr;
        switch (p.source) {
            case Pass::Param: v = args[p.param].ptr(); break;
            case Pass::Truth: v = truths[i].ptr(); break;
            case Pass::Instructions: v = instructions.ptr(); break;
            case Pass::HandoffDescription: v = c.description; break;
            case Pass::FixedName: v = c.name; break;
            case Pass::None: v = Py_None; break;
            case Pass::Tools: v = tools.ptr(); break;
        }
        call_args[i + 1] = v;
    }
    nb::object build_agent = f.build_agent();
    // No positional arguments are passed; the flag lets the callee use the slot before the first
    // value for itself.
    PyObject* r = PyObject_Vectorcall(build_agent.ptr(), call_args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, c.kwnames);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace cx::factory::detail
