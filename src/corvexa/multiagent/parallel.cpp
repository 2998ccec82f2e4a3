// The ensemble network: a request is judged by several sub-agents at once, under a cap on the
// calls in flight and a time-out per call, and a coordinator agent turns their typed signals
// into the reply. A failing sub-agent never stops the others; a failing coordinator is never
// papered over with a reply made from the signals.
#include "cx/api.hpp"
#include "cx/bridge.hpp"
#include "cx/builtin.hpp"
#include "cx/init.hpp"
#include "cx/items.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

#include <cmath>
#include <exception>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using cx::id;

// The three classes are created while the module initialises and kept as its attributes, so they
// are looked up by name here. None of these helpers can work before that step has run.
nb::handle config_error_class() { return cx::mod_attr<CX_MODULE, "ParallelNetworkConfigError">(); }
nb::handle fanout_error_class() { return cx::mod_attr<CX_MODULE, "ParallelFanoutError">(); }
nb::handle coordinator_error_class() { return cx::mod_attr<CX_MODULE, "CoordinatorError">(); }

// Raises an error object that is already built, so the facts its constructor stored on it, such as
// `failures` or `signals`, reach the caller.
[[noreturn]] void raise_instance(nb::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

// ----- the three error classes -----------------------------------------------------------------

void base_init(nb::handle self, nb::handle message) {
    // Exception's own __init__ gets just the message, so args and str(error) hold the text alone;
    // the extra facts become attributes in the callers.
    cx::check_str(message, "message");
    cx::call(cx::attr(nb::handle(PyExc_Exception), id<"__init__">()), self, message);
}

// Copies the list, so later changes by the caller do not alter the error. None becomes a new empty
// list, which means readers of the attribute need no None check.
nb::object list_fact(nb::handle value, const char* param) {
    cx::check_exact_or_none(value, &PyList_Type, param);
    return value.is_none() ? nb::list() : cx::checked(PySequence_List(value.ptr()));
}

// The dict counterpart of list_fact. The copy is shallow: the exceptions and signals inside are
// the same objects the caller holds.
nb::object dict_fact(nb::handle value, const char* param) {
    cx::check_exact_or_none(value, &PyDict_Type, param);
    return value.is_none() ? nb::dict() : cx::checked(PyDict_Copy(value.ptr()));
}

void config_error_init(nb::handle self, nb::handle message, nb::handle missing_schema, nb::handle missing_agents) {
    base_init(self, message);
    // Both facts are checked and copied before either is stored, so a wrong type in the second
    // leaves no half-filled error.
    nb::object schema = list_fact(missing_schema, "missing_schema");
    nb::object agents = list_fact(missing_agents, "missing_agents");
    cx::set_attr(self, id<"missing_schema">(), schema);
    cx::set_attr(self, id<"missing_agents">(), agents);
}

void fanout_error_init(nb::handle self, nb::handle message, nb::handle failures, nb::handle successes) {
    base_init(self, message);
    nb::object f = dict_fact(failures, "failures");
    nb::object s = dict_fact(successes, "successes");
    cx::set_attr(self, id<"failures">(), f);
    cx::set_attr(self, id<"successes">(), s);
}

void coordinator_error_init(nb::handle self, nb::handle message, nb::handle signals, nb::handle cause) {
    base_init(self, message);
    nb::object s = dict_fact(signals, "signals");
    // An exception class is refused too; it has to be an instance. This fills only the `cause`
    // attribute, while the chained __cause__ is set by run.
    if (!cause.is_none() && !PyExceptionInstance_Check(cause.ptr()))
        cx::raise(PyExc_TypeError, "cause must be an exception or None, not %s", cx::py_type_name(cause).c_str());
    cx::set_attr(self, id<"signals">(), s);
    cx::set_attr(self, id<"cause">(), cause);
}

// Does what a class statement would do, by calling type(name, bases, namespace) with Exception as
// the only base.
nb::object make_error_class(const char* name, const char* doc, nb::object init) {
    nb::dict ns;
    ns["__module__"] = cx::here::name;
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    // The instance-method wrapper makes the native function bind `self` when it is looked up on an
    // instance, as a Python function in a class body would.
    ns["__init__"] = cx::checked(PyInstanceMethod_New(init.ptr()));
    return cx::type_object(&PyType_Type)(name, nb::make_tuple(nb::handle(PyExc_Exception)), ns);
}

// ----- construction checks ---------------------------------------------------------------------

bool has_key(nb::handle mapping, nb::handle key) {
    // For a dict this tests the keys. A negative result means the lookup itself raised, for
    // instance on an unhashable key, and must not be read as "absent".
    const int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Raises the configuration error with the names under one of two keywords. "missing_" is 8
// characters long, so fact[8] is 'a' for "missing_agents" and 's' for "missing_schema"; a new fact
// name would need a new way to choose.
[[noreturn]] void config_error(nb::handle message, const char* fact, nb::handle names) {
    nb::object error = cx::call_kw(config_error_class(), {message},
                                   {{fact[8] == 'a' ? id<"missing_agents">() : id<"missing_schema">(), names}});
    raise_instance(error);
}

// A time-out of zero or less would fail every call, and an infinite or NaN one would never end;
// a cap below one would admit no call at all, and the run would wait for ever.
void check_limits(nb::handle self) {
    nb::object timeout = cx::attr(self, id<"timeout_s">());
    // numbers.Real admits int as well as float. A value of another kind, such as the text "30",
    // becomes NaN and so fails the same finite test as a bad number, giving one message for all of
    // them.
    const int real = PyObject_IsInstance(timeout.ptr(), cx::mod_attr<"numbers", "Real">().ptr());
    if (real < 0) throw nb::python_error();
    const double t = real ? PyFloat_AsDouble(timeout.ptr()) : NAN;
    // -1.0 is both a legal value and the error mark of PyFloat_AsDouble, and only the pending
    // exception tells them apart. A real -1.0 goes on and is refused below; an integer too large
    // for a double leaves here as OverflowError.
    if (t == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (!(std::isfinite(t) && t > 0)) {
        nb::object message = cx::concat(
            {nb::str("ParallelNetwork: timeout_s must be a positive, finite number of seconds, got "),
             nb::repr(timeout), nb::str(".")});
        raise_instance(cx::call(config_error_class(), message));
    }
    nb::object cap = cx::attr(self, id<"max_concurrency">());
    bool ok = PyLong_Check(cap.ptr());
    if (ok) {
        // Compared as Python integers, so a cap too large for a C integer is still judged
        // correctly.
        const int below = PyObject_RichCompareBool(cap.ptr(), nb::int_(1).ptr(), Py_LT);
        if (below < 0) throw nb::python_error();
        ok = !below;
    }
    if (!ok) {
        nb::object message = cx::concat(
            {nb::str("ParallelNetwork: max_concurrency must be an integer of at least 1, got "), nb::repr(cap),
             nb::str(".")});
        raise_instance(cx::call(config_error_class(), message));
    }
}

// Runs at the end of the dataclass's generated __init__. The checks go from agent names to schemas
// to limits, and the first group that fails raises, so the later steps can rely on the earlier
// ones.
void post_init(nb::handle self) {
    nb::object agents = cx::attr(self, id<"agents">());
    nb::object fanout = cx::attr(self, id<"fanout">());
    nb::object coordinator = cx::attr(self, id<"coordinator">());

    // The names are gathered before raising, so one error reports them together. With agents
    // {"a"}, fanout ["a", "b"] and coordinator "c", the list is ["b", "c"].
    nb::list missing;
    for (nb::handle name : fanout)
        if (!has_key(agents, name)) missing.append(name);
    if (!has_key(agents, coordinator)) missing.append(coordinator);
    if (nb::len(missing) > 0) {
        // Listing a dict gives its keys; sorting them makes the message independent of the order
        // in which agents were registered.
        nb::object known = cx::checked(PySequence_List(agents.ptr()));
        if (PyList_Sort(known.ptr()) < 0) throw nb::python_error();
        nb::object message = cx::concat({nb::str("ParallelNetwork: agents missing from registry: "), nb::repr(missing),
                                         nb::str(". Known agents: "), nb::repr(known), nb::str(".")});
        config_error(message, "missing_agents", missing);
    }

    nb::object metadata = cx::attr(self, id<"agent_metadata">());
    nb::list unschemaed;
    for (nb::handle name : fanout) {
        nb::object meta = cx::call_method(metadata, id<"get">(), name);
        // An agent without metadata is treated like one whose schema is None or empty. The None
        // test must come first, since None has no output_schema to read. The path is only tested
        // for being present, not resolved, and the coordinator needs no schema.
        if (meta.is_none() || !cx::truthy(cx::attr(meta, id<"output_schema">()))) unschemaed.append(name);
    }
    if (nb::len(unschemaed) > 0) {
        nb::object message = cx::concat(
            {nb::str("ParallelNetwork: fanout agents missing output_schema in agent_metadata: "), nb::repr(unschemaed),
             nb::str(". Every fanout agent must declare a Pydantic schema so the coordinator can reason over "
                     "typed signals.")});
        config_error(message, "missing_schema", unschemaed);
    }

    check_limits(self);
    // Set only after the three groups of checks have passed, so a true value means that
    // construction got through them.
    cx::set_attr(self, id<"_validated">(), nb::bool_(true));
    // The settings module is imported when a network is built and not in the module's init block,
    // so importing this module does not itself ask for it.
    nb::object settings = cx::import_now<"corvexa.config.settings">();
    cx::call(cx::attr(settings, id<"_register_network_built">()));
}

// ----- the run ---------------------------------------------------------------------------------

nb::object serialise_signals(nb::handle successes) {
    // Builds a new dict and leaves the given one alone, because run still needs the model objects
    // for CoordinatorError. Insertion order is kept.
    nb::dict out;
    nb::handle base_model = cx::mod_attr<"pydantic", "BaseModel">();
    for (auto& [name, value] : cx::mapping_items(successes)) {
        const int is_model = PyObject_IsInstance(value.ptr(), base_model.ptr());
        if (is_model < 0) throw nb::python_error();
        // model_dump gives Python values, not JSON text. A result that is not a model, such as a
        // plain string, is passed on as the same object.
        out[name] = is_model ? cx::call_method(value, id<"model_dump">()) : nb::borrow(value);
    }
    return out;
}

nb::object serialise_signals_py(nb::handle successes) {
    // The entry point for Python callers checks the type first; run calls the inner function
    // directly with a dict it built itself.
    if (!PyDict_Check(successes.ptr()))
        cx::raise(PyExc_TypeError, "successes must be dict, not %s", cx::py_type_name(successes).c_str());
    return serialise_signals(successes);
}

double monotonic_now() {
    // A monotonic clock does not jump when the system time is changed, so a difference of two
    // readings is a true duration. The readings have no meaning as a date.
    nb::object now = cx::call(cx::attr(cx::mod<"time">(), id<"monotonic">()));
    const double t = PyFloat_AsDouble(now.ptr());
    if (t == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return t;
}

void log_cost(nb::handle self, nb::handle started, nb::handle success_count, nb::handle failure_count) {
    // `started` must be a reading of the same monotonic clock. It is converted before the log
    // level is looked at, so a value that is not a number raises even when INFO is off.
    const double since = PyFloat_AsDouble(started.ptr());
    if (since == -1.0 && PyErr_Occurred()) throw nb::python_error();
    // As int((now - started) * 1000): whole milliseconds, the fraction cut off.
    const double elapsed_ms = (monotonic_now() - since) * 1000.0;
    nb::object duration = cx::checked(PyLong_FromDouble(std::trunc(elapsed_ms)));
    nb::handle logger = cx::here::logger();
    // Stops before the fields are built when INFO is disabled, so a quiet logger costs little.
    if (!cx::log_enabled(logger, cx::INFO)) return;
    // The logging library turns the keys of `extra` into attributes of the log record, so the
    // message text stays constant and the numbers can be read as fields.
    nb::dict extra;
    extra["fanout_count"] = nb::int_(nb::len(cx::attr(self, id<"fanout">())));
    extra["success_count"] = success_count;
    extra["failure_count"] = failure_count;
    extra["duration_ms"] = duration;
    cx::call_method_kw(logger, id<"info">(), {nb::str("multiagent.parallel.cost")}, {{id<"extra">(), extra}});
}

// Goes through the Python attribute `_log_cost` instead of calling log_cost directly, so an
// override in a subclass is honoured.
void log_cost_at(nb::handle self, double started, Py_ssize_t successes, Py_ssize_t failures) {
    cx::call_method(self, id<"_log_cost">(), nb::float_(started), nb::int_(successes), nb::int_(failures));
}


// One fan-out call: a slot, then the agent's invocation under its own time-out. The time-out
// is asyncio.timeout's (3.11 on): the call runs in the fan-out's own task, with one timer and
// no task of its own; before 3.11, asyncio.wait_for's.
cx::Coro fan_out_call(nb::object network, nb::object name, nb::object state, nb::object semaphore,
                      nb::object messages, nb::object invoke_agent) {
    // The wait for a slot is outside the time-out, which starts only once the slot is held. With a
    // cap of 2, four agents and 30 seconds, the second pair may start at 30 and end near 60
    // seconds after the run began.
    co_await cx::py_await(cx::call_method(semaphore, id<"acquire">()));
    // Made only after acquire has succeeded. If the wait is cancelled, no slot was taken and none
    // must be given back, or the cap would grow by one.
    cx::ReleaseOnExit slot{semaphore};  // the slot goes back however the call ends
    // Looked up inside the coroutine, so an agent removed since construction becomes a failure of
    // this one call and does not stop the others.
    nb::object agent = cx::checked(PyObject_GetItem(cx::attr(network, id<"agents">()).ptr(), name.ptr()));
    nb::dict payload;
    payload[id<"messages">()] = messages;
    nb::object roundcap = cx::attr(network, id<"per_agent_roundcap">());
    nb::object timeout = cx::attr(network, id<"timeout_s">());
    // Building the invocation is put off until it can be awaited at once, on either of the two
    // paths below. A coroutine made earlier would be left un-awaited if a step in between failed.
    auto invocation = [&] {
        return cx::call_kw(invoke_agent, {agent},
                           {{id<"payload">(), payload},
                            {id<"parent_state">(), state},
                            {id<"network">(), network},
                            {id<"roundcap">(), roundcap}});
    };
    // An invalid result means that this asyncio has no `timeout`, which selects the wait_for path.
    nb::object timeout_scope = cx::attr_opt(cx::mod<"asyncio">(), id<"timeout">());
    if (!timeout_scope.is_valid()) {
        nb::object wait_for = cx::attr(cx::mod<"asyncio">(), id<"wait_for">());
        // Nothing may fail between making the invocation and handing it to wait_for (it would
        // be dropped un-awaited).
        nb::object call = invocation();
        co_return co_await cx::py_await(cx::call(wait_for, call, timeout));
    }
    nb::object scope = cx::call(timeout_scope, timeout);
    // The special methods are taken from the type and given the scope by hand, as `async with`
    // does. The exit method is fetched before entering, so that a failure to find it cannot leave
    // a scope open.
    nb::handle scope_type = reinterpret_cast<PyObject*>(Py_TYPE(scope.ptr()));
    nb::object scope_exit = cx::attr(scope_type, id<"__aexit__">());
    co_await cx::py_await(cx::call(cx::attr(scope_type, id<"__aenter__">()), scope));
    nb::object result;
    // C++ does not allow co_await inside a catch handler, and the scope's exit has to be awaited.
    // The handler therefore only stores the error, and the exit runs after it.
    cx::BodyEnd ended;
    try {
        result = co_await cx::py_await(invocation());
    } catch (...) {
        ended.capture();
    }
    // The scope turns its own cancellation into TimeoutError; anything else passes through.
    co_await cx::py_await(cx::call(scope_exit, scope, ended.type, ended.value, ended.traceback));
    // Reached when the exit did not raise. After a time-out the exit has already thrown
    // TimeoutError, so the stored cancellation is not thrown as well; an error of the agent itself
    // is thrown again here.
    ended.rethrow();
    co_return result;
}

// Takes the keys of the dict and sorts them, so the error text does not depend on fanout order.
nb::object failed_names(nb::handle failures) {
    nb::object names = cx::checked(PySequence_List(failures.ptr()));
    if (PyList_Sort(names.ptr()) < 0) throw nb::python_error();
    return names;
}

// Brings the coordinator's answer to the text that run promises: a string stays as it is, a model
// becomes its JSON, and another value goes through str(), so 7 gives "7".
nb::object as_text(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
    const int is_model = PyObject_IsInstance(value.ptr(), cx::mod_attr<"pydantic", "BaseModel">().ptr());
    if (is_model < 0) throw nb::python_error();
    if (is_model) return cx::call_method(value, id<"model_dump_json">());
    return nb::str(value);
}

// Run calls this only when partial_ok is true, which is why the message can state that setting as
// fixed text.
void log_dropped(nb::handle failures) {
    for (auto& [name, exc] : cx::dict_items(failures))
        cx::log(cx::here::logger(), cx::WARNING, "ParallelNetwork: dropping fanout agent %r (partial_ok=True): %s: %s",
                name, cx::type_name(exc), exc);
}

// One turn: start a call for each fanout name, wait for them together, sort the outcomes into
// successes and failures, decide whether to go on, then ask the coordinator. The state made here
// is shared by these calls and the coordinator's, and is new for each run.
cx::Coro run(nb::object self, nb::object messages) {
    nb::object state = cx::call(cx::mod_attr<"corvexa.multiagent.state", "MultiAgentState">());
    // The semaphore belongs to this run, so the cap counts calls within one turn. Two runs of the
    // same network at once may together have twice max_concurrency calls in flight.
    nb::object semaphore =
        cx::call(cx::attr(cx::mod<"asyncio">(), id<"Semaphore">()), cx::attr(self, id<"max_concurrency">()));
    const double started = monotonic_now();
    // Read once, so the fan-out and the coordinator use the same callable even if the module
    // attribute is replaced during the run.
    nb::object invoke_agent = cx::here::seam<"invoke_agent">();

    // A private copy, because names are matched to outcomes by index after a long await. A change
    // to the network's list in the meantime would otherwise pair results with the wrong agents.
    nb::object fanout = cx::checked(PySequence_List(cx::attr(self, id<"fanout">()).ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(fanout.ptr());
    nb::object calls = cx::checked(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object call = cx::to_python(
            fan_out_call(self, nb::borrow(PyList_GET_ITEM(fanout.ptr(), i)), state, semaphore, messages, invoke_agent),
            "_one");
        // PyTuple_SET_ITEM takes over the reference, so the call must release its own; keeping
        // both would free the object twice.
        PyTuple_SET_ITEM(calls.ptr(), i, call.release().ptr());
    }
    nb::dict kw;
    // With this flag gather hands back a failed call's exception as its result. Without it, the
    // first failure would end the wait and the other outcomes would be lost.
    kw[id<"return_exceptions">()] = true;
    // gather returns results in argument order, not in order of completion: if the second of three
    // agents finishes first, its result is still at index 1. An empty fanout gives an empty list,
    // and the coordinator is then asked with no signals.
    nb::object gathered = cx::checked(
        PyObject_Call(cx::attr(cx::mod<"asyncio">(), id<"gather">()).ptr(), calls.ptr(), kw.ptr()));
    calls.reset();
    // If the run is cancelled during this wait, the exception leaves from here, so no cost line is
    // written for that turn.
    nb::object outcomes = co_await cx::py_await(std::move(gathered));

    nb::dict successes, failures;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle name = PyList_GET_ITEM(fanout.ptr(), i);
        nb::object outcome = cx::checked(PySequence_GetItem(outcomes.ptr(), i));
        // Tests for any exception instance, not just subclasses of Exception, so the
        // CancelledError of a single call is also counted as a failure and never reaches the
        // coordinator as a signal.
        if (PyExceptionInstance_Check(outcome.ptr())) failures[name] = outcome;
        else successes[name] = outcome;
    }
    outcomes.reset();

    if (nb::len(failures) > 0) {
        // By default one failure is enough to end the run. With three agents and one failing, the
        // error carries one failure and two successes; with partial_ok the coordinator would go on
        // with those two. The cost is logged first, since raising leaves the function.
        if (!cx::truthy(cx::attr(self, id<"partial_ok">()))) {
            log_cost_at(self, started, nb::len(successes), nb::len(failures));
            nb::object message = cx::concat({nb::str("ParallelNetwork: "), nb::str(nb::int_(nb::len(failures))),
                                             nb::str(" fanout agent(s) failed: "), nb::repr(failed_names(failures)),
                                             nb::str(".")});
            raise_instance(cx::call_kw(fanout_error_class(), {message},
                                       {{id<"failures">(), failures}, {id<"successes">(), successes}}));
        }
        log_dropped(failures);
        // Dropping failures is allowed only while a signal is left. If all three of three agents
        // fail, partial_ok does not help and the coordinator is not called.
        if (nb::len(successes) == 0) {
            log_cost_at(self, started, 0, nb::len(failures));
            nb::object message =
                nb::str("ParallelNetwork: ALL fanout agents failed; coordinator has no signals to merge.");
            raise_instance(cx::call_kw(fanout_error_class(), {message},
                                       {{id<"failures">(), failures}, {id<"successes">(), successes}}));
        }
    }

    nb::object coordinator_name = cx::attr(self, id<"coordinator">());
    nb::object coordinator = cx::checked(PyObject_GetItem(cx::attr(self, id<"agents">()).ptr(), coordinator_name.ptr()));
    nb::dict payload;
    // The successes were inserted by index, so the coordinator sees the signals in fanout order
    // whichever agent finished first.
    payload[id<"signals">()] = serialise_signals(successes);
    payload[id<"messages">()] = messages;

    nb::object answer;
    std::exception_ptr interrupted;
    nb::object cause;
    try {
        // The coordinator is called outside the semaphore and without timeout_s, so a limit on its
        // time has to come from the host. Building the call inside the try makes a failure there
        // count as a coordinator failure too.
        nb::object coordinator_call = cx::call_kw(invoke_agent, {coordinator},
                                                  {{id<"payload">(), payload},
                                                   {id<"parent_state">(), state},
                                                   {id<"network">(), self},
                                                   {id<"roundcap">(), cx::attr(self, id<"per_agent_roundcap">())}});
        answer = co_await cx::py_await(std::move(coordinator_call));
    } catch (nb::python_error& e) {
        // Ordinary errors are kept as the cause to be wrapped. CancelledError and
        // KeyboardInterrupt do not derive from Exception, so they are put aside to be thrown again
        // unchanged.
        if (e.matches(PyExc_Exception)) cause = nb::borrow(e.value());
        else interrupted = std::current_exception();
    } catch (...) {
        // Errors that did not come from Python are kept as they are and also pass through the cost
        // line before leaving.
        interrupted = std::current_exception();
    }
    // Success, failure and cancellation of the coordinator meet here, so each of them writes the
    // cost line once before the outcome is decided.
    log_cost_at(self, started, nb::len(successes), nb::len(failures));
    // Cancellation of the run (a host's time-out) stays cancellation.
    if (interrupted) std::rethrow_exception(interrupted);
    if (cause.is_valid()) {
        nb::object message = cx::concat({nb::str("ParallelNetwork coordinator "), nb::repr(coordinator_name),
                                         nb::str(" failed: "), cx::type_name(cause), nb::str(": "), nb::str(cause)});
        // The error gets the original successes with their model objects, not the plain mappings
        // that were sent to the coordinator.
        nb::object error = cx::call_kw(coordinator_error_class(), {message},
                                       {{id<"signals">(), successes}, {id<"cause">(), cause}});
        // Gives the effect of `raise ... from cause`, so the traceback shows both errors.
        // PyException_SetCause takes over a reference, hence the extra one made and released here.
        PyException_SetCause(error.ptr(), nb::borrow(cause).release().ptr());
        raise_instance(error);
    }
    co_return as_text(answer);
}

// An ordinary function that returns a coroutine, so a `messages` value that is not a list raises
// at the call and not later at the await. run_config and other keywords are accepted and have no
// effect here.
nb::object run_method(nb::handle self, nb::handle messages, nb::handle run_config, nb::kwargs extra) {
    (void)run_config;
    (void)extra;
    cx::check_list(messages, "messages");
    return cx::to_python(run(nb::borrow(self), nb::borrow(messages)), "ParallelNetwork.run");
}

// Assembles the dataclass at run time from field specs and a namespace of native methods. The
// order of the specs is the order of the constructor's parameters, so moving one changes what
// positional callers pass.
nb::object make_network_class() {
    nb::handle typing = cx::mod<"typing">();
    nb::handle dataclasses = cx::mod<"dataclasses">();
    nb::object str_t = cx::type_object(&PyUnicode_Type);
    nb::object int_t = cx::type_object(&PyLong_Type);
    nb::object any_t = cx::attr(typing, id<"Any">());
    nb::object dict_of = cx::attr(typing, id<"Dict">());
    nb::object optional = cx::attr(typing, id<"Optional">());
    nb::object field = cx::attr(dataclasses, id<"field">());

    nb::list specs;
    // The agent type is given as the text "Agent", a forward reference, so its class need not be
    // imported. Dataclasses do not check values against these types; the real checks are in
    // post_init.
    specs.append(nb::make_tuple("agents", dict_of[nb::make_tuple(str_t, nb::str("Agent"))]));
    specs.append(nb::make_tuple("fanout", cx::attr(typing, id<"List">())[str_t]));
    specs.append(nb::make_tuple("coordinator", str_t));
    specs.append(nb::make_tuple(
        "agent_metadata", dict_of[nb::make_tuple(str_t, cx::mod_attr<"corvexa.multiagent.metadata", "AgentMetadata">())]));
    // From here on the fields have defaults. The four above have none and must stay in front, as a
    // dataclass refuses a required field after an optional one.
    specs.append(nb::make_tuple("timeout_s", cx::type_object(&PyFloat_Type), nb::float_(30.0)));
    specs.append(nb::make_tuple("max_concurrency", int_t, nb::int_(10)));
    specs.append(nb::make_tuple("partial_ok", cx::type_object(&PyBool_Type), nb::bool_(false)));
    specs.append(nb::make_tuple("per_agent_roundcap", optional[int_t], nb::none()));
    nb::object callable_any = cx::attr(typing, id<"Callable">())[nb::make_tuple(nb::ellipsis(), any_t)];
    specs.append(nb::make_tuple("kinfetch", optional[callable_any], nb::none()));
    specs.append(nb::make_tuple("history_window", optional[any_t], nb::none()));
    specs.append(nb::make_tuple("last_agent_name", optional[str_t], nb::none()));
    // init=False keeps callers from passing the flag to the constructor; it starts as false and is
    // set by post_init. It is also left out of the repr.
    specs.append(nb::make_tuple("_validated", cx::type_object(&PyBool_Type),
                                cx::call_kw(field, {}, {{id<"default">(), nb::bool_(false)},
                                                        {id<"init">(), nb::bool_(false)},
                                                        {id<"repr">(), nb::bool_(false)}})));

    nb::dict ns;
    // The same wrapping as in make_error_class, so that `self` is bound when the methods are
    // called on a network.
    auto method = [](nb::object fn) { return cx::checked(PyInstanceMethod_New(fn.ptr())); };
    // Has to be in the namespace before make_dataclass runs, because the generated __init__ calls
    // __post_init__ only if the class has it at that time.
    ns["__post_init__"] = method(nb::cpp_function(&post_init, nb::name("__post_init__"), "self"_a,
                                                  nb::sig("def __post_init__(self) -> None")));
    ns["run"] = method(nb::cpp_function(
        &run_method, nb::name("run"), "self"_a, "messages"_a.none(), nb::kw_only(), "run_config"_a.none() = nb::none(),
        "kwargs"_a, nb::sig("def run(self, messages: list[Any], *, run_config: Any = None, **kwargs: Any) -> "
                            "Coroutine[Any, Any, str]"),
        "Answer one conversation turn: fan out, then let the coordinator decide."));
    // Needed on the class because log_cost_at finds it by this name for each cost line of a run.
    ns["_log_cost"] = method(nb::cpp_function(
        &log_cost, nb::name("_log_cost"), "self"_a, "started"_a.none(), "success_count"_a.none(),
        "failure_count"_a.none(),
        nb::sig("def _log_cost(self, started: float, success_count: int, failure_count: int) -> None")));

    nb::object cls = cx::call_kw(cx::attr(dataclasses, id<"make_dataclass">()), {nb::str("ParallelNetwork"), specs},
                                 {{id<"namespace">(), ns}});
    // Set by hand so that a lookup by module and qualified name, as pickle does, leads to the
    // attribute that this module publishes.
    cls.attr("__module__") = cx::here::name;
    cls.attr("__qualname__") = "ParallelNetwork";
    cls.attr("__doc__") =
        "Ensemble network: fans a conversation out to several sub-agents concurrently and hands\n"
        "their typed signals to a coordinator agent whose answer is the reply.";
    return cls;
}

}  // namespace

CX_MODULE_INIT(parallel, m) {
    m.doc() = "Parallel multi-agent network: concurrent fan-out, typed signals, one coordinator.";
    // These lookups discard their results. They make a missing dependency fail when the module is
    // imported, not in the middle of a conversation turn.
    cx::mod<"asyncio">();
    cx::mod<"time">();
    cx::mod_attr<"pydantic", "BaseModel">();
    cx::mod_attr<"corvexa.multiagent.signal", "AgentSignal">();
    cx::mod_attr<"corvexa.multiagent.metadata", "AgentMetadata">();
    cx::mod_attr<"corvexa.multiagent.state", "MultiAgentState">();
    // Published under the name that run asks for through the seam, so it must be in place before a
    // network is run.
    m.attr("invoke_agent") = cx::attr(cx::mod<"corvexa.multiagent.invoke">(), id<"invoke_agent">());
    m.attr("logger") = cx::here::logger();

    // The attribute names here must match those in the lookup helpers at the top, or raising the
    // error would itself fail with a missing attribute.
    m.attr("ParallelNetworkConfigError") = make_error_class(
        "ParallelNetworkConfigError",
        "A parallel network's configuration cannot work (unknown agents, missing schemas, limits).",
        nb::cpp_function(&config_error_init, nb::name("__init__"), "self"_a, "message"_a.none(), nb::kw_only(),
                         "missing_schema"_a.none() = nb::none(), "missing_agents"_a.none() = nb::none(),
                         nb::sig("def __init__(self, message: str, *, missing_schema: list[str] | None = None, "
                                 "missing_agents: list[str] | None = None) -> None")));
    m.attr("ParallelFanoutError") = make_error_class(
        "ParallelFanoutError", "The fan-out failed and no coordinator call is safe.",
        nb::cpp_function(&fanout_error_init, nb::name("__init__"), "self"_a, "message"_a.none(), nb::kw_only(),
                         "failures"_a.none() = nb::none(), "successes"_a.none() = nb::none(),
                         nb::sig("def __init__(self, message: str, *, failures: dict[str, BaseException] | None = "
                                 "None, successes: dict[str, Any] | None = None) -> None")));
    m.attr("CoordinatorError") = make_error_class(
        "CoordinatorError", "The coordinator agent failed; the fan-out signals are kept for diagnosis.",
        nb::cpp_function(&coordinator_error_init, nb::name("__init__"), "self"_a, "message"_a.none(), nb::kw_only(),
                         "signals"_a.none() = nb::none(), "cause"_a.none() = nb::none(),
                         nb::sig("def __init__(self, message: str, *, signals: dict[str, Any] | None = None, "
                                 "cause: BaseException | None = None) -> None")));
    m.attr("ParallelNetwork") = make_network_class();

    // None is let through the binding so that the function's own dict check answers it with its
    // TypeError.
    m.def("_serialise_signals", &serialise_signals_py, "successes"_a.none(),
          nb::sig("def _serialise_signals(successes: dict[str, Any]) -> dict[str, Any]"),
          "The coordinator's view of the fan-out results: models as plain mappings, in order.");
    cx::publish_builtins(m, {"_serialise_signals"});
}
