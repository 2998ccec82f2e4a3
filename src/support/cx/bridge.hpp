// Native coroutines and async generators that asyncio accepts as its own.
//
//   cx::Coro fetch(nb::object client) {          // parameters by value: the frame outlives the call
//       nb::object r = co_await cx::py_await(cx::call_method(client, cx::id<"get">()));
//       co_return r;
//   }
//   m.def("fetch", [](nb::object c) { return cx::to_python(fetch(c), "fetch"); });
//
// Inside a frame: co_await cx::py_await(x) delegates to any Python awaitable like
// `yield from`; co_yield (AsyncGen only) produces an item and evaluates to the value sent in
// with asend() (None for __anext__); co_return the result.
// Exceptions cross as nb::python_error with identity and traceback kept; a C++ exception
// becomes a Python one (std::bad_cast -> TypeError, std::bad_alloc -> MemoryError, others
// RuntimeError).
// Never co_await inside a catch block; never hold a lock or GIL release across a co_await.
//
// What the garbage collector sees of a frame: the Python objects passed as by-value
// parameters of type nb::object (or a subclass: nb::dict, nb::str, ...), up to
// kMaxTracedParams of them, and what the frame exchanges with its driver (FrameState). C++
// locals, members of other parameter types and captures are invisible to it: a cycle through
// them is never collected. So keep long-lived Python state in parameters (or FrameState),
// and locals short-lived. Reference parameters are forbidden (the frame outlives the call);
// const nb::object parameters are not traced.
#pragma once

#include <nanobind/nanobind.h>

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

namespace cx {
namespace nb = nanobind;

// What a suspended frame and its Python driver exchange. The layout is shared by every
// module of the package: the Python types in corvexa._core drive frames created anywhere.
inline constexpr int kMaxTracedParams = 10;

struct FrameState {
    nb::object delegate;        // iterator of the awaitable the frame waits on
    nb::object outgoing;        // what the delegate yielded, passed up to the event loop
    nb::object item;            // value of the last co_yield (async generators)
    nb::object incoming;        // value the suspended frame resumes with
    nb::object incoming_error;  // exception instance the suspended frame resumes with
    nb::object result;          // value of co_return
    std::exception_ptr error;   // exception that ended the frame
    bool has_item = false;
    // The frame's own copies of its nb::object parameters, for tp_traverse.
    nb::object* params[kMaxTracedParams] = {};
    int nparams = 0;
};

// Resumption point shared by py_await and co_yield: the frame continues with the value
// sent in, or raises the exception thrown in.
[[noreturn]] void raise_object(nb::handle exc);
nb::object take_incoming(FrameState& st);

// Obtains the iterator behind `await obj` (coroutines, types.coroutine generators,
// objects with __await__, native coroutines); raises TypeError otherwise.
nb::object await_iterator(nb::handle obj);

class PyAwaiter {
public:
    explicit PyAwaiter(nb::object target) : target_(std::move(target)) {}
    bool await_ready();
    nb::object await_resume();

