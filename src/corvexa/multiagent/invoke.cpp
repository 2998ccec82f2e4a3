// One sub-agent run in isolation on one JSON payload: the working piece of every multi-agent
// call (the ensemble's fan-out and coordinator, the call-agent tool). The payload is the run's
// only user message; when the agent declares an output schema its answer is validated against
// it, and an answer that fails validation is asked for once more.
#include "cx/api.hpp"
#include "cx/bridge.hpp"
#include "cx/builtin.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

#include <exception>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using cx::id;

nb::handle schema_error_class() { return cx::mod_attr<CX_MODULE, "AgentOutputSchemaError">(); }

// ----- AgentOutputSchemaError ------------------------------------------------------------------

void schema_error_init(nb::handle self, nb::handle message, nb::handle agent_name, nb::handle schema_path,
                       nb::handle last_error) {
    cx::check_str(message, "message");
    cx::check_str(agent_name, "agent_name");
    cx::check_str(schema_path, "schema_path");
    if (!last_error.is_none() && !PyExceptionInstance_Check(last_error.ptr()))
        cx::raise(PyExc_TypeError, "last_error must be an exception or None, not %s",
                  cx::py_type_name(last_error).c_str());
    cx::call(cx::attr(cx::type_object(reinterpret_cast<PyTypeObject*>(PyExc_Exception)), id<"__init__">()), self,
             message);
    cx::set_attr(self, id<"agent_name">(), agent_name);
    cx::set_attr(self, id<"schema_path">(), schema_path);
    cx::set_attr(self, id<"last_error">(), last_error);
}

nb::object make_schema_error_class() {
    nb::dict ns;
    ns["__module__"] = cx::here::name;
    ns["__qualname__"] = "AgentOutputSchemaError";
    ns["__doc__"] =
        "A sub-agent's output failed validation against its declared schema on both attempts.\n\n"
        "agent_name: the agent; schema_path: its declared schema (dotted path);\n"
        "last_error: the validation error of the last attempt.";
    nb::object init = nb::cpp_function(&schema_error_init, nb::name("__init__"), "self"_a, "message"_a.none(),
                                       nb::kw_only(), "agent_name"_a.none() = nb::str(""),
                                       "schema_path"_a.none() = nb::str(""), "last_error"_a.none() = nb::none(),
                                       nb::sig("def __init__(self, message: str, *, agent_name: str = '', "
                                               "schema_path: str = '', last_error: BaseException | None = None) "
                                               "-> None"));
    ns["__init__"] = cx::checked(PyInstanceMethod_New(init.ptr()));
    return cx::type_object(&PyType_Type)("AgentOutputSchemaError",
                                         nb::make_tuple(nb::handle(PyExc_Exception)), ns);
}

// ----- pieces of one invocation ---------------------------------------------------------------

// The agent's name when it has a true one, else "" (missing, None and "" alike).
nb::object agent_name_of(nb::handle agent) {
    nb::object name = cx::attr_opt(agent, id<"name">());
    if (!name.is_valid() || !cx::truthy(name)) return nb::str("");
    if (PyUnicode_Check(name.ptr())) return name;
    return nb::str(name);
}

nb::object final_output_of(nb::handle result) {
    nb::object out = cx::attr_opt(result, id<"final_output">());
    return out.is_valid() ? out : nb::borrow(result);
}

