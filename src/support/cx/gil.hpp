// Taking the GIL back when the interpreter may be exiting.
//
//   { cx::gil::Released nogil; ... plain C++ work ... }      // in place of nb::gil_scoped_release
//   cx::gil::parked_on_exit([&] { return PyIter_Next(it); }) // a C-API call that may let the GIL go
//
// Up to Python 3.13, a thread that asks for the GIL once the interpreter is finalizing is ended
// with pthread_exit, which unwinds the thread's C++ frames: their destructors then release
// Python objects without the GIL while the interpreter is torn down (a crash), or the unwind
// meets a noexcept destructor that re-takes the GIL (std::terminate). A check of
// Py_IsFinalizing() before asking would not do: finalization may start while the thread waits,
// and the finalizing thread itself may still take the GIL back. So the end CPython chooses is
// caught where it starts and the thread parks for good instead, with no frame unwound, as 3.14
// parks such threads itself; the process exits around it.
#pragma once

#include <Python.h>

#include <exception>
#include <utility>

namespace cx::gil {

// Blocks the calling thread for good (the process's exit ends it).
[[noreturn]] void park() noexcept;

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
