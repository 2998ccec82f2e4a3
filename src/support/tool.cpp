#include "cx/tool.hpp"

#include "cx/py.hpp"

#include <memory>

namespace cx {
namespace {

struct ToolSpec {
    std::string name;
    ToolBody body;
};

Coro invoke_tool(std::shared_ptr<ToolSpec> spec, nb::object ctx, nb::object raw) {
    nb::object failure;
    nb::object result;
    try {
        nb::dict args;
        std::string text = nb::isinstance<nb::str>(raw) ? nb::cast<std::string>(raw) : std::string();
        if (!trim(text).empty()) {
            nb::object parsed;
            try {
                parsed = json_loads(text);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_ValueError)) throw;
            }
            if (!parsed.is_valid() || !nb::isinstance<nb::dict>(parsed)) {
                nb::object error_type = import("agents.exceptions").attr("ModelBehaviorError");
                raise_object(error_type(("Invalid JSON input for tool " + spec->name).c_str()));
            }
            args = nb::borrow<nb::dict>(parsed);
        }
        result = co_await spec->body(ctx, args);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = nb::borrow(e.value());
    }
    if (failure.is_valid()) {
        log_exception(logger("corvexa.tools"), DEBUG, failure, "tool %s failed", spec->name);
        result = import("agents.tool").attr("default_tool_error_function")(ctx, failure);
    }
    co_return result;
}

}  // namespace

nb::object make_function_tool(std::string name, std::string description, nb::object params_schema,
                              ToolBody body) {
    auto spec = std::make_shared<ToolSpec>(ToolSpec{name, std::move(body)});
    nb::object invoke = nb::cpp_function(
        [spec](nb::object ctx, nb::object input) {
            return to_python(invoke_tool(spec, std::move(ctx), std::move(input)), "on_invoke_tool");
        },
        nb::arg("ctx").none(), nb::arg("input").none());
    nb::dict kw;
    kw["name"] = name;
    kw["description"] = description;
    kw["params_json_schema"] = params_schema;
    kw["on_invoke_tool"] = invoke;
    kw["strict_json_schema"] = true;
    return import("agents").attr("FunctionTool")(**kw);
}

}  // namespace cx
