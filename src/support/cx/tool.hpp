// Agent tools as agents.FunctionTool objects built directly around a native coroutine.
#pragma once

#include "cx/bridge.hpp"

#include <functional>
#include <string>

namespace cx {

// The body of a tool: the run context (a ToolContext) and the parsed JSON arguments (a
// dict). It answers the text or JSON the model sees; a Python exception it raises does not
// end the run: the tool answers the SDK's default failure text instead, as function_tool does.
using ToolBody = std::function<Coro(nb::object ctx, nb::dict args)>;

// `params_schema`: the strict JSON schema function_tool derives from the documented signature.
nb::object make_function_tool(std::string name, std::string description, nb::object params_schema,
                              ToolBody body);

}  // namespace cx
