// Small native probes that the test-suite drives to pin down the coroutine bridge and the
// function-tool builder. Whatever a test hands them, they raise or report; they never end the
// process.
#include "cx/api.hpp"
#include "cx/bridge.hpp"
#include "cx/py.hpp"
#include "cx/tool.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Appends `what` to `log` when destroyed: shows that closing a frame runs its destructors. A
// destructor must not throw (it may run while an exception unwinds the frame): a `log` that
// cannot take the entry is reported as unraisable, and a pending error is kept.
struct Guard {
    nb::object log;
    const char* what;
    ~Guard() {
        if (!log.is_valid()) return;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyObject* r = PyObject_CallMethodOneArg(log.ptr(), cx::id<"append">().ptr(), nb::str(what).ptr());
        if (!r) PyErr_WriteUnraisable(log.ptr());
        Py_XDECREF(r);
        PyErr_Restore(type, value, trace);
    }
};

cx::Coro await_value(nb::object awaitable) {
    nb::object r = co_await cx::py_await(awaitable);
    co_return r;
}

cx::Coro await_guarded(nb::object awaitable, nb::object log) {
    Guard g{log, "destroyed"};
    nb::object r = co_await cx::py_await(awaitable);
    log.attr("append")("resumed");
    co_return r;
}

cx::Coro await_catching(nb::object awaitable) {
    nb::object caught;
    try {
        nb::object r = co_await cx::py_await(awaitable);
        co_return nb::make_tuple("value", r);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        caught = nb::borrow(e.value());
    }
    // awaiting again after the handler is allowed
    co_await cx::py_await(cx::import("asyncio").attr("sleep")(0));
    co_return nb::make_tuple("caught", caught);
}

cx::Coro return_tuple() { co_return nb::make_tuple(1, 2); }

cx::Coro raise_now(std::string message) {
    cx::raise(PyExc_ValueError, "%s", message.c_str());
    co_return nb::none();
}

cx::Coro raise_stop_iteration() {
    PyErr_SetNone(PyExc_StopIteration);
    throw nb::python_error();
    co_return nb::none();
}

// Doubles with Python's integers: no value a test passes can overflow.
cx::Coro native_inner(nb::object x) {
    co_await cx::py_await(cx::import("asyncio").attr("sleep")(0));
    co_return cx::checked(PyNumber_Add(x.ptr(), x.ptr()));
}

cx::Coro native_chain(nb::object x) {
    nb::object a = co_await native_inner(x);
    nb::object b = co_await native_inner(a);
    co_return b;
}

cx::Coro cpp_exception() {
    co_await cx::py_await(cx::import("asyncio").attr("sleep")(0));
    throw std::runtime_error("boom from C++");
    co_return nb::none();
}

cx::AsyncGen count(int n, nb::object log) {
    Guard g{log, "gen destroyed"};
    for (int i = 0; i < n; ++i) {
        co_await cx::py_await(cx::import("asyncio").attr("sleep")(0));
        co_yield i;
    }
    log.attr("append")("gen finished");
}

cx::AsyncGen fail_after(int n) {
    for (int i = 0; i < n; ++i) co_yield i;
    cx::raise(PyExc_KeyError, "after %d", n);
}

cx::AsyncGen relay(nb::object aiterable) {
    nb::object it = cx::aiter(aiterable);
    while (true) {
        nb::object item = co_await cx::py_anext(it);
        if (!item.is_valid()) break;
        co_yield item;
    }
}

// Awaits a copy of itself `depth` levels down: a chain of native awaits.
cx::Coro nest(int depth) {
    if (depth < 0) cx::raise(PyExc_ValueError, "depth must not be negative");
    if (depth == 0) co_return 0;
    nb::object below = co_await nest(depth - 1);
    co_return nb::cast<int>(below) + 1;
}

// Keeps `keep` as a parameter while it waits: the collector must see it.
cx::Coro hold(nb::object keep, nb::object awaitable) {
    co_await cx::py_await(awaitable);
    co_return keep;
}

// Yields what was sent in with asend(), starting from `first`.
cx::AsyncGen echo(nb::object first) {
    nb::object v = first;
    while (!v.is_none()) v = co_yield v;
}

// Converts its argument to C++ text inside a frame.
cx::Coro as_text(nb::object value) {
    std::string s = nb::cast<std::string>(value);
    co_return s;
}

}  // namespace

NB_MODULE(bridge, m) {
    m.def("nest", [](int d) { return cx::to_python(nest(d), "nest"); });
    m.def("hold", [](nb::object k, nb::object a) { return cx::to_python(hold(k, a), "hold"); });
    m.def("echo", [](nb::object first) { return cx::to_python(echo(first), "echo"); });
    m.def("as_text", [](nb::object v) { return cx::to_python(as_text(v), "as_text"); });
    m.def("as_text_now", [](nb::object v) { return nb::cast<std::string>(v); });
    m.doc() = "Native probes of the coroutine bridge (tests only).";
    m.def("await_value", [](nb::object a) { return cx::to_python(await_value(a), "await_value"); });
    m.def("await_guarded", [](nb::object a, nb::object log) { return cx::to_python(await_guarded(a, log), "await_guarded"); });
    m.def("await_catching", [](nb::object a) { return cx::to_python(await_catching(a), "await_catching"); });
    m.def("return_tuple", [] { return cx::to_python(return_tuple(), "return_tuple"); });
    m.def("raise_now", [](std::string s) { return cx::to_python(raise_now(s), "raise_now"); });
    m.def("raise_stop_iteration", [] { return cx::to_python(raise_stop_iteration(), "raise_stop_iteration"); });
    m.def("native_chain", [](nb::int_ x) { return cx::to_python(native_chain(x), "native_chain"); });
    m.def("cpp_exception", [] { return cx::to_python(cpp_exception(), "cpp_exception"); });
    m.def("count", [](int n, nb::object log) { return cx::to_python(count(n, log), "count"); });
    m.def("fail_after", [](int n) { return cx::to_python(fail_after(n), "fail_after"); });
    m.def("relay", [](nb::object a) { return cx::to_python(relay(a), "relay"); });
    m.def("make_echo_tool", [](nb::object fail_with) {
        nb::dict schema = nb::borrow<nb::dict>(cx::json_loads(
            R"({"type":"object","properties":{"text":{"title":"Text","type":"string"}},)"
            R"("required":["text"],"title":"echo_args","additionalProperties":false})"));
        return cx::make_function_tool("echo", "Repeats the text.", schema,
                                      [fail_with](nb::object, nb::dict args) -> cx::Coro {
                                          if (!fail_with.is_none()) cx::raise_object(fail_with);
                                          co_return "eco: " + nb::cast<std::string>(args["text"]);
                                      });
    }, "fail_with"_a.none());
    m.def("json_compact", [](nb::object o) { return cx::json_compact(o); });
    m.def("check_str", [](nb::object v) { cx::check_str(v, "text"); }, "value"_a.none());
}
