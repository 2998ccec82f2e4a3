// Streamed turns: frames and their server-sent-events form, the wait for input guardrails
// before the first visible token, and the filter that passes on only the text of the agent
// that really answers.
#include "cx/bridge.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModule = "corvexa.streaming";
constexpr double kGuardrailWaitSeconds = 5.0;
constexpr const char* kInputTripwire = "InputGuardrailTripwireTriggered";
constexpr const char* kOutputTripwire = "OutputGuardrailTripwireTriggered";
constexpr const char* kTextDeltaEvent = "response.output_text.delta";

// ----------------------------------------------------------------- frames

nb::object format_sse(nb::object event) {
    nb::object type = event.attr("type");
    nb::object body;
    if (type.equal(nb::str("delta"))) {
        nb::dict d;
        d["text"] = event.attr("text");
        body = d;
    } else {
        nb::object payload = event.attr("payload");
        if (payload.is_none() || !cx::truthy(payload)) body = nb::dict();
        else if (Py_TYPE(payload.ptr()) == &PyDict_Type) body = payload;  // encoded, never modified
        else body = cx::checked(PyObject_CallOneArg(cx::type_object(&PyDict_Type).ptr(), payload.ptr()));
    }
    nb::object json;
    try {
        json = cx::json_compact(body);
    } catch (nb::python_error& e) {
        // A cycle has no JSON form either; callers handle one error type.
        if (!e.matches(PyExc_ValueError)) throw;
        nb::object cause = nb::borrow(e.value());
        PyErr_SetString(PyExc_TypeError, "stream frame payload has no JSON form");
        nb::python_error te;
        PyException_SetCause(te.value().ptr(), cause.inc_ref().ptr());
        throw te;
    }
    // Joined as Python text: the kind and the JSON may hold lone surrogates, which json.dumps
    // writes as they are.
    return cx::concat({nb::str("event: "), nb::str(type), nb::str("\ndata: "), json, nb::str("\n\n")});
}

// ----------------------------------------------------------------- guardrail wait

// True when the run can have a parallel input-guardrail task: the starting agent or the run
// configuration carries an input guardrail that runs in parallel. Unknown (a result without
// a starting agent) counts as possible.
bool may_have_guardrail_task(nb::handle result, nb::handle run_config) {
    nb::object agent = cx::getattr_or(result, "current_agent", nb::none());
    nb::object agent_guards = agent.is_none() ? nb::none() : cx::getattr_or(agent, "input_guardrails", nb::none());
    if (agent_guards.is_none()) return true;
    auto any_parallel = [](nb::handle guards) {
        if (guards.is_none()) return false;
        for (nb::handle g : guards)
            if (cx::truthy(cx::getattr_or(g, "run_in_parallel", nb::bool_(true)))) return true;
        return false;
    };
    if (any_parallel(agent_guards)) return true;
    if (!run_config.is_none() && any_parallel(cx::getattr_or(run_config, "input_guardrails", nb::none())))
        return true;
    return false;
}

nb::object guardrail_verdict(nb::handle result) {
    nb::object results = cx::getattr_or(result, "input_guardrail_results", nb::none());
    if (!results.is_none() && cx::truthy(results)) {
        for (nb::handle r : results) {
            nb::object output = cx::getattr_or(r, "output", nb::none());
            if (cx::truthy(cx::getattr_or(output, "tripwire_triggered", nb::bool_(false))))
                return nb::str(kInputTripwire);
        }
    }
    nb::object stored = cx::getattr_or(result, "_stored_exception", nb::none());
    if (!stored.is_none()) {
        nb::object name = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(stored.ptr()))).attr("__name__");
        if (name.equal(nb::str(kInputTripwire)) || name.equal(nb::str(kOutputTripwire))) return name;
    }
    return nb::none();
}

cx::Coro await_input_guardrails(nb::object result, nb::object run_config) {
    nb::object asyncio = cx::import("asyncio");
    if (may_have_guardrail_task(result, run_config)) {
        nb::object loop = asyncio.attr("get_running_loop")();
        const double deadline = nb::cast<double>(loop.attr("time")()) + kGuardrailWaitSeconds;
        // The SDK creates the task on one of the next loop cycles: look every cycle at first,
        // then back off so a long wait does not keep the loop busy.
        double pause = 0.0;
        int quick_checks = 16;
        while (cx::getattr_or(result, "_input_guardrails_task", nb::none()).is_none()) {
            if (cx::truthy(cx::getattr_or(result, "is_complete", nb::bool_(false)))) break;
            nb::object run_loop = cx::getattr_or(result, "run_loop_task", nb::none());
            if (!run_loop.is_none() && cx::truthy(cx::getattr_or(run_loop, "done", nb::none())) &&
                cx::truthy(run_loop.attr("done")()))
                break;
            double now = nb::cast<double>(asyncio.attr("get_running_loop")().attr("time")());
            if (now > deadline) break;
            if (quick_checks > 0) --quick_checks;
            else pause = pause == 0.0 ? 0.001 : std::min(pause * 2, 0.02);
            co_await cx::py_await(asyncio.attr("sleep")(std::min(pause, std::max(deadline - now, 0.0))));
        }
    }

    nb::object task = cx::getattr_or(result, "_input_guardrails_task", nb::none());
    if (!task.is_none()) {
        nb::object failure;
        try {
            co_await cx::py_await(task);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failure = nb::borrow(e.value());
        }
        if (failure.is_valid())
            cx::log_exception(cx::logger(kModule), cx::ERROR, failure, "streaming: input guardrail task failed");
    }
    co_return guardrail_verdict(result);
}

