// corvexa.network: the AgentNetwork record and its operations (turns, MCP connection, corpus
// warm-up, agent lists), the standard handoff graph and its wiring, the memory instruction block.
#pragma once

#include "common.hpp"

#include "cx/builtin.hpp"

#include <array>

namespace net_runtime {
namespace nb = nanobind;
using namespace nb::literals;
using cx::id;

// ----- agent slots ---------------------------------------------------------------------------

// The agent keys in slot order: the order of get_all_agents and of the record's first fields.
inline std::array<nb::handle, 12> agent_slots() {
    return {id<"triage">(),       id<"flow">(),       id<"interview">(),  id<"answer">(),
            id<"knowledge">(),    id<"confirmation">(), id<"usage">(),    id<"onboarding">(),
            id<"escalation">(),   id<"feedback">(),   id<"scheduling">(), id<"farewell">()};
}

inline nb::list all_agents(nb::handle self) {
    nb::list out;
    for (nb::handle key : agent_slots()) {
        nb::object agent = cx::attr_opt(self, key);
        if (agent.is_valid() && cx::truthy(agent)) out.append(agent);
    }
    return out;
}

// Appends the agent of slot `slot` to the handoffs of every other agent but farewell.
inline void add_to_all(nb::handle self, nb::handle slot) {
    nb::object target = cx::attr_opt(self, slot);
    if (!target.is_valid() || !cx::truthy(target)) return;
    nb::object farewell = cx::attr_opt(self, id<"farewell">());
    for (nb::handle agent : all_agents(self)) {
        const int same = PyObject_RichCompareBool(agent.ptr(), target.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        if (same) continue;
        // Farewell closes the conversation in one message: it hands off to nobody.
        if (farewell.is_valid() && agent.ptr() == farewell.ptr()) continue;
        nb::object handoffs = cx::attr(agent, id<"handoffs">());
        const int present = PySequence_Contains(handoffs.ptr(), target.ptr());
        if (present < 0) throw nb::python_error();
        if (!present) cx::call_method(handoffs, id<"append">(), target);
    }
}

inline void post_init(nb::handle self) {
    (void)self;
    cx::call(net::late<"corvexa.config.settings", "_register_network_built">());
}

// ----- turns ----------------------------------------------------------------------------------

// The messages of a turn: the context messages (when there are any) and then the conversation,
// in a new list; the caller's lists are left alone.
inline nb::object turn_messages(nb::handle messages, nb::handle context_injection) {
    nb::object base = cx::checked(PySequence_List(messages.ptr()));
    if (!context_injection.is_none() && PyList_GET_SIZE(context_injection.ptr()) > 0)
        return cx::checked(PySequence_Concat(context_injection.ptr(), base.ptr()));
    return base;
}

// Runner.run / Runner.run_streamed(agent, input, max_turns=..., [run_config=...], [context=...],
// [hooks=...]): optional keywords only when given, so the SDK's own defaults apply otherwise.
inline nb::object call_runner(nb::handle runner, nb::handle method, nb::handle agent, nb::handle input,
                              nb::handle max_turns, nb::handle run_config, nb::handle context, nb::handle hooks) {
    nb::object fn = cx::attr(runner, method);
    PyObject* args[1 + 2 + 4] = {nullptr, agent.ptr(), input.ptr(), max_turns.ptr()};
    PyObject* names[4] = {id<"max_turns">().ptr()};
    size_t nkw = 1;
    auto add = [&](nb::handle name, nb::handle value) {
        if (value.is_none()) return;
        args[3 + nkw] = value.ptr();
        names[nkw++] = name.ptr();
    };
    add(id<"run_config">(), run_config);
    add(id<"context">(), context);
    add(id<"hooks">(), hooks);
    nb::object kwnames = cx::checked(PyTuple_New(static_cast<Py_ssize_t>(nkw)));
    for (size_t i = 0; i < nkw; ++i) PyTuple_SET_ITEM(kwnames.ptr(), i, Py_NewRef(names[i]));
    return cx::checked(PyObject_Vectorcall(fn.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

// The answer of a run result: its final output as text, "" when it has none.
inline nb::object answer_text(nb::handle result) {
    nb::object out = cx::attr_opt(result, id<"final_output">());
    if (!out.is_valid() || out.is_none()) return nb::borrow(id<"">());
    if (PyUnicode_Check(out.ptr())) return out;
    return cx::checked(PyObject_Str(out.ptr()));
}

// One attempt of a turn, as the failover runner calls it: `_once(rc)` is a bound method of this
// function over the turn's (network, input, Runner, get_default_roundcap, context, hooks).
inline nb::object once_attempt(nb::handle turn, nb::handle rc) {
    if (!PyTuple_CheckExact(turn.ptr()) || PyTuple_GET_SIZE(turn.ptr()) != 6)
        cx::raise(PyExc_TypeError, "_once must be called on the turn it was made for");
    auto item = [&](Py_ssize_t i) { return nb::handle(PyTuple_GET_ITEM(turn.ptr(), i)); };
    nb::object max_turns = cx::call(item(3));  // re-read for every attempt
    nb::object triage = cx::attr(item(0), id<"triage">());
    return call_runner(item(2), id<"run">(), triage, item(1), max_turns, rc, item(4), item(5));
}

// The native function behind every turn's `_once`, made once and kept for the process.
inline nb::handle once_function() {
    static PyObject* fn = nullptr;
    return cx::kept(fn, [] {
        nb::object f = nb::cpp_function(&once_attempt, nb::name("_once"), "turn"_a.none(), "rc"_a.none(),
                                        nb::sig("def _once(turn: tuple[Any, ...], rc: Any) -> Awaitable[Any]"));
        return f.release().ptr();
    });
}

inline nb::object make_once(nb::handle self, nb::handle input, nb::handle runner, nb::handle roundcap,
                            nb::handle context, nb::handle hooks) {
    nb::object turn = nb::make_tuple(self, input, runner, roundcap, context, hooks);
    return cx::checked(PyMethod_New(once_function().ptr(), turn.ptr()));
}

inline void check_turn_arguments(nb::handle messages, nb::handle context_injection) {
    cx::check_list(messages, "messages");
    cx::check_exact_or_none(context_injection, &PyList_Type, "context_injection");
}

inline nb::object out_of_scope_frame(nb::handle frame_type) {
    nb::dict payload;
    payload[id<"error">()] = id<"out_of_scope">();
    payload[id<"no_reply_reason">()] = id<"out_of_scope">();
    return cx::call_kw(frame_type, {}, {{id<"type">(), id<"error">()}, {id<"payload">(), payload}});
}

inline nb::object delta_frame(nb::handle frame_type, nb::handle text) {
    return cx::call_kw(frame_type, {}, {{id<"type">(), id<"delta">()}, {id<"text">(), text}});
}

inline nb::object done_frame(nb::handle frame_type, nb::handle streamed) {
    nb::dict payload;
    payload[id<"response">()] = answer_text(streamed);
    return cx::call_kw(frame_type, {}, {{id<"type">(), id<"done">()}, {id<"payload">(), payload}});
}

// The run configuration's own parallel guardrails count too, so it goes along when given.
inline nb::object wait_for_guardrails(nb::handle await_guardrails, nb::handle streamed, nb::handle run_config) {
    if (run_config.is_none()) return cx::call(await_guardrails, streamed);
    return cx::call_kw(await_guardrails, {streamed}, {{id<"run_config">(), run_config}});
}

inline nb::object visible_chunks(nb::handle visible_text, nb::handle streamed, nb::handle triage) {
    return cx::aiter(cx::call_kw(visible_text, {streamed}, {{id<"starting_agent">(), triage}}));
}

inline nb::object run_attempts(nb::handle failover, nb::handle once, nb::handle self, nb::handle run_config) {
    return cx::call_kw(failover, {once},
                       {{id<"failover">(), cx::attr(self, id<"provider_failover">())}, {id<"run_config">(), run_config}});
}

inline void cancel_run(nb::handle streamed) {
    nb::object cancel = cx::attr_opt(streamed, id<"cancel">());
    if (cancel.is_valid() && PyCallable_Check(cancel.ptr())) cx::call(cancel);
}

// A streamed turn that ends before its run does (cut by the host, closed, or failed) cancels
// the run, so nothing of it goes on in the background.
struct RunStopper {
    nb::object streamed;
    RunStopper() = default;
    RunStopper(const RunStopper&) = delete;
    RunStopper& operator=(const RunStopper&) = delete;
    ~RunStopper() {
        if (!streamed.is_valid()) return;
        try {
            cancel_run(streamed);
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("cancelling a streamed run");
        }
    }
};

cx::Coro run_turn(nb::object self, nb::object messages, nb::object run_config, nb::object context_injection,
                  nb::object context, nb::object hooks) {
    nb::object runner = net::late<"agents", "Runner">();
    nb::object roundcap = net::late<"corvexa.utils.roundcap", "get_default_roundcap">();
    if (cx::attr(self, id<"triage">()).is_none())
        cx::raise(PyExc_RuntimeError,
                  "AgentNetwork.run() called but triage agent is unset; the sequential factory always populates it.");
    nb::object input = turn_messages(messages, context_injection);
    input = co_await cx::py_await(cx::call(net::name<"apply_pre_run_hook">(), self, input));
    co_await cx::py_await(cx::call_method(self, id<"connect_mcp">()));
    nb::object failover = net::late<"corvexa.providers.failover", "run_with_provider_failover">();
    nb::object once = make_once(self, input, runner, roundcap, context, hooks);
    nb::object result = co_await cx::py_await(run_attempts(failover, once, self, run_config));
    co_return answer_text(result);
}

cx::AsyncGen stream_turn(nb::object self, nb::object messages, nb::object run_config, nb::object context_injection,
                         nb::object context, nb::object hooks) {
    nb::object runner = net::late<"agents", "Runner">();
    nb::object frame_type = net::late<"corvexa.streaming", "ChatStreamEvent">();
    nb::object await_guardrails = net::late<"corvexa.streaming", "await_input_guardrails">();
    nb::object visible_text = net::late<"corvexa.streaming", "iter_visible_text_deltas">();
    nb::object roundcap = net::late<"corvexa.utils.roundcap", "get_default_roundcap">();
    if (cx::attr(self, id<"triage">()).is_none())
        cx::raise(PyExc_RuntimeError, "AgentNetwork.run_streamed() called but triage agent is unset; the sequential "
                                      "factory always populates it.");
    nb::object input = turn_messages(messages, context_injection);
    input = co_await cx::py_await(cx::call(net::name<"apply_pre_run_hook">(), self, input));
    co_await cx::py_await(cx::call_method(self, id<"connect_mcp">()));

    // No failover here: a provider that has streamed text cannot be swapped mid-answer.
    nb::object triage = cx::attr(self, id<"triage">());
    nb::object streamed = call_runner(runner, id<"run_streamed">(), triage, input, cx::call(roundcap), run_config,
                                      context, hooks);
    RunStopper stopper;
    stopper.streamed = streamed;
    nb::object tripped = co_await cx::py_await(wait_for_guardrails(await_guardrails, streamed, run_config));
    if (cx::truthy(tripped)) {
        stopper.streamed.reset();
        cancel_run(streamed);
        co_yield out_of_scope_frame(frame_type);
        co_return;
    }

    nb::object chunks = visible_chunks(visible_text, streamed, triage);
    bool yielded = false;
    while (true) {
        nb::object chunk;
        bool refused = false;
        try {
            chunk = co_await cx::py_anext(chunks);
        } catch (nb::python_error& e) {
            // Guardrails that run before the model (not in parallel) trip by raising out of the
            // event stream: before any text that is the same refusal as a parallel trip.
            if (yielded || !e.matches(cx::mod_attr<"agents.exceptions", "InputGuardrailTripwireTriggered">()))
                throw;
            refused = true;
        }
        if (refused) {
            stopper.streamed.reset();
            cancel_run(streamed);
            co_yield out_of_scope_frame(frame_type);
            co_return;
        }
        if (!chunk.is_valid()) break;
        yielded = true;
        co_yield delta_frame(frame_type, chunk);
    }
    stopper.streamed.reset();  // the run has ended
    co_yield done_frame(frame_type, streamed);
}

inline nb::object run_method(nb::handle self, nb::handle messages, nb::handle run_config,
                             nb::handle context_injection, nb::handle context, nb::handle hooks, nb::kwargs extra) {
    (void)extra;
    check_turn_arguments(messages, context_injection);
    return cx::to_python(run_turn(nb::borrow(self), nb::borrow(messages), nb::borrow(run_config),
                                  nb::borrow(context_injection), nb::borrow(context), nb::borrow(hooks)),
                         "AgentNetwork.run");
}

inline nb::object run_streamed_method(nb::handle self, nb::handle messages, nb::handle run_config,
                                      nb::handle context_injection, nb::handle context, nb::handle hooks,
                                      nb::kwargs extra) {
    (void)extra;
    check_turn_arguments(messages, context_injection);
    return cx::to_python(stream_turn(nb::borrow(self), nb::borrow(messages), nb::borrow(run_config),
                                     nb::borrow(context_injection), nb::borrow(context), nb::borrow(hooks)),
                         "AgentNetwork.run_streamed");
}

// ----- MCP connection and corpus warm-up -------------------------------------------------------

// One connection attempt for the servers of `targets`; a failure closes them and goes up.
cx::Coro connect_servers(nb::object self, nb::object targets) {
    nb::object connect = net::late<"corvexa.mcp", "connect_mcp_servers">();
    nb::object cleanup = net::late<"corvexa.mcp", "cleanup_mcp_servers">();
    std::exception_ptr failure;
    nb::object failure_value;
    try {
        co_await cx::py_await(cx::call(connect, targets));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;  // cancellation and exit pass untouched
        failure = std::current_exception();
        failure_value = nb::borrow(e.value());
    }
    if (failure) {
        // Half-open servers are closed before the error goes up; the next turn connects anew.
        try {
            co_await cx::py_await(cx::call(cleanup, targets));
        } catch (nb::python_error& e) {
            // The clean-up's error goes up, with the connection error as its context.
            PyException_SetContext(e.value().ptr(), failure_value.release().ptr());
            cx::set_attr(self, id<"_mcp_connected">(), Py_False);
            throw;
        }
        cx::set_attr(self, id<"_mcp_connected">(), Py_False);
        std::rethrow_exception(failure);
    }
    cx::set_attr(self, id<"_mcp_connected">(), Py_True);
    co_return nb::none();
}

// Reads the outcome of a shared connection attempt, so one that every waiter gave up on is not
// reported as never retrieved.
inline nb::handle outcome_reader() {
    static PyObject* fn = nullptr;
    return cx::kept(fn, [] {
        nb::object f = nb::cpp_function(
            [](nb::handle task) {
                if (!cx::truthy(cx::call_method(task, id<"cancelled">()))) cx::call_method(task, id<"exception">());
            },
            nb::name("_read_mcp_outcome"), "task"_a);
        return f.release().ptr();
    });
}

// The connection attempt in progress in each loop, {loop: task}; made on first use. Attempts of
// loops that have closed are dropped (only when still the same task: other threads use it too).
inline nb::object mcp_attempts(nb::handle self) {
    nb::object attempts = cx::attr_opt(self, id<"_mcp_attempts">());
    if (!attempts.is_valid() || !PyDict_Check(attempts.ptr())) {
        attempts = nb::dict();
        cx::set_attr(self, id<"_mcp_attempts">(), attempts);
    }
    for (auto& [loop, task] : cx::dict_items(attempts)) {
        if (!cx::truthy(cx::call_method(loop, id<"is_closed">()))) continue;
        if (cx::dict_get(attempts, loop).is(task) && PyDict_DelItem(attempts.ptr(), loop.ptr()) < 0)
            throw nb::python_error();
    }
    return attempts;
}

// The attempts that a cut turn ended (it was their last waiter); held weakly.
inline nb::object mcp_cut_attempts(nb::handle self) {
    nb::object cut = cx::attr_opt(self, id<"_mcp_cut_attempts">());
    if (!cut.is_valid() || !PyObject_TypeCheck(cut.ptr(), reinterpret_cast<PyTypeObject*>(
                                                             cx::mod_attr<"weakref", "WeakSet">().ptr()))) {
        cut = cx::call(cx::mod_attr<"weakref", "WeakSet">());
        cx::set_attr(self, id<"_mcp_cut_attempts">(), cut);
    }
    return cut;
}

// How many turns of each loop wait for its connection attempt, {loop: count}; a loop leaves it
// when none does.
inline nb::object mcp_waiting(nb::handle self) {
    nb::object waiting = cx::attr_opt(self, id<"_mcp_waiting">());
    if (!waiting.is_valid() || !PyDict_Check(waiting.ptr())) {
        waiting = nb::dict();
        cx::set_attr(self, id<"_mcp_waiting">(), waiting);
    }
    return waiting;
}

inline void count_waiter(nb::handle waiting, nb::handle loop, long change) {
    nb::object count = cx::dict_get(waiting, loop);
    long now = count.is_valid() ? PyLong_AsLong(count.ptr()) : 0;
    if (now == -1 && PyErr_Occurred()) throw nb::python_error();
    now += change;
    if (now > 0) {
        if (PyDict_SetItem(waiting.ptr(), loop.ptr(), nb::int_(now).ptr()) < 0) throw nb::python_error();
    } else if (count.is_valid() && PyDict_DelItem(waiting.ptr(), loop.ptr()) < 0) {
        throw nb::python_error();
    }
}

// Turns that start at once in one loop share one connection attempt: the first starts it as a
// task of its own, every turn (the first too) waits for its end without taking its outcome as
// its own, so a cut turn cuts nobody else's connection and a failure reaches every waiter. Each
// loop connects its own servers (corvexa.mcp gives a loop a copy of a server another loop
// holds); a server this loop has not connected, or one closed by its server, is connected again
// (one attempt per turn).
cx::Coro connect_mcp(nb::object self) {
    nb::object reconnect = net::late<"corvexa.mcp", "_servers_to_reconnect">();  // the component is bound first
    nb::object servers = cx::attr(self, id<"mcp_runtime">());
    if (!cx::truthy(servers)) co_return nb::none();
    nb::object loop = cx::call(cx::mod_attr<"asyncio", "get_running_loop">());
    while (true) {
        nb::object attempts = mcp_attempts(self);
        nb::object attempt = cx::dict_get(attempts, loop);
        bool shared = attempt.is_valid() && !cx::truthy(cx::call_method(attempt, id<"done">()));
        if (!shared) {
            nb::object targets = servers;
            if (cx::truthy(cx::attr(self, id<"_mcp_connected">()))) {
                targets = cx::call(reconnect, servers);
                if (!cx::truthy(targets)) co_return nb::none();
            }
            nb::object coro = cx::to_python(connect_servers(self, targets), "AgentNetwork.connect_mcp");
            attempt = cx::call_method(loop, id<"create_task">(), coro);
            cx::call_method(attempt, id<"add_done_callback">(), outcome_reader());
            if (PyDict_SetItem(attempts.ptr(), loop.ptr(), attempt.ptr()) < 0) throw nb::python_error();
        }
        nb::object waiting = mcp_waiting(self);
        count_waiter(waiting, loop, 1);
        std::exception_ptr cut;
        try {
            // Raises only this turn's own cut; the attempt's outcome is read below.
            co_await cx::py_await(cx::call(cx::mod_attr<"asyncio", "wait">(), nb::make_tuple(attempt)));
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_Exception)) throw;
            cut = std::current_exception();
        }
        count_waiter(waiting, loop, -1);
        if (cut) {
            // The last turn waiting for the attempt was cut: the attempt ends with it, and the cut
            // goes up only once it has ended, so nothing of a half-made connection (a server
            // process, tasks of its transport not yet started) outlives the turn or reaches the
            // loop's shutdown. Its outcome is the attempt's own (read by its done callback).
            if (!cx::dict_get(waiting, loop).is_valid() && !cx::truthy(cx::call_method(attempt, id<"done">()))) {
                cx::call_method(mcp_cut_attempts(self), id<"add">(), attempt);
                cx::call_method(attempt, id<"cancel">());
                try {
                    co_await cx::wait_done(attempt);  // holds repeated cuts until the attempt has ended
                } catch (nb::python_error& e) {
                    if (e.matches(PyExc_Exception)) throw;  // the first cut is the one that goes up
                }
            }
            std::rethrow_exception(cut);
        }
        // An attempt this turn joined may have been ended by the cut of the turn that was its
        // last waiter: this turn was not cut, so it connects anew.
        if (cx::truthy(cx::call_method(attempt, id<"cancelled">()))) {
            const int by_cut = PySequence_Contains(mcp_cut_attempts(self).ptr(), attempt.ptr());
            if (by_cut < 0) throw nb::python_error();
            if (by_cut) continue;
        }
        co_await cx::py_await(attempt);  // done: its failure, if any, is raised at once
        co_return nb::none();
    }
}

cx::Coro cleanup_mcp(nb::object self) {
    nb::object cleanup = net::late<"corvexa.mcp", "cleanup_mcp_servers">();
    nb::object servers = cx::attr(self, id<"mcp_runtime">());
    if (!cx::truthy(servers)) co_return nb::none();
    co_await cx::py_await(cx::call(cleanup, servers));
    cx::set_attr(self, id<"_mcp_connected">(), Py_False);
    co_return nb::none();
}

cx::Coro warm_rag_corpora(nb::object self) {
    long warmed = 0;
    nb::list agents = all_agents(self);
    for (nb::handle agent : agents) {
        nb::object tools = cx::attr_opt(agent, id<"tools">());
        if (!tools.is_valid() || tools.is_none() || !cx::truthy(tools)) continue;
        nb::object listed = cx::checked(PySequence_List(tools.ptr()));
        for (nb::handle tool : listed) {
            nb::object warm = cx::attr_opt(tool, id<"warm_corpus">());
            if (!warm.is_valid() || !PyCallable_Check(warm.ptr())) continue;
            nb::object corpus;
            try {
                corpus = co_await cx::py_await(cx::call(warm));
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                cx::log_exception(net::logger(), cx::ERROR, e.value(),
                                  "warm_rag_corpora: failed to warm RAG corpus for tool %r on agent %r",
                                  cx::attr_or(tool, id<"name">(), id<"?">()),
                                  cx::attr_or(agent, id<"name">(), id<"?">()));
                continue;
            }
            if (!corpus.is_none()) ++warmed;
        }
    }
    co_return nb::int_(warmed);
}

// ----- handoff graph --------------------------------------------------------------------------

inline nb::dict standard_handoff_graph() {
    auto keys = [](std::initializer_list<nb::handle> ks) {
        nb::list l;
        for (nb::handle k : ks) l.append(k);
        return l;
    };
    nb::dict g;
    g[id<"triage">()] = keys({id<"flow">(), id<"interview">(), id<"confirmation">(), id<"knowledge">(), id<"usage">(),
                              id<"scheduling">(), id<"farewell">(), id<"onboarding">()});
    g[id<"flow">()] = keys({id<"interview">(), id<"triage">()});
    g[id<"interview">()] = keys({id<"answer">(), id<"knowledge">()});
    g[id<"answer">()] = keys({id<"triage">(), id<"confirmation">()});
    g[id<"confirmation">()] = keys({id<"triage">()});
    g[id<"knowledge">()] = keys({id<"triage">(), id<"flow">()});
    g[id<"usage">()] = keys({id<"triage">()});
    g[id<"scheduling">()] = keys({id<"triage">()});
    g[id<"escalation">()] = keys({id<"triage">()});
    g[id<"feedback">()] = keys({id<"triage">()});
    g[id<"farewell">()] = keys({});
    g[id<"onboarding">()] = keys({id<"triage">()});
    return g;
}

inline bool is_key(nb::handle key, nb::handle text) {
    if (!PyUnicode_Check(key.ptr())) return false;
    const int eq = PyUnicode_Compare(key.ptr(), text.ptr());
    if (eq == -1 && PyErr_Occurred()) throw nb::python_error();
    return eq == 0;
}

// The built agent of `key` in the map, or an invalid object when absent or None.
inline nb::object built(nb::handle agents_map, nb::handle key) {
    PyObject* v = PyDict_GetItemWithError(agents_map.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    if (v == Py_None) return nb::object();
    return nb::borrow(v);
}

inline bool holds(nb::handle list, nb::handle agent) {
    const int r = PySequence_Contains(list.ptr(), agent.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

inline void wire_handoffs(nb::handle agents_map, nb::handle triage, nb::handle escalation, nb::handle feedback,
                          nb::handle internal_agents) {
    cx::check_dict(agents_map, "agents_map");
    cx::check_list(internal_agents, "internal_agents");
    const bool with_escalation = cx::truthy(escalation);
    const bool with_feedback = cx::truthy(feedback);
    nb::object graph = net::name<"_STANDARD_HANDOFF_GRAPH">();
    nb::object entries = cx::checked(PySequence_List(cx::call_method(graph, id<"items">()).ptr()));
    for (nb::handle entry : entries) {
        nb::object key = entry[0];
        nb::object agent = built(agents_map, key);
        if (!agent.is_valid()) continue;
        nb::list targets;
        nb::object target_keys = entry[1];
        for (nb::handle target_key : target_keys) {
            nb::object target = built(agents_map, target_key);
            if (target.is_valid()) targets.append(target);
        }
        const bool is_farewell = is_key(key, id<"farewell">());
        if (with_escalation && !is_farewell && !is_key(key, id<"escalation">()) && !holds(targets, escalation))
            targets.append(escalation);
        if (with_feedback && !is_farewell && !is_key(key, id<"feedback">()) && !holds(targets, feedback))
            targets.append(feedback);
        const bool is_triage = is_key(key, id<"triage">());
        if (is_triage && PyList_GET_SIZE(internal_agents.ptr()) > 0) {
            nb::list offered;
            for (nb::handle a : targets)
                if (!holds(internal_agents, a)) offered.append(a);
            targets = offered;
        }
        cx::set_attr(is_triage ? triage : nb::handle(agent), id<"handoffs">(), targets);
    }
}

// ----- long-term-memory block -----------------------------------------------------------------

inline constexpr const char kMemoryContextBlockTemplate[] =
    "\n\n## MEMÓRIA DE SESSÕES ANTERIORES\n"
    "Se houver um bloco ``<{tag}>...</{tag}>`` no contexto da conversa (como mensagem de sistema), use o conteúdo "
    "dele para enriquecer sua resposta com fatos persistentes que o usuário compartilhou em sessões passadas.\n"
    "\n"
    "Regras:\n"
    "- NÃO mencione literalmente o bloco nem suas tags na resposta — use o conteúdo apenas como contexto "
    "silencioso.\n"
    "- A regra anti-alucinação numérica continua valendo: só cite números que vieram de ``tool_outputs`` da sessão "
    "atual, NUNCA de memória.\n"
    "- Quando o bloco estiver ausente, opere normalmente sem comentar a ausência.\n";

inline void inject_memory_context_block(nb::handle network, nb::handle tag) {
    cx::check_str(tag, "tag");
    nb::object block = cx::checked(
        PyUnicode_Replace(net::name<"_MEMORY_CONTEXT_BLOCK_TEMPLATE">().ptr(), id<"{tag}">().ptr(), tag.ptr(), -1));
    nb::object agents = cx::call_method(network, id<"get_all_agents">());
    for (nb::handle agent : agents) {
        nb::object instructions = cx::attr_opt(agent, id<"instructions">());
        // Instructions made per run by a callable are the agent's own business.
        if (instructions.is_valid() && PyUnicode_Check(instructions.ptr()))
            cx::set_attr(agent, id<"instructions">(), cx::concat({instructions, block}));
    }
}

// ----- the record -----------------------------------------------------------------------------

// A method of the record from a native function whose first parameter is the instance.
// Published as a builtin function first, so inspect and help() see its signature.
inline nb::object as_method(nb::object fn, const char* name) {
    return cx::checked(PyInstanceMethod_New(cx::as_builtin(fn, cx::here::name, name).ptr()));
}

inline nb::object as_method_named(const char* name, nb::object fn) { return as_method(std::move(fn), name); }

// A coroutine method: the native function as a coroutine function (so asyncio sees
// `network.run` as one), bound like a method.
inline nb::object as_coroutine_method(nb::object fn, const char* name, const char* qualname) {
    nb::object out = cx::as_coroutine_function(fn, cx::here::name, name);
    cx::set_attr(out, id<"__qualname__">(), nb::str(qualname));
    return cx::checked(PyInstanceMethod_New(out.ptr()));
}

inline nb::object make_network_class(nb::module_& m) {
    nb::handle typing = cx::mod<"typing">();
    nb::object optional = cx::attr(typing, id<"Optional">());
    nb::object any_t = cx::attr(typing, id<"Any">());
    nb::object dict_t = cx::attr(typing, id<"Dict">());
    nb::object list_t = cx::attr(typing, id<"List">());
    nb::object callable_t = cx::attr(typing, id<"Callable">());
    nb::object str_t = cx::type_object(&PyUnicode_Type);
    nb::object bool_t = cx::type_object(&PyBool_Type);
    nb::object messages_t = list_t[dict_t[nb::make_tuple(str_t, any_t)]];
    auto opt = [&](nb::handle t) { return nb::object(optional[t]); };
    auto from_module = [&](const char* n) { return opt(cx::attr(m, nb::str(n))); };
    nb::list hook_args;
    hook_args.append(messages_t);
    nb::object kinfetch_t = callable_t[nb::make_tuple(hook_args, opt(cx::attr(m, id<"UserContext">())))];
    nb::object pre_run_hook_t =
        callable_t[nb::make_tuple(hook_args, cx::attr(typing, id<"Awaitable">())[messages_t])];

    nb::object none = nb::none();
    const cx::Field fields[] = {
        {"triage", from_module("TriageAgent"), none},
        {"flow", from_module("FlowAgent"), none},
        {"interview", from_module("InterviewAgent"), none},
        {"answer", from_module("AnswerAgent"), none},
        {"knowledge", from_module("KnowledgeAgent"), none},
        {"confirmation", from_module("ConfirmationAgent"), none},
        {"usage", from_module("UsageAgent"), none},
        {"onboarding", from_module("OnboardingAgent"), none},
        {"escalation", from_module("EscalationAgent"), none},
        {"feedback", from_module("FeedbackAgent"), none},
        {"scheduling", from_module("SchedulingAgent"), none},
        {"farewell", from_module("FarewellAgent"), none},
        {"templates_root", opt(cx::attr(m, id<"Path">())), none},
        {"current_client", str_t, nb::str("standard")},
        {"kinfetch", opt(kinfetch_t), none},
        {"loaded_user_context", from_module("UserContext"), none},
        {"history_window", from_module("HistoryWindow"), none},
        {"last_agent_name", opt(str_t), none},
        {"sticky_agent_hint", bool_t, nb::bool_(false)},
        {"agent_metadata", dict_t[nb::make_tuple(str_t, cx::attr(m, id<"AgentMetadata">()))],
         cx::type_object(&PyDict_Type), true},
        {"memory_backend", opt(nb::str("MemoryBackend")), none},
        {"pre_run_hook", opt(pre_run_hook_t), none},
        {"memory_context_block_tag", opt(str_t), none},
        {"provider_failover", opt(any_t), none},
        {"mcp_runtime", list_t[any_t], cx::type_object(&PyList_Type), true},
        {"_mcp_connected", bool_t, nb::bool_(false)},
        {"_warned_memory_block_missing", bool_t, nb::bool_(false)},
    };

    nb::dict ns;
    ns["__post_init__"] = as_method_named("__post_init__", nb::cpp_function(&post_init, nb::name("__post_init__"), "self"_a,
                                                     nb::sig("def __post_init__(self) -> None")));
    ns["get_all_agents"] = as_method_named("get_all_agents", nb::cpp_function(
        [](nb::handle self) { return all_agents(self); }, nb::name("get_all_agents"), "self"_a,
        nb::sig("def get_all_agents(self) -> list[Any]"),
        "The agents the network holds, in slot order (triage first); a new list on every call."));
    ns["add_escalation_to_all"] = as_method_named("add_escalation_to_all", nb::cpp_function(
        [](nb::handle self) { add_to_all(self, id<"escalation">()); }, nb::name("add_escalation_to_all"), "self"_a,
        nb::sig("def add_escalation_to_all(self) -> None"),
        "Give every other agent but farewell a handoff to the escalation agent (once)."));
    ns["add_feedback_to_all"] = as_method_named("add_feedback_to_all", nb::cpp_function(
        [](nb::handle self) { add_to_all(self, id<"feedback">()); }, nb::name("add_feedback_to_all"), "self"_a,
        nb::sig("def add_feedback_to_all(self) -> None"),
        "Give every other agent but farewell a handoff to the feedback agent (once)."));

    ns["run"] = as_coroutine_method(
        nb::cpp_function(&run_method, nb::name("run"), "self"_a.none(), "messages"_a.none(), nb::kw_only(),
                         "run_config"_a.none() = nb::none(), "context_injection"_a.none() = nb::none(),
                         "context"_a.none() = nb::none(), "hooks"_a.none() = nb::none(), "kw"_a,
                         nb::sig("def run(self, messages: list[Any], *, run_config: Any = None, context_injection: "
                                 "list[Any] | None = None, context: Any = None, hooks: Any = None, **kw: Any) -> "
                                 "Coroutine[Any, Any, str]"),
                         "Run one conversation turn from the triage agent and return the final answer as text."),
        "run", "AgentNetwork.run");
    ns["run_streamed"] = as_method_named("run_streamed", nb::cpp_function(
        &run_streamed_method, nb::name("run_streamed"), "self"_a.none(), "messages"_a.none(), nb::kw_only(),
        "run_config"_a.none() = nb::none(), "context_injection"_a.none() = nb::none(),
        "context"_a.none() = nb::none(), "hooks"_a.none() = nb::none(), "kw"_a,
        nb::sig("def run_streamed(self, messages: list[Any], *, run_config: Any = None, context_injection: "
                "list[Any] | None = None, context: Any = None, hooks: Any = None, **kw: Any) -> AsyncIterator[Any]"),
        "Run one conversation turn as a stream of frames: text deltas, then one done frame (or one error "
        "frame when an input guardrail refuses the turn)."));

    struct CoroMethod {
        const char* name;
        const char* qualname;
        cx::Coro (*fn)(nb::object);
        const char* sig;
        const char* doc;
    };
    static constexpr CoroMethod kCoroMethods[] = {
        {"connect_mcp", "AgentNetwork.connect_mcp", &connect_mcp,
         "def connect_mcp(self) -> Coroutine[Any, Any, None]",
         "Connect the network's MCP servers: once however many turns start at once, again when the running loop "
         "is another or a server closed its connection; a failed connection is cleaned up and raised."},
        {"cleanup_mcp", "AgentNetwork.cleanup_mcp", &cleanup_mcp,
         "def cleanup_mcp(self) -> Coroutine[Any, Any, None]", "Close the network's MCP servers."},
        {"warm_rag_corpora", "AgentNetwork.warm_rag_corpora", &warm_rag_corpora,
         "def warm_rag_corpora(self) -> Coroutine[Any, Any, int]",
         "Build the document-search corpora of the agents' tools ahead of the first question; returns how many "
         "were obtained."},
    };
    for (const CoroMethod& c : kCoroMethods) {
        auto fn = c.fn;
        const char* label = c.qualname;
        nb::object native = nb::cpp_function(
            [fn, label](nb::handle self) { return cx::to_python(fn(nb::borrow(self)), label); }, nb::name(c.name),
            "self"_a.none(), nb::sig(c.sig), c.doc);
        ns[c.name] = as_coroutine_method(native, c.name, c.qualname);
    }

    return cx::make_dataclass(cx::here::name, "AgentNetwork", std::span<const cx::Field>(fields), false, ns,
                              "The agents of one client's network, keyed by role, and what a conversation turn "
                              "needs around them.");
}

inline void register_all(nb::module_& m) {
    m.attr("AgentNetwork") = make_network_class(m);

    m.attr("_STANDARD_HANDOFF_GRAPH") = standard_handoff_graph();
    m.def("_wire_handoffs", &wire_handoffs, "agents_map"_a.none(), nb::kw_only(), "triage"_a.none(),
          "escalation"_a.none(), "feedback"_a.none(), "internal_agents"_a.none(),
          nb::sig("def _wire_handoffs(agents_map: dict[str, Any], *, triage: Any, escalation: Any, feedback: Any, "
                  "internal_agents: list[Any]) -> None"),
          "Set every built agent's handoffs from the standard graph, with escalation and feedback added and "
          "internal agents kept out of triage's list.");
    m.attr("_MEMORY_CONTEXT_BLOCK_TEMPLATE") = nb::str(kMemoryContextBlockTemplate);
    m.def("_inject_memory_context_block", &inject_memory_context_block, "network"_a.none(), "tag"_a.none(),
          nb::sig("def _inject_memory_context_block(network: AgentNetwork, tag: str) -> None"),
          "Append the previous-sessions memory section, for the given tag, to every agent's text instructions.");
    cx::publish_builtins(m, {"_wire_handoffs", "_inject_memory_context_block"});
}

}  // namespace net_runtime
