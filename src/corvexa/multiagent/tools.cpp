// The built-in call-agent tool: an agent of a network asks another agent of the same network a
// question mid-turn, without handing the conversation over. The sub-agent runs in isolation
// through corvexa.multiagent.invoke (its declared output schema applies), and its answer comes
// back to the caller as the tool's result.
//
// Calls form a chain (A asks B, B asks C, ...) held in a context variable of the running task; an
// agent already in the chain is refused, so two agents cannot call each other without end.
#include "cx/api.hpp"
#include "cx/bridge.hpp"
#include "cx/builtin.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"
#include "cx/tool.hpp"

#include <exception>

namespace nb = nanobind;
using cx::id;

namespace {

// Lets an agent's model put a question to another agent of its network in the middle of a turn.
// build_call_agent_tool captures the network and the caller's name in a closure; each use of the
// tool then runs call_agent, which finds the target, checks the chain, runs invoke_agent and turns
// the result into text. The chain sits in the module's _call_chain variable, set before the
// sub-agent runs and reset afterwards whether it succeeds or fails. Bad arguments, unknown agents
// and repeated agents come back as text for the model, while an error in the sub-agent's run is
// rethrown.
constexpr const char* kToolName = "call_agent";
// Serves both as the attributes to probe on a network without get_all_agents and as the list of
// names is_key accepts.
constexpr const char* kAgentKeys[] = {"triage",     "flow",     "interview",  "answer", "knowledge", "confirmation",
                                      "usage",      "onboarding", "escalation", "feedback", "scheduling", "farewell"};

nb::object agents_of(nb::handle network) {
    nb::object get_all = cx::attr_opt(network, id<"get_all_agents">());
    if (get_all.is_valid()) return cx::call(get_all);
    nb::list out;
    for (const char* key : kAgentKeys) {
        // A key the network lacks reads as None and is skipped like an empty one.
        nb::object agent = cx::attr_or(network, nb::str(key), nb::none());
        if (cx::truthy(agent)) out.append(agent);
    }
    return out;
}

bool is_key(nb::handle text) {
    for (const char* key : kAgentKeys)
        if (PyUnicode_CompareWithASCIIString(text.ptr(), key) == 0) return true;
    return false;
}

// The agent a model names: by display name, else by agent key.
nb::object find_agent(nb::handle network, nb::handle wanted) {
    // Display names are compared exactly and tried first: "Knowledge Agent" matches here,
    // "knowledge" falls through to the key lookup, and "KNOWLEDGE" finds nothing.
    for (nb::handle agent : agents_of(network)) {
        nb::object name = cx::attr_or(agent, id<"name">(), nb::none());
        if (PyUnicode_Check(name.ptr()) && PyUnicode_Compare(name.ptr(), wanted.ptr()) == 0) return nb::borrow(agent);
    }
    // The text comes from the model, so it is used as an attribute name only when it is a listed
    // key.
    if (is_key(wanted)) {
        nb::object agent = cx::attr_or(network, wanted, nb::none());
        if (cx::truthy(agent)) return agent;
    }
    return nb::none();
}

nb::object chain_var() { return cx::attr(cx::here::module(), id<"_call_chain">()); }

nb::object answer_text(nb::handle result) {
    if (PyUnicode_Check(result.ptr())) return nb::borrow(result);
    if (nb::isinstance(result, cx::mod_attr<"pydantic", "BaseModel">()))
        return cx::call_method(result, id<"model_dump_json">());
    return nb::str(result);
}

nb::object failure(const char* before, nb::handle name, const char* after) {
    return cx::concat({nb::str(before), name, nb::str(after)});
}

nb::object arg_of(nb::handle args, nb::handle key) {
    PyObject* v = PyDict_GetItemWithError(args.ptr(), key.ptr());
    // Null without an error set means the key is absent; the None returned then fails call_agent's
    // text check.
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return nb::borrow(v);
}

cx::Coro call_agent(nb::object network, nb::object caller_name, nb::dict args) {
    nb::object wanted = arg_of(args, id<"agent_name">());
    nb::object request = arg_of(args, id<"request">());
    if (!PyUnicode_Check(wanted.ptr()) || !PyUnicode_Check(request.ptr()))
        co_return nb::str("❌ Informe agent_name e request como texto.");
    nb::object target = find_agent(network, wanted);
    if (target.is_none()) co_return failure("❌ Agente desconhecido nesta rede: ", wanted, ".");
    nb::object target_name = cx::attr_or(target, id<"name">(), nb::str(""));
    nb::object var = chain_var();
    nb::object chain = cx::call_method(var, id<"get">());
    // Copies the stored tuple, so the append leaves the running chain alone. The caller goes in
    // before the test: with chain (A) and caller B, seen is [A, B], and a request for A or for B
    // itself is refused.
    nb::list seen(chain);
    seen.append(caller_name);
    int again = PySequence_Contains(seen.ptr(), target_name.ptr());
    if (again < 0) throw nb::python_error();
    if (again)
        co_return failure("❌ O agente ", target_name, " já participa desta cadeia de chamadas; responda sem consultá-lo.");

    nb::dict payload;
    payload[id<"request">()] = request;
    nb::object state = cx::call(cx::attr(cx::mod<"corvexa.multiagent.state">(), id<"MultiAgentState">()));
    nb::object invoke = cx::attr(cx::mod<"corvexa.multiagent.invoke">(), id<"invoke_agent">());
    // Set before the sub-agent runs, so a call_agent nested in it sees this chain; the token lets
    // reset bring back the previous value.
    nb::object token = cx::call_method(var, id<"set">(), nb::tuple(seen));
    nb::object result;
    std::exception_ptr error;
    try {
        // Made before the await: arrays (argument lists) must not live across a suspension.
        nb::object invocation =
            cx::call_kw(invoke, {target, payload}, {{id<"parent_state">(), state}, {id<"network">(), network}});
        result = co_await cx::py_await(std::move(invocation));
    } catch (...) {
        // Held rather than thrown on, so that the reset below runs for both outcomes.
        error = std::current_exception();
    }
    // Without this, later calls in the same context would still find these agents in the chain and
    // refuse them.
    cx::call_method(var, id<"reset">(), token);
    if (error) std::rethrow_exception(error);
    co_return answer_text(result);
}

nb::dict params_schema() {
    auto prop = [](const char* title, const char* doc) {
        nb::dict p;
        p["description"] = doc;
        p["title"] = title;
        p["type"] = "string";
        return p;
    };
    nb::dict properties;
    properties["agent_name"] =
        prop("Agent Name", "Nome do agente a consultar (por exemplo \"Knowledge Agent\") ou a sua chave (\"knowledge\").");
    properties["request"] = prop("Request", "O pedido ao agente, com todo o contexto de que ele precisa para responder.");
    nb::list required;
    required.append("agent_name");
    required.append("request");
    nb::dict schema;
    schema["properties"] = properties;
    schema["required"] = required;
    schema["title"] = "call_agent_args";
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    return schema;
}

nb::object build_call_agent_tool(nb::handle network, nb::handle agent_key) {
    cx::check_str(agent_key, "agent_key");
    nb::object caller = cx::attr_or(network, agent_key, nb::none());
    nb::object caller_name = caller.is_none() ? nb::str("") : cx::attr_or(caller, id<"name">(), nb::str(""));
    // With an empty caller name no named agent equals the caller, so the description lists them
    // all.
    if (!PyUnicode_Check(caller_name.ptr())) caller_name = nb::str("");
    nb::list others;
    for (nb::handle agent : agents_of(network)) {
        nb::object name = cx::attr_or(agent, id<"name">(), nb::none());
        if (PyUnicode_Check(name.ptr()) && PyUnicode_Compare(name.ptr(), caller_name.ptr()) != 0) others.append(name);
    }
    std::string description =
        "Consulta outro agente desta rede e devolve a resposta dele, sem transferir a conversa. Use quando "
        "precisar da análise de um especialista para responder ao usuário.";
    if (nb::len(others) > 0)
        description += " Agentes disponíveis: " + nb::cast<std::string>(cx::join(", ", others)) + ".";
    // The tool outlives this call, so the closure needs a reference of its own instead of the
    // borrowed handle.
    nb::object net = nb::borrow(network);
    return cx::make_function_tool(kToolName, description, params_schema(), [net, caller_name](nb::object, nb::dict args) {
        return call_agent(net, caller_name, std::move(args));
    });
}

}  // namespace

CX_MODULE_INIT(tools, m) {
    m.doc() = "The built-in tools a network gives its agents on request: the call-agent tool.";
    m.attr("CALL_AGENT_TOOL_NAME") = kToolName;
    // The empty default lets get() answer outside a chain instead of raising LookupError.
    m.attr("_call_chain") = cx::call_kw(cx::attr(cx::mod<"contextvars">(), id<"ContextVar">()),
                                        {nb::str("corvexa_call_agent_chain")}, {{id<"default">(), nb::tuple()}});
    m.def("build_call_agent_tool", &build_call_agent_tool, nb::arg("network"), nb::arg("agent_key"),
          nb::sig("def build_call_agent_tool(network: typing.Any, agent_key: str) -> agents.FunctionTool"),
          "The call_agent tool of the agent `agent_key` of `network`: the model names another agent of the "
          "network (display name or key) and a request; the agent runs once on {\"request\": ...} through "
          "corvexa.multiagent.invoke and its answer (validated output as JSON) is the tool's result. An agent "
          "already in the chain of calls is refused.");
    cx::publish_builtins(m, {"build_call_agent_tool"});
}