    template <class P>
    void await_suspend(std::coroutine_handle<P> h) noexcept {
        state_ = &static_cast<FrameState&>(h.promise());
        park();
    }

protected:
    // True, with the error dropped, when the await ended with an exception of `type`.
    bool ended_with(PyObject* type);

private:
    void park() noexcept;
    nb::object target_;
    nb::object iter_;
    nb::object value_;
    nb::object error_;
    FrameState* state_ = nullptr;
    bool suspended_ = false;
};

inline PyAwaiter py_await(nb::object awaitable) { return PyAwaiter(std::move(awaitable)); }

// How an awaited body ended, in the form an async context manager's __aexit__ takes:
//   cx::BodyEnd ended;
//   try { r = co_await cx::py_await(body); } catch (...) { ended.capture(); }
//   co_await cx::py_await(cx::call(aexit, cm, ended.type, ended.value, ended.traceback));
//   ended.rethrow();
struct BodyEnd {
    std::exception_ptr failure;
    nb::object type = nb::none(), value = nb::none(), traceback = nb::none();
    // Inside a catch block: the exception being handled (a Python one gives type, value and
    // traceback; any other leaves them None).
    void capture();
    void rethrow() const {
        if (failure) std::rethrow_exception(failure);
    }
};

// `async for` from C++:
//   nb::object it = cx::aiter(events);
//   while (true) { nb::object item = co_await cx::py_anext(it); if (!item.is_valid()) break; ... }
// The awaited value is an empty object (not None) once the iterator is exhausted.
nb::object aiter(nb::handle aiterable);

class AnextAwaiter : public PyAwaiter {
public:
    using PyAwaiter::PyAwaiter;
    nb::object await_resume();
};

AnextAwaiter py_anext(nb::handle async_iterator);

struct YieldPoint {
    FrameState* state;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    nb::object await_resume() const { return take_incoming(*state); }
};

template <bool Gen>
struct BasicTask;

namespace detail {
template <class T>
inline constexpr bool traced_param = std::is_base_of_v<nb::object, T> && !std::is_const_v<T>;
}

template <bool Gen>
struct PromiseCommon : FrameState {
    PromiseCommon() noexcept = default;
    // C++ hands the promise the frame's copies of the coroutine's parameters: remember the
    // Python ones so the collector can see them.
    template <class... Args>
    explicit PromiseCommon(Args&... args) noexcept {
        static_assert((0 + ... + int(detail::traced_param<Args>)) <= kMaxTracedParams,
                      "too many nb::object parameters for the collector's view of a frame");
        (note_param(args), ...);
    }
    template <class T>
    void note_param(T& a) noexcept {
        if constexpr (detail::traced_param<T>) params[nparams++] = static_cast<nb::object*>(&a);
    }

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

struct CoroPromise : PromiseCommon<false> {
    using PromiseCommon<false>::PromiseCommon;
    BasicTask<false> get_return_object() noexcept;
    template <class T>
    void return_value(T&& v) {
        result = nb::cast(std::forward<T>(v));
    }
};

struct GenPromise : PromiseCommon<true> {
    using PromiseCommon<true>::PromiseCommon;
    BasicTask<true> get_return_object() noexcept;
    void return_void() noexcept {}
    template <class T>
    YieldPoint yield_value(T&& v) {
        item = nb::cast(std::forward<T>(v));
        has_item = true;
        return YieldPoint{this};
    }
};

// Owner of a not-yet-exposed frame; to_python() hands the frame to a Python object.
template <bool Gen>
struct BasicTask {
    using promise_type = std::conditional_t<Gen, GenPromise, CoroPromise>;
    std::coroutine_handle<promise_type> handle;

    explicit BasicTask(std::coroutine_handle<promise_type> h) noexcept : handle(h) {}
    BasicTask(BasicTask&& o) noexcept : handle(std::exchange(o.handle, {})) {}
    BasicTask& operator=(BasicTask&&) = delete;
    ~BasicTask() {
        if (handle) handle.destroy();
    }

    // Awaiting one native coroutine from another goes through the same delegation.
    PyAwaiter operator co_await() && requires(!Gen);
};

using Coro = BasicTask<false>;
using AsyncGen = BasicTask<true>;

inline Coro CoroPromise::get_return_object() noexcept {
    return Coro(std::coroutine_handle<CoroPromise>::from_promise(*this));
}
inline AsyncGen GenPromise::get_return_object() noexcept {
    return AsyncGen(std::coroutine_handle<GenPromise>::from_promise(*this));
}

// Python objects owning the frame: a coroutine (send/throw/close/__await__) or an async
// generator (__aiter__/__anext__/asend/athrow/aclose). `name` (a string literal: it is kept,
// not copied) shows in repr, __name__ and warnings.
nb::object to_python(Coro&& c, const char* name = "native_coroutine");
nb::object to_python(AsyncGen&& g, const char* name = "native_async_generator");

template <bool Gen>
PyAwaiter BasicTask<Gen>::operator co_await() && requires(!Gen) {
    return PyAwaiter(to_python(std::move(*this)));
}

// Waits until `future` (a Future or Task of the running loop) is done without taking its
// outcome: its own cancellation or error stays in it, for the caller to read. A cut of the
// caller meanwhile does not end the wait; the first one goes up once `future` is done, so what
// the caller stopped has ended before the cut reaches the caller's own caller.
Coro wait_done(nb::object future);

// Registers the runtime types on corvexa._core (called once, from that module only).
void register_runtime(nb::module_& m);

}  // namespace cx