// The SDK's output schema, except that an output failing validation raises ModelBehaviorError
// with pydantic's ValidationError as its cause (the SDK's own error carries no detail).
nb::object schema_validate_json(nb::handle self, nb::handle json_str) {
    nb::handle behavior_error = cx::mod_attr<"agents", "ModelBehaviorError">();
    nb::object message;
    try {
        return cx::call(cx::attr(cx::mod_attr<"agents", "AgentOutputSchema">(), id<"validate_json">()), self, json_str);
    } catch (nb::python_error& e) {
        if (!e.matches(behavior_error) || !PyUnicode_Check(json_str.ptr())) throw;
        nb::object cause = nb::steal(PyException_GetCause(e.value().ptr()));
        if (cause.is_valid() && !cause.is_none()) throw;
        message = nb::str(e.value());
    }
    nb::object output_type = cx::attr(self, id<"output_type">());
    nb::object reason;
    try {
        cx::call_method(output_type, id<"model_validate_json">(), json_str);
    } catch (nb::python_error& e) {
        if (!e.matches(cx::mod_attr<"pydantic", "ValidationError">())) throw;
        reason = nb::borrow(e.value());
    }
    nb::object error = cx::call(behavior_error, message);
    if (reason.is_valid()) PyException_SetCause(error.ptr(), reason.release().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

nb::object output_schema_class() {
    nb::object cls = cx::attr_opt(cx::here::module(), id<"_OutputSchema">());
    if (cls.is_valid()) return cls;
    nb::dict ns;
    ns["__doc__"] = "The SDK's output schema; a failed validation keeps pydantic's error as its cause.";
    cls = cx::make_class(cx::here::name, "_OutputSchema", nb::make_tuple(cx::mod_attr<"agents", "AgentOutputSchema">()),
                         ns);
    cx::add_method(cls, "validate_json",
                   nb::cpp_function(&schema_validate_json, nb::name("validate_json"), "self"_a, "json_str"_a.none(),
                                    "Validate the model's final text; a mismatch raises ModelBehaviorError "
                                    "caused by the ValidationError."));
    cx::set_attr(cx::here::module(), id<"_OutputSchema">(), cls);
    return cls;
}

// The output type a schema-bound clone runs with. Non-strict: the strict schema refuses open
// mappings (AgentSignal.metadata), and the validation retry covers what strictness would.
// Building one costs a JSON-schema generation, so each is kept per declared path (a bounded
// set: the paths a configuration names) for as long as the path resolves to the same class.
nb::object output_type_for(nb::handle schema_path, nb::handle schema_cls) {
    nb::object cache = cx::attr(cx::here::module(), id<"_output_types">());
    if (PyDict_Check(cache.ptr()) && PyUnicode_CheckExact(schema_path.ptr())) {
        PyObject* kept = PyDict_GetItemWithError(cache.ptr(), schema_path.ptr());
        if (!kept && PyErr_Occurred()) throw nb::python_error();
        if (kept && PyTuple_CheckExact(kept) && PyTuple_GET_SIZE(kept) == 2 && PyTuple_GET_ITEM(kept, 0) == schema_cls.ptr())
            return nb::borrow(PyTuple_GET_ITEM(kept, 1));
    }
    nb::object made = cx::call_kw(output_schema_class(), {schema_cls},
                                  {{id<"strict_json_schema">(), nb::bool_(false)}});
    if (PyDict_Check(cache.ptr()) && PyUnicode_CheckExact(schema_path.ptr()))
        if (PyDict_SetItem(cache.ptr(), schema_path.ptr(), nb::make_tuple(schema_cls, made).ptr()) < 0)
            throw nb::python_error();
    return made;
}

// What a schema-bound clone was made from: the agent's type and the object each of its
// dataclass fields held. A duck-typed agent (no dataclass fields) has none.
nb::object field_snapshot(nb::handle agent) {
    nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(agent.ptr()));
    nb::object fields = cx::attr_opt(type, id<"__dataclass_fields__">());
    if (!fields.is_valid() || !PyDict_Check(fields.ptr())) return nb::object();
    nb::object names = cx::checked(PySequence_List(fields.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(names.ptr());
    nb::object snapshot = cx::checked(PyTuple_New(n + 1));
    PyTuple_SET_ITEM(snapshot.ptr(), 0, nb::borrow(type).release().ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object value = cx::attr_opt(agent, PyList_GET_ITEM(names.ptr(), i));
        // A field without a value (an init-only one) is recorded as the class's field table:
        // no field holds that object.
        PyTuple_SET_ITEM(snapshot.ptr(), i + 1, (value.is_valid() ? value : fields).release().ptr());
    }
    return snapshot;
}

bool same_objects(nb::handle a, nb::handle b) {
    if (!PyTuple_CheckExact(a.ptr()) || !PyTuple_CheckExact(b.ptr()) || PyTuple_GET_SIZE(a.ptr()) != PyTuple_GET_SIZE(b.ptr()))
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a.ptr()); ++i)
        if (PyTuple_GET_ITEM(a.ptr(), i) != PyTuple_GET_ITEM(b.ptr(), i)) return false;
    return true;
}

// The agent bound to `output_type`. Cloning costs the SDK's validation and a deep copy of the
// model settings, so the clone is kept on the agent itself (its lifetime, cycles through
// handoffs included) for as long as the agent is unchanged: the same type, and every dataclass
// field holding the object it held when the clone was made. The clone is shallow, sharing
// the agent's lists, settings and tools, so changes made inside them reach it as they reach
// the agent; a field given a new value makes a new clone before the next run. Agents that
// cannot keep it (slots, frozen, no dataclass fields) are cloned for every run.
nb::object schema_bound(nb::handle agent, nb::handle output_type) {
    nb::object clone = cx::attr_opt(agent, id<"clone">());
    if (!clone.is_valid() || !PyCallable_Check(clone.ptr())) return nb::borrow(agent);
    nb::object kept = cx::attr_opt(agent, id<"_corvexa_schema_clone">());
    if (kept.is_valid() && PyTuple_CheckExact(kept.ptr()) && PyTuple_GET_SIZE(kept.ptr()) == 3 &&
        PyTuple_GET_ITEM(kept.ptr(), 0) == output_type.ptr()) {
        nb::object now = field_snapshot(agent);
        if (now.is_valid() && same_objects(now, PyTuple_GET_ITEM(kept.ptr(), 1)))
            return nb::borrow(PyTuple_GET_ITEM(kept.ptr(), 2));
    }
    nb::object bound = cx::call_kw(clone, {}, {{id<"output_type">(), output_type}});
    nb::object snapshot = field_snapshot(agent);
    if (snapshot.is_valid() &&
        PyObject_SetAttr(agent.ptr(), id<"_corvexa_schema_clone">().ptr(),
                         nb::make_tuple(output_type, snapshot, bound).ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
    }
    return bound;
}

nb::object user_messages(nb::handle payload) {
    nb::dict message;
    message["role"] = "user";
    message["content"] = cx::call(cx::mod_attr<"json", "dumps">(), payload);
    nb::list messages;
    messages.append(message);
    return messages;
}

nb::object coerce_to_schema(nb::handle raw, nb::handle schema_cls) {
    const int same = PyObject_IsInstance(raw.ptr(), schema_cls.ptr());
    if (same < 0) throw nb::python_error();
    if (same) return nb::borrow(raw);
    if (PyUnicode_Check(raw.ptr())) return cx::call_method(schema_cls, id<"model_validate_json">(), raw);
    return cx::call_method(schema_cls, id<"model_validate">(), raw);
}

void store(nb::handle parent_state, nb::handle name, nb::handle value) {
    nb::object calls = cx::attr(parent_state, id<"agent_calls">());
    if (PyObject_SetItem(calls.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// What counts as an answer that failed its schema: pydantic's verdict on the output, or the
// SDK's own (a schema-bound agent whose output does not parse ends its run this way).
bool is_invalid_output(const nb::python_error& e) {
    return e.matches(cx::mod_attr<"pydantic", "ValidationError">()) ||
           e.matches(cx::mod_attr<"agents", "ModelBehaviorError">());
}

nb::object runner_call(nb::handle runnable, nb::handle messages, nb::handle roundcap) {
    nb::object run = cx::here::seam<"_runner_run">();
    if (roundcap.is_none()) return cx::call(run, runnable, messages);
    return cx::call_kw(run, {runnable, messages}, {{id<"roundcap">(), roundcap}});
}

void trace_skipped(nb::handle exc) {
    cx::log(cx::here::logger(), cx::DEBUG, "kestova_trace integration skipped: %s", exc);
}

// One attempt: a complete run of the agent, inside a trace span when the trace package is there.
// Only a failure to set the span up falls back to an untraced run; a run that failed inside the
// span is never repeated (its tool calls have happened).
cx::Coro run_once(nb::object name, nb::object runnable, nb::object messages, nb::object parent_state,
                  nb::object roundcap) {
    nb::object trace = cx::here::seam<"_kestova_trace">();
    nb::object span, span_exit, entering;
    if (!trace.is_none()) {
        try {
            nb::object start_span = cx::attr_opt(trace, id<"start_span">());
            if (start_span.is_valid() && PyCallable_Check(start_span.ptr())) {
                nb::object span_name = cx::concat({nb::str("invoke_agent:"), name});
                nb::object made = cx::call_kw(start_span, {},
                                              {{id<"name">(), span_name},
                                               {id<"parent_call_id">(), cx::attr(parent_state, id<"parent_call_id">())}});
                if (cx::attr_opt(made, id<"__aenter__">()).is_valid()) {
                    nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(made.ptr()));
                    nb::object enter = cx::attr(type, id<"__aenter__">());
                    span_exit = cx::attr(type, id<"__aexit__">());
                    entering = cx::call(enter, made);
                    span = std::move(made);
                }
            }
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            trace_skipped(e.value());
            span.reset();
            entering.reset();
        }
        if (entering.is_valid()) {
            try {
                co_await cx::py_await(std::move(entering));
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                trace_skipped(e.value());
                span.reset();
            }
        }
    }
    if (!span.is_valid()) co_return co_await cx::py_await(runner_call(runnable, messages, roundcap));

    nb::object result;
    cx::BodyEnd ended;
    try {
        result = co_await cx::py_await(runner_call(runnable, messages, roundcap));
    } catch (...) {
        ended.capture();
    }
    try {
        co_await cx::py_await(cx::call(span_exit, span, ended.type, ended.value, ended.traceback));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        cx::log(cx::here::logger(), cx::DEBUG, "kestova_trace span exit failed: %s", e.value());
    }
    // A span cannot turn a failed run into an answer: its error stands even when the exit
    // would suppress it.
    ended.rethrow();
    co_return result;
}

[[noreturn]] void raise_schema_error(nb::handle name, nb::handle schema_path, nb::handle last_error) {
    nb::object path_field = cx::truthy(schema_path) ? nb::borrow(schema_path) : nb::object(nb::str(""));
    if (!PyUnicode_Check(path_field.ptr())) path_field = nb::str(path_field);
    nb::object message = cx::concat({nb::str("invoke_agent("), nb::repr(name),
                                     nb::str("): output failed validation against "), nb::repr(schema_path),
                                     nb::str(" on both attempts. Last error: "), nb::str(last_error)});
    nb::object error = cx::call_kw(schema_error_class(), {message},
                                   {{id<"agent_name">(), name},
                                    {id<"schema_path">(), path_field},
                                    {id<"last_error">(), last_error}});
    PyException_SetCause(error.ptr(), nb::borrow(last_error).release().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

cx::Coro invoke(nb::object agent, nb::object payload, nb::object parent_state, nb::object network,
                nb::object roundcap) {
    nb::object name = agent_name_of(agent);
    nb::object metadata = nb::none();
    if (PyUnicode_GET_LENGTH(name.ptr()) > 0)
        metadata = cx::call_method(cx::attr(network, id<"agent_metadata">()), id<"get">(), name);
    nb::object schema_path = metadata.is_none() ? nb::object(nb::none()) : cx::attr(metadata, id<"output_schema">());
    nb::object schema_cls = nb::none();
    if (cx::truthy(schema_path))
        schema_cls = cx::call(cx::mod_attr<"corvexa.multiagent.metadata", "resolve_output_schema">(), schema_path);

    nb::object runnable = schema_cls.is_none() ? agent : schema_bound(agent, output_type_for(schema_path, schema_cls));
    nb::object messages = user_messages(payload);

    if (schema_cls.is_none()) {
        nb::object result = co_await run_once(name, runnable, messages, parent_state, roundcap);
        nb::object out = final_output_of(result);
        nb::object text = PyUnicode_Check(out.ptr()) ? out : nb::object(nb::str(out));
        store(parent_state, name, text);
        co_return text;
    }

    nb::object last_error;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        nb::object instance;
        try {
            nb::object result = co_await run_once(name, runnable, messages, parent_state, roundcap);
            instance = coerce_to_schema(final_output_of(result), schema_cls);
        } catch (nb::python_error& e) {
            if (!is_invalid_output(e)) throw;
            last_error = nb::borrow(e.value());
        }
        if (instance.is_valid()) {
            store(parent_state, name, instance);
            co_return instance;
        }
        cx::log(cx::here::logger(), cx::WARNING, "invoke_agent(%s): output_schema validation failed on attempt %d/2",
                name, attempt);
    }
    raise_schema_error(name, schema_path, last_error);
}

// ----- entry points --------------------------------------------------------------------------

nb::object invoke_agent(nb::handle agent, nb::handle payload, nb::handle parent_state, nb::handle network,
                        nb::handle roundcap) {
    cx::check_dict(payload, "payload");
    nb::object cap = cx::optional_int(roundcap, "roundcap");
    return cx::to_python(invoke(nb::borrow(agent), nb::borrow(payload), nb::borrow(parent_state),
                                nb::borrow(network), std::move(cap)),
                         "invoke_agent");
}

nb::object runner_run(nb::handle agent, nb::handle messages, nb::handle roundcap) {
    cx::check_list(messages, "messages");
    nb::object runner = cx::attr(cx::mod<"agents">(), id<"Runner">());
    if (roundcap.is_none()) return cx::call_method(runner, id<"run">(), agent, messages);
    return cx::call_method_kw(runner, id<"run">(), {agent, messages}, {{id<"max_turns">(), roundcap}});
}

nb::object import_optional(const char* name) {
    PyObject* module = PyImport_ImportModule(name);
    if (module) return nb::steal(module);
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
    PyErr_Clear();
    return nb::none();
}

}  // namespace

CX_MODULE_INIT(invoke, m) {
    m.doc() = "One-shot invocation of a sub-agent with schema-validated output.";
    // What an invocation needs must be there when the module loads.
    cx::mod<"json">();
    cx::mod_attr<"pydantic", "BaseModel">();
    cx::mod_attr<"pydantic", "ValidationError">();
    cx::mod_attr<"corvexa.multiagent.metadata", "resolve_output_schema">();
    cx::mod_attr<"corvexa.multiagent.signal", "AgentSignal">();

    m.attr("logger") = cx::here::logger();
    m.attr("_kestova_trace") = import_optional("kestova_trace");
    m.attr("AgentOutputSchemaError") = make_schema_error_class();
    m.attr("_output_types") = nb::dict();

    m.def("invoke_agent", &invoke_agent, "agent"_a.none(), "payload"_a.none(), nb::kw_only(), "parent_state"_a.none(),
          "network"_a.none(), "roundcap"_a.none() = nb::none(),
          nb::sig("def invoke_agent(agent: Agent[Any], payload: dict[str, Any], *, parent_state: MultiAgentState, "
                  "network: HasAgentMetadata, roundcap: int | None = None) -> Coroutine[Any, Any, Any]"),
          "Run one sub-agent on a JSON payload and return its answer.\n\n"
          "The payload becomes the run's only user message. When the agent's metadata declares an\n"
          "output schema the answer is validated against it (one more attempt after a failure,\n"
          "then AgentOutputSchemaError); otherwise the final output is returned as text. The result\n"
          "is also recorded in parent_state.agent_calls under the agent's name.");
    m.def("_runner_run", &runner_run, "agent"_a.none(), "messages"_a.none(), "roundcap"_a.none() = nb::none(),
          nb::sig("def _runner_run(agent: Agent[Any], messages: list[Any], roundcap: int | None = None) -> "
                  "Coroutine[Any, Any, Any]"),
          "The module's one call into the agents SDK runner (the turn ceiling goes in as max_turns).");
    m.def("_coerce_to_schema", &coerce_to_schema, "raw"_a.none(), "schema_cls"_a.none(),
          nb::sig("def _coerce_to_schema(raw: Any, schema_cls: type[BaseModel]) -> BaseModel"),
          "Validate one final output against a model class.");
    cx::publish_coroutine_functions(m, {"invoke_agent", "_runner_run"});
    cx::publish_builtins(m, {"_coerce_to_schema"});
}
