#include "cx/tool.hpp"

#include "cx/api.hpp"
#include "cx/py.hpp"
#include "cx/secrets.hpp"

#include <exception>
#include <memory>
#include <string>

namespace cx {
namespace {

struct ToolSpec {
    std::string name;
    ToolBody body;
    BadArguments bad_arguments;
};

// True when the text holds nothing but ASCII white space (or nothing at all).
bool blank(PyObject* text) {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        switch (PyUnicode_READ(kind, data, i)) {
            case ' ': case '\t': case '\n': case '\r': case '\f': case '\v': break;
            default: return false;
        }
    }
    return true;
}

// Why the model's arguments are not a JSON object, or an invalid object when they are one.
nb::object refusal_of(nb::handle raw, nb::object& parsed) {
    try {
        parsed = call(mod_attr<"json", "loads">(), raw);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
        return nb::str("arguments are not valid JSON");
    }
    PyObject* p = parsed.ptr();
    if (PyDict_CheckExact(p)) return nb::object();
    const char* kind = PyList_CheckExact(p) ? "an array" : PyUnicode_CheckExact(p) ? "a string"
                       : PyBool_Check(p) ? "a boolean" : p == Py_None ? "null" : "a number";
    return nb::str((std::string("arguments must be a JSON object, not ") + kind).c_str());
}

// The arguments as the model sent them: a JSON object, kept as Python text all the way (lone
// surrogates included), or no arguments for blank input. An invalid object with `refused` set
// when the tool answers bad arguments itself.
nb::dict parse_arguments(const ToolSpec& spec, nb::handle raw, nb::object& refused) {
    if (!PyUnicode_Check(raw.ptr()) || blank(raw.ptr())) return nb::dict();
    nb::object parsed;
    nb::object reason = refusal_of(raw, parsed);
    if (!reason.is_valid()) return nb::borrow<nb::dict>(parsed);
    if (spec.bad_arguments) {
        refused = spec.bad_arguments(reason);
        return nb::dict();
    }
    nb::object message = nb::steal(PyUnicode_FromFormat("Invalid JSON input for tool %s", spec.name.c_str()));
    if (!message.is_valid()) throw nb::python_error();
    raise_object(call(mod_attr<"agents.exceptions", "ModelBehaviorError">(), message));
}

PyObject* python_type_of(const std::exception& e) {
    if (dynamic_cast<const nb::cast_error*>(&e)) return PyExc_TypeError;
    if (auto* b = dynamic_cast<const nb::builtin_exception*>(&e)) {
        switch (b->type()) {
            case nb::exception_type::value_error: return PyExc_ValueError;
            case nb::exception_type::type_error: return PyExc_TypeError;
            case nb::exception_type::index_error: return PyExc_IndexError;
            case nb::exception_type::key_error: return PyExc_KeyError;
            case nb::exception_type::attribute_error: return PyExc_AttributeError;
            default: break;
        }
    }
    return PyExc_RuntimeError;
}

// A C++ error of the tool's own code, as the Python exception the failure text is made from.
nb::object as_python_error(const ToolSpec& spec, const std::exception& e) {
    PyObject* type = python_type_of(e);
    nb::object message = nb::steal(PyUnicode_FromFormat("tool %s failed: %s", spec.name.c_str(), e.what()));
    if (!message.is_valid()) throw nb::python_error();
    return call(nb::handle(type), message);
}

Coro invoke_tool(std::shared_ptr<ToolSpec> spec, nb::object ctx, nb::object raw) {
    nb::object failure;
    nb::object result;
    try {
        nb::dict args = parse_arguments(*spec, raw, result);
        if (!result.is_valid()) result = co_await spec->body(ctx, args);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = nb::borrow(e.value());
    } catch (std::exception& e) {
        // Not a Python error (a failed conversion, a C++ failure): the run goes on all the same.
        failure = as_python_error(*spec, e);
    }
    if (failure.is_valid()) {
        log_exception(logger("corvexa.tools"), DEBUG, failure, "tool %s failed", spec->name);
        result = call(mod_attr<"agents.tool", "default_tool_error_function">(), ctx, failure);
    }
    // What a tool answers goes to the model: a service quoting the request never passes a secret on.
    if (PyUnicode_Check(result.ptr())) result = without_secrets(result);
    co_return result;
}

}  // namespace

nb::object make_function_tool(std::string name, std::string description, nb::object params_schema,
                              ToolBody body, BadArguments bad_arguments) {
    auto spec = std::make_shared<ToolSpec>(ToolSpec{name, std::move(body), std::move(bad_arguments)});
    nb::object invoke = nb::cpp_function(
        [spec](nb::object ctx, nb::object input) {
            return to_python(invoke_tool(spec, std::move(ctx), std::move(input)), "on_invoke_tool");
        },
        nb::arg("ctx").none(), nb::arg("input").none());
    return call_kw(mod_attr<"agents", "FunctionTool">(), {},
                   {{id<"name">(), nb::str(name.c_str())},
                    {id<"description">(), nb::str(description.c_str())},
                    {id<"params_json_schema">(), params_schema},
                    {id<"on_invoke_tool">(), invoke},
                    {id<"strict_json_schema">(), nb::bool_(true)}});
}

}  // namespace cx
