// Agent tools as agents.FunctionTool objects built directly around a native coroutine.
#pragma once

#include "cx/bridge.hpp"

#include <functional>
#include <string>

namespace cx {

// The body of a tool: the run context (a ToolContext) and the parsed JSON arguments (a
// dict). It answers the text or JSON the model sees. The arguments stay Python text as the
// model sent them (lone surrogates included); read them as nb::object, and check a value's type
// before converting it. Whatever the body raises does not end the run, neither a Python
// exception nor a C++ one (a failed nb::cast, ...): the tool answers the SDK's default failure
// text instead, as function_tool does. Only cancellation and other BaseExceptions go through.
// Whatever a tool answers reaches the model without the values of secret settings
// (cx/secrets.hpp).
using ToolBody = std::function<Coro(nb::object ctx, nb::dict args)>;

// The answer of a tool whose arguments are not a JSON object (unparsable text, or JSON of another
// kind), given the reason as text, for tools that promise their own answer form (a JSON error
// text) whatever the model sent. Without one such a call answers the SDK's default failure text.
using BadArguments = std::function<nb::object(nb::object reason)>;

// `params_schema`: the strict JSON schema function_tool derives from the documented signature.
nb::object make_function_tool(std::string name, std::string description, nb::object params_schema,
                              ToolBody body, BadArguments bad_arguments = nullptr);

}  // namespace cx
