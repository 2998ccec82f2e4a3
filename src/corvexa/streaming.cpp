// Streamed turns: frames and their server-sent-events form, the wait for input guardrails
// before the first visible token, and the filter that passes on only the text of the agent
// that really answers.
#include "cx/api.hpp"
#include "cx/bridge.hpp"
#include "cx/init.hpp"
#include "cx/json.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"
#include "cx/sdk.hpp"

#include <algorithm>

namespace nb = nanobind;
using namespace nb::literals;
using cx::id;

namespace {

constexpr double kGuardrailWaitSeconds = 5.0;

// Whether `text` (a str) equals `constant` (an interned str). Exact strs are compared by
// content; a str subclass by its own ==.
bool same_text(nb::handle text, nb::handle constant) {
    PyObject* s = text.ptr();
    if (s == constant.ptr()) return true;
    if (PyUnicode_CheckExact(s))
        return PyUnicode_GET_LENGTH(s) == PyUnicode_GET_LENGTH(constant.ptr()) &&
               PyUnicode_Compare(s, constant.ptr()) == 0;
    int r = PyObject_RichCompareBool(s, constant.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool equal(nb::handle a, nb::handle b, int op = Py_EQ) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// ----------------------------------------------------------------- frames

[[noreturn]] void raise_no_json_form(nb::python_error& e) {
    // A cycle (or an int too long for text) has no JSON form either; callers handle one error type.
    nb::object cause = nb::borrow(e.value());
    PyErr_SetString(PyExc_TypeError, "stream frame payload has no JSON form");
    nb::python_error te;
    PyException_SetCause(te.value().ptr(), cause.release().ptr());
    throw te;
}

bool holds_line_break(nb::handle text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_UCS4 c : {Py_UCS4('\n'), Py_UCS4('\r')}) {
        Py_ssize_t at = PyUnicode_FindChar(text.ptr(), c, 0, n, 1);
        if (at == -2) throw nb::python_error();
        if (at >= 0) return true;
    }
    return false;
}

nb::object format_sse(nb::handle event) {
    nb::object type = cx::attr(event, id<"type">());
    const bool delta = PyUnicode_CheckExact(type.ptr()) ? same_text(type, id<"delta">()) : equal(type, id<"delta">());
    nb::object kind = PyUnicode_CheckExact(type.ptr()) ? type : cx::checked(PyObject_Str(type.ptr()));
    // The kind goes on the event line as it is: a line break would start lines of its own.
    if (holds_line_break(kind))
        cx::raise(PyExc_ValueError, "event type must not contain CR or LF: %R", kind.ptr());

    // Every str below stays referenced here until the frame is built. Lone surrogates (a proxy
    // slicing UTF-16 text makes them) are escaped, so that every frame encodes to UTF-8.
    cx::JsonText out(/*escape_surrogates=*/true);
    out.ascii("event: ");
    out.text(kind);
    out.ascii("\ndata: ");
    nb::object text, body, encoded;
    if (delta) {
        text = cx::attr(event, id<"text">());
        if (PyUnicode_CheckExact(text.ptr())) {
            out.ascii("{\"text\":");
            out.string(text);
            out.ascii("}");
        } else {
            nb::dict d;
            if (PyDict_SetItem(d.ptr(), id<"text">().ptr(), text.ptr()) < 0) throw nb::python_error();
            body = std::move(d);
        }
    } else {
        // None or an empty mapping is an empty object; a dict is encoded as it is (never
        // modified), another mapping as dict(payload).
        nb::object payload = cx::attr(event, id<"payload">());
        if (PyDict_CheckExact(payload.ptr())) {
            if (PyDict_GET_SIZE(payload.ptr())) body = payload;
        } else if (!payload.is_none() && cx::truthy(payload)) {
            body = cx::call(cx::type_object(&PyDict_Type), payload);
        }
        if (!body.is_valid()) out.ascii("{}");
    }
    if (body.is_valid()) {
        try {
            if (!out.value(body)) {
                encoded = cx::json_compact(body);
                out.json(encoded);
            }
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            raise_no_json_form(e);
        }
    }
    out.ascii("\n\n");
    return out.build();
}

// ----------------------------------------------------------------- guardrail wait

bool any_parallel(nb::handle guards) {
    if (guards.is_none()) return false;
    for (nb::handle g : guards) {
        nb::object flag = cx::attr_opt(g, id<"run_in_parallel">());
        if (!flag.is_valid() || cx::truthy(flag)) return true;
    }
    return false;
}

// True when the run can have a parallel input-guardrail task: the starting agent or the run
// configuration carries an input guardrail that runs in parallel. Unknown (a result without
// a starting agent) counts as possible.
bool may_have_guardrail_task(nb::handle result, nb::handle run_config) {
    nb::object agent = cx::attr_opt(result, id<"current_agent">());
    if (!agent.is_valid() || agent.is_none()) return true;
    nb::object agent_guards = cx::attr_opt(agent, id<"input_guardrails">());
    if (!agent_guards.is_valid() || agent_guards.is_none()) return true;
    if (any_parallel(agent_guards)) return true;
    if (run_config.is_none()) return false;
    nb::object config_guards = cx::attr_opt(run_config, id<"input_guardrails">());
    return config_guards.is_valid() && any_parallel(config_guards);
}

nb::object guardrail_verdict(nb::handle result) {
    nb::object results = cx::attr_opt(result, id<"input_guardrail_results">());
    if (results.is_valid() && !results.is_none() && cx::truthy(results)) {
        for (nb::handle r : results) {
            nb::object output = cx::attr_opt(r, id<"output">());
            if (!output.is_valid()) continue;
            nb::object tripped = cx::attr_opt(output, id<"tripwire_triggered">());
            if (tripped.is_valid() && cx::truthy(tripped)) return nb::borrow(id<"InputGuardrailTripwireTriggered">());
        }
    }
    nb::object stored = cx::sdk::streamed_stored_exception(result);
    if (stored.is_valid()) {
        // By name: the SDK's classes, whichever module a release defines them in.
        nb::object name = cx::attr(reinterpret_cast<PyObject*>(Py_TYPE(stored.ptr())), id<"__name__">());
        for (nb::handle tripwire : {id<"InputGuardrailTripwireTriggered">(), id<"OutputGuardrailTripwireTriggered">()})
            if (same_text(name, tripwire)) return nb::borrow(tripwire);
    }
    return nb::none();
}

double loop_time(nb::handle loop) {
    nb::object t = cx::call_method(loop, id<"time">());
    const double v = PyFloat_AsDouble(t.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

cx::Coro await_input_guardrails(nb::object result, nb::object run_config) {
    nb::object task;
    if (may_have_guardrail_task(result, run_config)) {
        // The SDK creates the task on one of the next loop cycles: look every cycle at first,
        // then back off so a long wait does not keep the loop busy.
        nb::object loop;
        double deadline = 0.0, pause = 0.0;
        int quick_checks = 16;
        while (!(task = cx::sdk::streamed_input_guardrails_task(result)).is_valid()) {
            if (cx::truthy(cx::attr_or(result, id<"is_complete">(), Py_False))) break;
            nb::object run_loop = cx::sdk::streamed_run_loop_task(result);
            if (run_loop.is_valid()) {
                nb::object done = cx::attr_opt(run_loop, id<"done">());
                if (done.is_valid() && cx::truthy(done) && cx::truthy(cx::call(done))) break;
            }
            if (!loop.is_valid()) {
                loop = cx::call(cx::mod_attr<"asyncio", "get_running_loop">());
                deadline = loop_time(loop) + kGuardrailWaitSeconds;
            }
            const double now = loop_time(loop);
            if (now > deadline) break;
            if (quick_checks > 0) --quick_checks;
            else pause = pause == 0.0 ? 0.001 : std::min(pause * 2, 0.02);
            co_await cx::py_await(cx::call(cx::attr(cx::mod<"asyncio">(), id<"sleep">()),
                                           std::min(pause, std::max(deadline - now, 0.0))));
        }
        if (!task.is_valid()) task = cx::sdk::streamed_input_guardrails_task(result);
    } else {
        task = cx::sdk::streamed_input_guardrails_task(result);
    }

    if (task.is_valid()) {
        nb::object failure;
        std::exception_ptr cut;
        // Through a shield: the SDK's run loop may await the same task, and whichever waiter
        // reads a cancelled task second gets a new CancelledError without the message that cut
        // it; only the wait's own cancellation, message and all, may come back here. The frame
        // keeps no reference of its own to the task (a cycle through it would hide from the
        // collector).
        try {
            nb::object shielded = cx::call(cx::mod_attr<"asyncio", "shield">(), task);
            task.reset();
            co_await cx::py_await(std::move(shielded));
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_Exception)) failure = nb::borrow(e.value());
            else cut = std::current_exception();
        }
        if (cut) {
            // A cut wait cancels the guardrail task and goes up once the task has ended.
            while (true) {
                nb::object ended;
                try {
                    nb::object guard = cx::sdk::streamed_input_guardrails_task(result);
                    if (!guard.is_valid() || cx::truthy(cx::call_method(guard, id<"done">()))) break;
                    cx::call_method(guard, id<"cancel">());
                    ended = cx::call(cx::mod_attr<"asyncio", "wait">(), nb::make_tuple(guard));
                } catch (nb::python_error&) {
                    break;  // not a task that can be cancelled and awaited: nothing more to wait for
                }
                try {
                    co_await cx::py_await(std::move(ended));
                } catch (nb::python_error&) {
                    // The host repeating its cancellation: the wait goes on, the first cut goes up.
                }
            }
            std::rethrow_exception(cut);
        }
        if (failure.is_valid())
            cx::log_exception(cx::here::logger(), cx::ERROR, failure, "streaming: input guardrail task failed");
    }
    co_return guardrail_verdict(result);
}

// ----------------------------------------------------------------- visible text

nb::object event_type(nb::handle event) {
    nb::object t = cx::attr_opt(event, id<"type">());
    if (!t.is_valid() || t.is_none()) return nb::borrow(id<"">());
    if (PyUnicode_CheckExact(t.ptr())) return t;  // "" stays ""
    if (!cx::truthy(t)) return nb::borrow(id<"">());
    return cx::checked(PyObject_Str(t.ptr()));
}

// Only the model's answer text is visible: tool-call arguments, reasoning and refusals also
// arrive as raw deltas and must never reach the user. Data without a text type counts as text.
nb::object delta_text(nb::handle event) {
    nb::object data = cx::attr_opt(event, id<"data">());
    if (!data.is_valid()) return nb::borrow(id<"">());
    nb::object kind = cx::attr_opt(data, id<"type">());
    if (kind.is_valid() && PyUnicode_Check(kind.ptr()) && !same_text(kind, id<"response.output_text.delta">()))
        return nb::borrow(id<"">());
    nb::object delta = cx::attr_opt(data, id<"delta">());
    if (!delta.is_valid() || !PyUnicode_Check(delta.ptr())) return nb::borrow(id<"">());
    return delta;
}

bool nonempty(nb::handle text) {
    return PyUnicode_CheckExact(text.ptr()) ? PyUnicode_GET_LENGTH(text.ptr()) > 0 : cx::truthy(text);
}

// anext(iterator), without a bound method per event.
cx::AnextAwaiter next_event(nb::handle iterator) {
    PyTypeObject* tp = Py_TYPE(iterator.ptr());
    unaryfunc anext = tp->tp_as_async ? tp->tp_as_async->am_anext : nullptr;
    if (!anext) cx::raise(PyExc_TypeError, "'%.100s' object is not an async iterator", tp->tp_name);
    return cx::AnextAwaiter(cx::checked(anext(iterator.ptr())));
}

// `events` (None at the call) holds the run's event stream once it is opened: a parameter, so
// the collector sees it (a result that keeps this generator makes a cycle through the stream).
cx::AsyncGen iter_visible_text_deltas(nb::object result, nb::object starting_agent, nb::object events) {
    nb::object starting_name =
        starting_agent.is_none() ? nb::none() : cx::attr_or(starting_agent, id<"name">(), Py_None);
    const bool known_start = !starting_name.is_none() && cx::truthy(starting_name);
    bool handoff_seen = false;
    nb::list held;

    events = cx::aiter(cx::call_method(result, id<"stream_events">()));
    while (true) {
        nb::object event = co_await next_event(events);
        if (!event.is_valid()) break;

        nb::object kind = event_type(event);
        if (same_text(kind, id<"agent_updated_stream_event">())) {
            // Only the first move away from the starting agent is a handoff that drops its text.
            if (!known_start || handoff_seen) continue;
            nb::object agent = cx::attr_opt(event, id<"new_agent">());
            nb::object name = agent.is_valid() ? cx::attr_opt(agent, id<"name">()) : nb::object();
            if (name.is_valid() && !name.is_none() && cx::truthy(name) && equal(name, starting_name, Py_NE)) {
                handoff_seen = true;
                held = nb::list();
            }
            continue;
        }
        if (!same_text(kind, id<"raw_response_event">())) continue;
        nb::object chunk = delta_text(event);
        if (!nonempty(chunk)) continue;
        if (handoff_seen) co_yield chunk;
        else held.append(chunk);
    }
    if (!handoff_seen) {
        for (size_t i = 0; i < held.size(); ++i) co_yield nb::borrow(PyList_GET_ITEM(held.ptr(), static_cast<Py_ssize_t>(i)));
    }
}

}  // namespace

CX_MODULE_INIT(streaming, m) {
    m.doc() = "Streamed chat turns: frames, server-sent events, guardrail wait and visible-text filter.";
    nb::handle typing = cx::mod<"typing">();
    nb::object any = cx::attr(typing, id<"Any">());
    nb::object event_type_alias = cx::attr(typing, id<"Literal">())[nb::make_tuple("delta", "done", "error")];
    m.attr("StreamEventType") = event_type_alias;

    nb::object str_type = cx::type_object(&PyUnicode_Type);
    nb::object dict_type = cx::type_object(&PyDict_Type);
    nb::object payload_type = dict_type[nb::make_tuple(str_type, any)];
    nb::object frame = cx::make_dataclass(
        cx::here::name, "ChatStreamEvent",
        {{"type", event_type_alias},
         {"text", str_type, nb::str("")},
         {"payload", payload_type, dict_type, true}},
        /*frozen=*/true, nb::dict(),
        "One frame of a streamed chat turn: \"delta\" (text), \"done\" or \"error\" (payload).");
    m.attr("ChatStreamEvent") = frame;

    m.def("format_sse", &format_sse, "event"_a.none(),
          "The server-sent-events form of a frame: an event line, one data line of compact JSON, "
          "and a blank line. An event type holding CR or LF is refused (ValueError).");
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
            return cx::to_python(
                iter_visible_text_deltas(std::move(streamed_result), std::move(starting_agent), nb::none()),
                "iter_visible_text_deltas");
        },
        "streamed_result"_a.none(), nb::kw_only(), "starting_agent"_a.none(),
        "The text chunks a client may see: the starting agent's text is held back and dropped "
        "when it hands off; later agents stream live.");
    m.def("_event_type", &event_type, "event"_a.none());
    m.def("_delta_text", &delta_text, "event"_a.none());
    m.attr("logger") = cx::here::logger();
}
