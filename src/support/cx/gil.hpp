// Taking the GIL back when the interpreter may be exiting.
//
//   { cx::gil::Released nogil; ... plain C++ work ... }      // in place of nb::gil_scoped_release
//   cx::gil::parked_on_exit([&] { return PyIter_Next(it); }) // a C-API call that may let the GIL go
//
// Up to Python 3.13, a thread that asks for the GIL once the interpreter is finalizing is ended
// with pthread_exit, which unwinds the thread's C++ frames: their destructors then release
// Python objects without the GIL while the interpreter is torn down (a crash), or the unwind
// meets a noexcept destructor that re-takes the GIL (std::terminate), or a catch handler that
// calls Python code (std::terminate). A check of Py_IsFinalizing() before asking would not do:
// finalization may start while the thread waits, and the finalizing thread itself may still take
// the GIL back. So the thread parks for good instead, with no frame unwound, as 3.14 parks such
// threads itself; the process exits around it.
//
// Where: corvexa._core redirects the interpreter's own call of pthread_exit (its object's GOT
// slot, see install()) to a function that parks the thread while the runtime is finalizing. That
// one place covers every call from native code into Python code (coroutines, catch handlers, raw
// C-API calls). Where the slot cannot be found (another libc or architecture, a Python linked
// another way), the end CPython chooses is caught where it starts instead: parked_on_exit()
// around the calls that take the GIL back, and the exception translators at a native function's
// boundary. That fallback does not reach Python code called elsewhere.
//
// A parked thread keeps what it held. OwnedMutex records its owner, and a thread that waits for
// it while that owner is parked gets OwnerParked (PythonFinalizationError on 3.13 and later,
// RuntimeError before) instead of waiting for ever.
#pragma once

#include <Python.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace cx::gil {

// Blocks the calling thread for good (the process's exit ends it), recorded as parked.
[[noreturn]] void park() noexcept;

// Whether the runtime is finalizing (readable without the GIL).
bool finalizing() noexcept;

// PythonFinalizationError (RuntimeError before 3.13) saying a lock's owner is parked; GIL held.
[[noreturn]] void raise_owner_parked();

// Whether the thread (a pthread_self() value, as PyThread_get_thread_ident()) is parked.
bool parked(unsigned long thread) noexcept;

// Called once by corvexa._core at its init: publishes the record of parked threads on the
// module and redirects the interpreter's thread end (false with a Python error set on failure).
bool install(PyObject* core) noexcept;
// Whether the redirect is in place (otherwise only the catch-based parking works).
bool thread_end_redirected() noexcept;
// Called by every other module at its init: uses corvexa._core's record of parked threads.
void join(const char* module) noexcept;

// Raised by OwnedMutex::lock() when the lock's owner is parked: it never lets go.
class OwnerParked : public std::exception {
public:
    const char* what() const noexcept override;
};

// A mutex that knows its owner, for locks a thread may hold while it calls Python code or takes
// the GIL back (and so may be parked holding them). Waiting never blocks for good on a parked
// owner: lock() throws OwnerParked then. Uncontended, it costs what std::mutex costs.
class OwnedMutex {
public:
    OwnedMutex() = default;
    OwnedMutex(const OwnedMutex&) = delete;
    OwnedMutex& operator=(const OwnedMutex&) = delete;
    void lock();
    bool try_lock() noexcept;
    void unlock() noexcept;

private:
    std::timed_mutex m_;
    std::atomic<unsigned long> owner_{0};
};

// f(): any call that may take the GIL back (a C-API or Python call that lets it go on the way).
// Called right at the call, with no Python object of the caller's frame in between.
template <class F>
decltype(auto) parked_on_exit(F&& f) {
#if defined(__GLIBCXX__)
    try {
        return std::forward<F>(f)();
    } catch (...) {
        // The thread's end is the one unwind here that is no C++ exception (it has no
        // exception_ptr); it is not bound to a reference either: it has no object.
        if (!std::current_exception()) park();
        throw;
    }
#else
    return std::forward<F>(f)();
#endif
}

// PyEval_RestoreThread(saved), or parks when the interpreter will not give the GIL back.
void retake(PyThreadState* saved) noexcept;
// PyGILState_Ensure(), or parks likewise.
PyGILState_STATE ensure() noexcept;

// The GIL let go for a scope (and taken back for parts of it with hold()/release() or Held).
class Released {
public:
    Released() noexcept : saved_(PyEval_SaveThread()) {}
    ~Released() {
        if (saved_) retake(saved_);
    }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
    void hold() noexcept {
        retake(saved_);
        saved_ = nullptr;
    }
    void release() noexcept { saved_ = PyEval_SaveThread(); }

private:
    PyThreadState* saved_;
};

// The GIL held for a scope inside a Released one.
class Held {
public:
    explicit Held(Released& outer) noexcept : outer_(outer) { outer_.hold(); }
    ~Held() { outer_.release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    Released& outer_;
};

}  // namespace cx::gil