// ----------------------------------------------------------------- visible text

nb::object event_type(nb::handle event) {
    nb::object t = cx::getattr_or(event, "type", nb::str(""));
    if (t.is_none() || !cx::truthy(t)) return nb::str("");
    return nb::str(t);
}

// Only the model's answer text is visible: tool-call arguments, reasoning and refusals also
// arrive as raw deltas and must never reach the user.
nb::object delta_text(nb::handle event) {
    nb::object data = cx::getattr_or(event, "data", nb::none());
    nb::object delta = cx::getattr_or(data, "delta", nb::none());
    if (!PyUnicode_Check(delta.ptr())) return nb::str("");
    nb::object kind = cx::getattr_or(data, "type", nb::none());
    if (PyUnicode_Check(kind.ptr()) && !kind.equal(nb::str(kTextDeltaEvent))) return nb::str("");
    return delta;
}

cx::AsyncGen iter_visible_text_deltas(nb::object result, nb::object starting_agent) {
    nb::object starting_name =
        starting_agent.is_none() ? nb::none() : cx::getattr_or(starting_agent, "name", nb::none());
    const bool known_start = !starting_name.is_none() && cx::truthy(starting_name);
    bool handoff_seen = false;
    nb::list held;

    nb::object events = result.attr("stream_events")();
    nb::object iterator = cx::aiter(events);
    nb::str agent_updated("agent_updated_stream_event"), raw_response("raw_response_event");
    while (true) {
        nb::object event = co_await cx::py_anext(iterator);
        if (!event.is_valid()) break;

        nb::object kind = event_type(event);
        if (kind.equal(agent_updated)) {
            nb::object agent = cx::getattr_or(event, "new_agent", nb::none());
            nb::object name = cx::getattr_or(agent, "name", nb::none());
            if (known_start && !name.is_none() && cx::truthy(name) && name.not_equal(starting_name) && !handoff_seen) {
                handoff_seen = true;
                held = nb::list();
            }
            continue;
        }
        if (!kind.equal(raw_response)) continue;
        nb::object chunk = delta_text(event);
        if (!cx::truthy(chunk)) continue;
        if (handoff_seen) co_yield chunk;
        else held.append(chunk);
    }
    if (!handoff_seen) {
        for (nb::handle chunk : held) co_yield nb::borrow(chunk);
    }
}

}  // namespace

NB_MODULE(streaming, m) {
    m.doc() = "Streamed chat turns: frames, server-sent events, guardrail wait and visible-text filter.";
    nb::object typing = cx::import("typing");
    nb::object any = typing.attr("Any");
    nb::object event_type_alias = typing.attr("Literal")[nb::make_tuple("delta", "done", "error")];
    m.attr("StreamEventType") = event_type_alias;

    nb::object str_type = cx::type_object(&PyUnicode_Type);
    nb::object dict_type = cx::type_object(&PyDict_Type);
    nb::object payload_type = dict_type[nb::make_tuple(str_type, any)];
    nb::object frame = cx::make_dataclass(
        kModule, "ChatStreamEvent",
        {{"type", event_type_alias},
         {"text", str_type, nb::str("")},
         {"payload", payload_type, dict_type, true}},
        /*frozen=*/true, nb::dict(),
        "One frame of a streamed chat turn: \"delta\" (text), \"done\" or \"error\" (payload).");
    m.attr("ChatStreamEvent") = frame;

    m.def("format_sse", &format_sse, "event"_a.none(),
          "The server-sent-events form of a frame: an event line, one data line of compact JSON, "
          "and a blank line.");
    m.def(
        "await_input_guardrails",
        [](nb::object streamed_result, nb::object run_config) {
            return cx::to_python(await_input_guardrails(std::move(streamed_result), std::move(run_config)),
                                 "await_input_guardrails");
        },
        "streamed_result"_a.none(), nb::kw_only(), "run_config"_a.none() = nb::none(),
        "Waits until the run's input guardrails have decided; resolves to the tripwire class "
        "name when the input was blocked, else None.");
    m.def(
        "iter_visible_text_deltas",
        [](nb::object streamed_result, nb::object starting_agent) {
            return cx::to_python(iter_visible_text_deltas(std::move(streamed_result), std::move(starting_agent)),
                                 "iter_visible_text_deltas");
        },
        "streamed_result"_a.none(), nb::kw_only(), "starting_agent"_a.none(),
        "The text chunks a client may see: the starting agent's text is held back and dropped "
        "when it hands off; later agents stream live.");
    m.def("_event_type", &event_type, "event"_a.none());
    m.def("_delta_text", &delta_text, "event"_a.none());
    m.attr("logger") = cx::logger(kModule);
}
