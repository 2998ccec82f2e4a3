// The typed verdict a sub-agent returns in an ensemble, and the way an agent declares its own
// richer verdict schema on top of it. Definitions only: no state, nothing of the package imported.
#include "cx/api.hpp"
#include "cx/builtin.hpp"
#include "cx/init.hpp"
#include "cx/items.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

namespace {

using cx::id;

// The module a class made for a caller belongs to: the caller's own, as a class statement there
// would say (pydantic reads it from the calling Python frame, which native code does not have).
nb::object caller_module() {
    if (PyObject* globals = PyEval_GetGlobals()) {
        PyObject* name = PyDict_GetItemWithError(globals, id<"__name__">().ptr());
        if (!name && PyErr_Occurred()) throw nb::python_error();
        if (name && PyUnicode_Check(name)) return nb::borrow(name);
    }
    return nb::str(cx::here::name);
}

nb::object signal_subclass(nb::handle name, nb::handle extra_fields) {
    cx::check_str(name, "name");
    nb::dict kwargs;
    kwargs[id<"__base__">()] = cx::attr(cx::here::module(), id<"AgentSignal">());
    nb::object items = cx::call_method(extra_fields, id<"items">());
    for (nb::handle item : items) {
        auto [field, spec] = cx::unpack_pair(item);
        if (PyUnicode_Check(field.ptr()) && nb::str("__base__").equal(field))
            cx::raise(PyExc_TypeError, "create_model() got multiple values for keyword argument '__base__'");
        // A tuple is already the factory's (type, default) form; a bare type is a required field.
        kwargs[field] = PyTuple_Check(spec.ptr()) ? spec : nb::object(nb::make_tuple(spec, nb::ellipsis()));
    }
    const int has_module = PyDict_Contains(kwargs.ptr(), id<"__module__">().ptr());
    if (has_module < 0) throw nb::python_error();
    if (!has_module) kwargs[id<"__module__">()] = caller_module();
    nb::object args = nb::make_tuple(nb::borrow(name));
    return cx::checked(PyObject_Call(cx::mod_attr<"pydantic", "create_model">().ptr(), args.ptr(), kwargs.ptr()));
}

nb::object make_agent_signal(nb::handle verdict) {
    nb::handle typing = cx::mod<"typing">();
    nb::handle field = cx::mod_attr<"pydantic", "Field">();
    nb::object str_t = cx::type_object(&PyUnicode_Type);
    nb::object int_t = cx::type_object(&PyLong_Type);
    nb::object open_mapping = cx::attr(typing, id<"Dict">())[nb::make_tuple(str_t, cx::attr(typing, id<"Any">()))];
    nb::object confidence = cx::call_kw(field, {nb::ellipsis()}, {{id<"ge">(), nb::int_(0)}, {id<"le">(), nb::int_(100)}});
    nb::object metadata = cx::call_kw(field, {}, {{id<"default_factory">(), cx::type_object(&PyDict_Type)}});
    nb::dict kw;
    kw["__module__"] = cx::here::name;
    kw["__doc__"] = "The typed verdict of a sub-agent: who judged, what, how sure, and why.";
    kw["agent_name"] = nb::make_tuple(str_t, nb::ellipsis());
    kw["verdict"] = nb::make_tuple(verdict, nb::ellipsis());
    kw["confidence"] = nb::make_tuple(int_t, confidence);
    kw["reasoning"] = nb::make_tuple(str_t, nb::ellipsis());
    kw["metadata"] = nb::make_tuple(open_mapping, metadata);
    nb::object args = nb::make_tuple(nb::str("AgentSignal"));
    nb::object cls = cx::checked(PyObject_Call(cx::mod_attr<"pydantic", "create_model">().ptr(), args.ptr(), kw.ptr()));
    cls.attr("__qualname__") = "AgentSignal";
    return cls;
}

}  // namespace

CX_MODULE_INIT(signal, m) {
    m.doc() = "Typed signals that sub-agents emit in multi-agent calls.";
    nb::handle typing = cx::mod<"typing">();
    nb::object verdict = cx::attr(typing, id<"Literal">())[nb::make_tuple("approve", "reject", "neutral", "escalate")];
    m.attr("VerdictLiteral") = verdict;
    m.attr("AgentSignal") = make_agent_signal(verdict);

    nb::object any_type = cx::attr(typing, id<"Type">())[cx::attr(typing, id<"Any">())];
    nb::object pair = cx::attr(typing, id<"Tuple">())[nb::make_tuple(any_type, cx::attr(typing, id<"Any">()))];
    m.attr("FieldSpec") = cx::attr(typing, id<"Union">())[nb::make_tuple(any_type, pair)];

    m.def("signal_subclass", &signal_subclass, nb::arg("name").none(), nb::arg("extra_fields").none(),
          nb::sig("def signal_subclass(name: str, extra_fields: Mapping[str, FieldSpec]) -> type[AgentSignal]"),
          "Build a new model class derived from AgentSignal with the given extra fields.\n\n"
          "Each spec is a bare type (a required field) or a (type, default) pair, as pydantic's\n"
          "create_model takes it. Every call builds a new class.");
    cx::publish_builtins(m, {"signal_subclass"});
}
