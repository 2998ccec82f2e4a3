// The one layer that handles raw PyObject* for the coroutine bridge: the Python types
// that drive native frames (coroutine, async generator, and the awaitable of one
// async-generator step), and the delegation protocol of PyAwaiter.
#include "cx/gil.hpp"
#include "cx/bridge.hpp"

#include "cx/api.hpp"
#include "cx/py.hpp"

#include <Python.h>
#include <structmember.h>

#include <exception>
#include <new>
#include <typeinfo>

namespace cx {
namespace {

struct Runtime {
    PyTypeObject* coro = nullptr;
    PyTypeObject* agen = nullptr;
    PyTypeObject* step = nullptr;
};
Runtime g_runtime;  // raw pointers to immortal heap types owned by corvexa._core

// Takes the pending error off the thread and returns it as one exception instance. PyErr_Fetch
// hands the traceback over separately, so it is attached to the instance here or it would be lost
// when the exception is restored later.
nb::object fetch_exception() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return nb::steal(v);
}

// Makes exc the pending error again, without taking the caller's reference. PyErr_Restore steals
// all three of its arguments, so the type and the instance are incremented first.
void restore_exception(PyObject* exc) {
    PyObject* tb = PyException_GetTraceback(exc);  // new reference or null
    Py_INCREF(Py_TYPE(exc));
    Py_INCREF(exc);
    PyErr_Restore(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, tb);
}

// A lock whose owner the interpreter's exit parked: what 3.14 raises when a thread joins a hung one.
void set_owner_parked_error(const cx::gil::OwnerParked&) {
    try {
        cx::gil::raise_owner_parked();
    } catch (nb::python_error& pe) {
        pe.restore();
    }
}

// Turns a C++ exception that ended a frame into the pending Python error. The specific handlers
// must stay ahead of std::exception, from which several of them derive; otherwise a Python error
// would be flattened into a RuntimeError.
void set_error_from(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (nb::python_error& pe) {
        pe.restore();
    } catch (nb::builtin_exception& be) {
        PyObject* type = PyExc_RuntimeError;
        switch (be.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, be.what());
    } catch (cx::gil::OwnerParked& x) {
        set_owner_parked_error(x);
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::bad_cast& x) {
        // A value of the wrong type met a C++ conversion: a TypeError for the caller.
        PyErr_Format(PyExc_TypeError, "a value could not be converted in a native coroutine (%s)", x.what());
    } catch (std::exception& x) {
        PyErr_SetString(PyExc_RuntimeError, x.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in a native coroutine");
    }
}

// A StopIteration (or StopAsyncIteration from a generator body) must not leak out of a
// frame as if it were the protocol's own signal.
void guard_stop_signals(bool generator) {
    bool stop = PyErr_ExceptionMatches(PyExc_StopIteration) ||
                (generator && PyErr_ExceptionMatches(PyExc_StopAsyncIteration));
    // Other errors pass through unchanged. The rest replaces the stop signal by a RuntimeError
    // that keeps the original as its cause, as Python does for its own coroutines and generators.
    if (!stop) return;
    const bool was_async = PyErr_ExceptionMatches(PyExc_StopAsyncIteration);
    nb::object cause = fetch_exception();
    const char* msg = !generator ? "coroutine raised StopIteration"
                      : was_async ? "async generator raised StopAsyncIteration"
                                  : "async generator raised StopIteration";
    PyObject* err = PyObject_CallFunction(PyExc_RuntimeError, "s", msg);
    if (!err) return;
    // PyException_SetCause and PyException_SetContext each steal a reference, so each gets one of
    // its own.
    PyException_SetCause(err, cause.inc_ref().ptr());
    PyException_SetContext(err, cause.inc_ref().ptr());
    restore_exception(err);
    Py_DECREF(err);
}

void set_stop_iteration(PyObject* value) {  // steals value
    // The instance is built explicitly because PyErr_SetObject would spread a tuple over the
    // constructor's arguments: a coroutine returning (1, 2) must give StopIteration with value (1,
    // 2), not 1.
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (!exc) return;
    PyErr_SetObject(PyExc_StopIteration, exc);
    Py_DECREF(exc);
}

// The delegate's `close` or `throw`, or null when it has none; a failing lookup counts as none,
// as it always has here.
PyObject* delegate_method(PyObject* delegate, nb::handle name) {
    PyObject* method;
    if (lookup_attr(delegate, name, &method) < 0) PyErr_Clear();
    return method;
}

// Owner of one frame, embedded in the Python objects.
struct FrameBox {
    // Null once the frame has been destroyed; the finalisers take that as nothing left to do.
    std::coroutine_handle<> handle;
    // Points at the promise inside the frame, so it must be reset whenever the frame is destroyed.
    FrameState* state = nullptr;
    // Before the start there is no suspension point to deliver a value or exception to. The flag
    // also decides whether the "never awaited" warning is due.
    bool started = false;
    bool finished = false;
    // True while a step or a close is on the C stack. Re-entrant calls test it, since resuming or
    // destroying a frame that is executing is undefined behaviour.
    bool running = false;
    bool generator = false;

    // Closes what the frame waits on, then destroys the frame (its destructors are the
    // clean-up). Returns false with a Python error set when the delegate's close failed.
    bool close() {
        bool ok = true;
        // The delegate's close may call back into this object: it is running meanwhile.
        const bool was_running = std::exchange(running, true);
        if (state && state->delegate.is_valid()) {
            // Moved out of the state before its close is called, so code reached from there no
            // longer finds a delegate to close a second time.
            nb::object d = std::move(state->delegate);
            PyObject* closer = delegate_method(d.ptr(), id<"close">());
            if (closer) {
                PyObject* r = PyObject_CallNoArgs(closer);
                Py_DECREF(closer);
                if (r) Py_DECREF(r);
                else ok = false;
            }
        }
        if (handle) {
            // The box forgets the frame before destroying it: the frame's destructors may run
            // Python code that comes back to this object, which must then find no handle.
            auto h = std::exchange(handle, {});
            state = nullptr;
            // Destructors may call Python, which must not happen with an error pending, so the
            // delegate's error is set aside and put back afterwards.
            if (!ok) {
                nb::object pending = fetch_exception();
                h.destroy();
                restore_exception(pending.ptr());
            } else {
                h.destroy();
            }
        }
        // Restores the earlier value instead of clearing it, because advance_step calls close from
        // within a step that is still marked running.
        running = was_running;
        finished = true;
        return ok;
    }

    // Shows the collector the references a suspended frame holds in its promise and its registered
    // parameters. Without this, a cycle through a waiting coroutine would never be found. A
    // destroyed frame has no state and holds nothing.
    int traverse(visitproc visit, void* arg) {
        if (!state) return 0;
        Py_VISIT(state->delegate.ptr());
        Py_VISIT(state->outgoing.ptr());
        Py_VISIT(state->item.ptr());
        Py_VISIT(state->incoming.ptr());
        Py_VISIT(state->incoming_error.ptr());
        Py_VISIT(state->result.ptr());
        for (int i = 0; i < state->nparams; ++i) Py_VISIT(state->params[i]->ptr());
        return 0;
    }
};

// Yield passes an awaited object outward, Item is a value produced by a generator body, Return is
// the end of the body, and Error means that a Python error is set.
enum class Outcome { Yield, Item, Return, Error };

// One step of a frame: forward to the delegate or resume the frame. `value` and `exc`
// are borrowed; *out receives a new reference for Yield, Item and Return. The caller has
// marked the frame running.
Outcome advance_step(FrameBox& b, PyObject* value, PyObject* exc, PyObject** out) {
    // While the frame waits on something, the value or exception goes to that delegate first. The
    // frame itself resumes only once the delegate has finished, with its result or error placed in
    // incoming or incoming_error.
    if (b.state && b.state->delegate.is_valid()) {
        FrameState& st = *b.state;
        // The delegate is held locally during the call and put back only if it yields again, so a
        // finished one is dropped before the frame resumes.
        nb::object d = std::move(st.delegate);
        PyObject* r = nullptr;
        if (exc) {
            PyObject* thrower = delegate_method(d.ptr(), id<"throw">());
            if (!thrower) {
                // Like `yield from`: a delegate that cannot take the exception is closed first,
                // and an error of its close replaces the thrown exception.
                st.incoming_error = nb::borrow(exc);
                PyObject* closer = delegate_method(d.ptr(), id<"close">());
                if (closer) {
                    PyObject* closed = PyObject_CallNoArgs(closer);
                    Py_DECREF(closer);
                    if (closed) Py_DECREF(closed);
                    else st.incoming_error = fetch_exception();
                }
            } else {
                r = PyObject_CallOneArg(thrower, exc);
                Py_DECREF(thrower);
                if (r) {
                    st.delegate = std::move(d);
                    *out = r;
                    return Outcome::Yield;
                }
                // StopIteration from the delegate means it handled the exception and completed;
                // its value becomes the result of the await.
                if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    nb::object stop = fetch_exception();
                    st.incoming = attr(stop, id<"value">());
                } else {
                    st.incoming_error = fetch_exception();
                }
            }
        } else {
            // PyIter_Send separates a yielded object, a return value and an error by its result
            // code, so no StopIteration has to be unpacked here.
            PySendResult sr = PyIter_Send(d.ptr(), value ? value : Py_None, &r);
            if (sr == PYGEN_NEXT) {
                st.delegate = std::move(d);
                *out = r;
                return Outcome::Yield;
            }
            if (sr == PYGEN_RETURN) st.incoming = nb::steal(r);
            else st.incoming_error = fetch_exception();
        }
    } else if (!b.started) {
        // An exception thrown in before the start finds no handler in the body. The frame is
        // destroyed without running, and the caller gets the same exception back.
        if (exc) {
            b.close();
            restore_exception(exc);
            return Outcome::Error;
        }
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            b.generator ? "can't send non-None value to a just-started async generator"
                                        : "can't send non-None value to a just-started coroutine");
            return Outcome::Error;
        }
        b.started = true;
    } else if (exc) {
        // Kept in the state until the resumed frame calls take_incoming, which raises it at the
        // suspension point.
        b.state->incoming_error = nb::borrow(exc);
    } else {
        b.state->incoming = nb::borrow(value ? value : Py_None);
    }

    // Runs the body to its next suspension or its end. The callers reject finished boxes, so the
    // handle is not null here.
    b.handle.resume();

    FrameState& st = *b.state;
    if (b.handle.done()) {
        // The error and the result live in the promise and must be taken out before the frame is
        // destroyed.
        std::exception_ptr err = st.error;
        nb::object result = std::move(st.result);
        auto h = std::exchange(b.handle, {});
        // The box is already marked finished when destroy runs, so Python code called by the
        // destructors cannot resume this frame.
        b.state = nullptr;
        b.finished = true;
        h.destroy();
        if (err) {
            set_error_from(err);
            guard_stop_signals(b.generator);
            return Outcome::Error;
        }
        *out = result.is_valid() ? result.release().ptr() : Py_NewRef(Py_None);
        return Outcome::Return;
    }
    // A produced item and a pending await both suspend the frame; has_item tells them apart and is
    // reset for the next step.
    if (st.has_item) {
        st.has_item = false;
        *out = st.item.release().ptr();
        return Outcome::Item;
    }
    *out = st.outgoing.is_valid() ? st.outgoing.release().ptr() : Py_NewRef(Py_None);
    return Outcome::Yield;
}

// The whole step counts as running, delegate included: a delegate that sends into, throws
// into or closes the frame awaiting it gets "already executing" instead of finishing the frame
// under its own feet. Each step is one level of Python's recursion limit, so a chain of
// native awaits deeper than that raises RecursionError instead of overflowing the C stack.
Outcome advance(FrameBox& b, PyObject* value, PyObject* exc, PyObject** out) {
    *out = nullptr;
    // A refusal comes before the frame is touched: it remains suspended where it was, and the
    // value or exception is not delivered.
    if (Py_EnterRecursiveCall(" while driving a native coroutine")) return Outcome::Error;
    b.running = true;
    Outcome oc = advance_step(b, value, exc, out);
    b.running = false;
    Py_LeaveRecursiveCall();
    return oc;
}

// Normalises throw(typ[, val[, tb]]) into one exception instance (new reference).
PyObject* make_thrown(PyObject* typ, PyObject* val, PyObject* tb) {
    // An explicit None counts as an omitted argument, as it does in Python's own throw().
    if (val == Py_None) val = nullptr;
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        // An instance passed as the value is used as it is, a tuple is spread over the constructor
        // and anything else is its single argument. So throw(KeyError, ("a", "b")) builds
        // KeyError("a", "b"), and throw(KeyError, "a") builds KeyError("a").
        if (val && PyExceptionInstance_Check(val)) exc = Py_NewRef(val);
        else if (val && PyTuple_Check(val)) exc = PyObject_Call(typ, val, nullptr);
        else if (val) exc = PyObject_CallOneArg(typ, val);
        else exc = PyObject_CallNoArgs(typ);
        if (!exc) return nullptr;
        // Calling an exception class can return some other object when the class overrides
        // __new__, so the result is checked as well.
        if (!PyExceptionInstance_Check(exc)) {
            Py_DECREF(exc);
            PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
            return nullptr;
        }
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb) PyException_SetTraceback(exc, tb);
    return exc;
}

// The outputs are borrowed from args, with null for what was omitted; make_thrown turns them into
// one owned exception.
bool parse_throw(PyObject* const* args, Py_ssize_t n, PyObject** typ, PyObject** val, PyObject** tb) {
    if (n < 1 || n > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", n);
        return false;
    }
    *typ = args[0];
    *val = n > 1 ? args[1] : nullptr;
    *tb = n > 2 ? args[2] : nullptr;
    return true;
}

// ---------------------------------------------------------------- coroutine

struct CoroObject {
    // The fields up to name must match GenObject, because get_name and obj_repr read both types
    // through this layout.
    PyObject_HEAD
    FrameBox box;
    const char* name;  // static storage
    PyObject* weakreflist;
};

// A coroutine can be driven only while it is idle and unfinished. The two failures raise different
// types, ValueError when executing and RuntimeError when already used up.
bool coro_check_usable(CoroObject* self) {
    if (self->box.running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    if (self->box.finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    }
    return true;
}

// The type's am_send slot, which all plain sends go through. It hands a return value back by
// result code, so one native coroutine awaiting another through PyIter_Send creates no
// StopIteration.
PySendResult coro_am_send(PyObject* o, PyObject* arg, PyObject** result) {
    auto* self = reinterpret_cast<CoroObject*>(o);
    *result = nullptr;
    if (!coro_check_usable(self)) return PYGEN_ERROR;
    PyObject* out;
    switch (advance(self->box, arg, nullptr, &out)) {
        case Outcome::Yield: *result = out; return PYGEN_NEXT;
        case Outcome::Return: *result = out; return PYGEN_RETURN;
        // Only generator bodies may produce items, so an item coming from a coroutine is discarded
        // and reported.
        case Outcome::Item:
            Py_DECREF(out);
            PyErr_SetString(PyExc_RuntimeError, "a coroutine cannot yield items");
            return PYGEN_ERROR;
        default: return PYGEN_ERROR;
    }
}

// The Python-level send(), where the return value must travel as a StopIteration instead of a
// result code.
PyObject* coro_send(PyObject* o, PyObject* arg) {
    PyObject* result;
    switch (coro_am_send(o, arg, &result)) {
        case PYGEN_NEXT: return result;
        case PYGEN_RETURN: set_stop_iteration(result); return nullptr;
        default: return nullptr;
    }
}

PyObject* coro_iternext(PyObject* o) { return coro_send(o, Py_None); }

// The exception is built before the state is checked, so bad arguments raise their own error even
// on a finished coroutine.
PyObject* coro_throw(PyObject* o, PyObject* const* args, Py_ssize_t n) {
    auto* self = reinterpret_cast<CoroObject*>(o);
    PyObject *typ, *val, *tb;
    if (!parse_throw(args, n, &typ, &val, &tb)) return nullptr;
    PyObject* exc = make_thrown(typ, val, tb);
    if (!exc) return nullptr;
    if (self->box.running) {
        Py_DECREF(exc);
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    // A finished coroutine has no frame to throw into; the exception goes straight back to the
    // caller.
    if (self->box.finished) {
        restore_exception(exc);
        Py_DECREF(exc);
        return nullptr;
    }
    PyObject* out;
    Outcome oc = advance(self->box, nullptr, exc, &out);
    // advance only borrows the exception, so this reference has to last until the step is over.
    Py_DECREF(exc);
    switch (oc) {
        case Outcome::Yield: return out;
        case Outcome::Return: set_stop_iteration(out); return nullptr;
        case Outcome::Item: Py_DECREF(out); [[fallthrough]];
        default: return nullptr;
    }
}

// Destroys the frame, so its destructors do the clean-up. On a finished coroutine there is neither
// delegate nor frame left, and the call just returns None.
PyObject* coro_close(PyObject* o, PyObject*) {
    auto* self = reinterpret_cast<CoroObject*>(o);
    if (self->box.running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (!self->box.close()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* self_iter(PyObject* o) { return Py_NewRef(o); }

int coro_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<CoroObject*>(o);
    // Each instance of a heap type owns a reference to its type, which the collector has to see.
    Py_VISIT(Py_TYPE(o));
    return self->box.traverse(visit, arg);
}

// Breaks a reference cycle by destroying the whole frame. A running frame is left alone because
// its code is still on the stack; an error cannot leave tp_clear, so it is reported as unraisable.
int coro_clear(PyObject* o) {
    auto* self = reinterpret_cast<CoroObject*>(o);
    if (!self->box.running && !self->box.close()) PyErr_WriteUnraisable(o);
    return 0;
}

// Finalisation runs on a live object (tp_finalize, as CPython's generators do): the warning
// filters and the unraisable hook may see it, keep it, or raise, without touching freed memory.
void coro_finalize(PyObject* o) {
    auto* self = reinterpret_cast<CoroObject*>(o);
    FrameBox& box = self->box;
    if (!box.handle || box.running) return;
    PyObject *t, *v, *tb;
    // Finalisation can happen while another error is propagating, so that error is saved here and
    // restored at the end.
    PyErr_Fetch(&t, &v, &tb);
    // The warning call fails when the filters turn warnings into exceptions; that exception is
    // reported, and the frame is still closed.
    if (!box.started &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited", self->name) < 0)
        PyErr_WriteUnraisable(o);
    if (!box.close()) PyErr_WriteUnraisable(o);
    PyErr_Restore(t, v, tb);
}

template <class Obj>
void frame_dealloc(PyObject* o) {
    auto* self = reinterpret_cast<Obj*>(o);
    PyTypeObject* tp = Py_TYPE(o);
    // The collector must not see the object while its weak references are cleared. It is tracked
    // again for the finaliser, which runs Python code and may keep the object alive, and untracked
    // for good before the memory goes.
    PyObject_GC_UnTrack(o);
    if (self->weakreflist) PyObject_ClearWeakRefs(o);
    PyObject_GC_Track(o);
    if (PyObject_CallFinalizerFromDealloc(o) < 0) return;  // kept alive by the finaliser
    PyObject_GC_UnTrack(o);
    if (self->box.handle) {  // finaliser skipped (running): destroy the frame all the same
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        if (!self->box.close()) PyErr_WriteUnraisable(nullptr);
        PyErr_Restore(t, v, tb);
    }
    // Only GenObject has this field; for coroutines the branch is compiled out.
    if constexpr (requires { self->finalizer; }) Py_CLEAR(self->finalizer);
    // The box was built by placement new in wrap, so its destructor has to be called by hand
    // before the memory is released. The type's reference goes last, because tp is still needed
    // for tp_free.
    self->~Obj();
    tp->tp_free(o);
    Py_DECREF(tp);
}

PyObject* obj_repr(PyObject* o) {
    // Shared by both object types; the static_assert on the name offsets keeps this read valid for
    // GenObject.
    const char* name = *reinterpret_cast<const char**>(reinterpret_cast<char*>(o) + offsetof(CoroObject, name));
    return PyUnicode_FromFormat("<%s %s at %p>", Py_TYPE(o)->tp_name, name, o);
}

PyObject* get_name(PyObject* o, void*) {
    return PyUnicode_FromString(reinterpret_cast<CoroObject*>(o)->name);
}

PyObject* coro_get_running(PyObject* o, void*) {
    return PyBool_FromLong(reinterpret_cast<CoroObject*>(o)->box.running);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// PyType_FromSpec reads this special member to learn where the weak reference list is stored,
// which is what makes the objects weakly referenceable.
PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot coro_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(frame_dealloc<CoroObject>)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_members, coro_members},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(obj_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(self_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_am_await, reinterpret_cast<void*>(self_iter)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {0, nullptr}};

// Created only by native code: Python cannot instantiate the runtime types.
constexpr unsigned kRuntimeTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyType_Spec coro_spec = {"corvexa._core.NativeCoroutine", sizeof(CoroObject), 0, kRuntimeTypeFlags, coro_slots};

// ---------------------------------------------------------------- async generator

struct GenObject {
    PyObject_HEAD
    FrameBox box;
    const char* name;  // static storage
    PyObject* weakreflist;
    PyObject* active_step;  // borrowed: the step awaitable in flight, if any
    PyObject* finalizer;    // sys.set_asyncgen_hooks finalizer seen at the first step
    // Set on the first attempt, before the hooks are called, so a hook that fails or re-enters is
    // not called again.
    bool hooks_done;
};

enum class StepMode { Send, Throw, Close };
// Init lasts until the first send or throw, Running covers the time up to the step's result,
// including pauses while the body awaits, and Done refuses further use.
enum class StepState { Init, Running, Done };

// The awaitable returned by __anext__, asend, athrow and aclose. It owns its generator, while the
// generator only borrows the step in active_step, so the two form no cycle.
struct StepObject {
    PyObject_HEAD
    GenObject* gen;  // strong
    PyObject* arg;   // value to send or exception to throw first
    StepMode mode;
    StepState state;
};

void step_finish(StepObject* s) {
    s->state = StepState::Done;
    // The slot is cleared only if it still names this step; another step may be the one in flight.
    if (s->gen->active_step == reinterpret_cast<PyObject*>(s)) s->gen->active_step = nullptr;
}

// Drives the generator's frame on behalf of one step. A step spans many sends: each object the
// body awaits is passed outward, until an item, the end or an error completes the step.
PySendResult step_am_send_impl(StepObject* s, PyObject* value, PyObject* exc, PyObject** result) {
    *result = nullptr;
    GenObject* gen = s->gen;
    FrameBox& box = gen->box;
    if (s->state == StepState::Done) {
        PyErr_SetString(PyExc_RuntimeError,
                        "cannot reuse already awaited __anext__()/asend()/athrow()/aclose()");
        return PYGEN_ERROR;
    }
    if (s->state == StepState::Init) {
        // Only one step may be in flight for a generator, even while its body is merely waiting. A
        // second one is refused and stays in Init.
        if (gen->active_step && gen->active_step != reinterpret_cast<PyObject*>(s)) {
            PyErr_SetString(PyExc_RuntimeError,
                            s->mode == StepMode::Close ? "aclose(): asynchronous generator is already running"
                                                       : "anext(): asynchronous generator is already running");
            return PYGEN_ERROR;
        }
        // Closing needs no round trip through the event loop: the frame is destroyed at once and
        // the await yields None. The step is marked Done first, so it cannot be reused even if the
        // close fails.
        if (s->mode == StepMode::Close) {
            step_finish(s);
            if (!box.close()) return PYGEN_ERROR;
            *result = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        // A generator that has ended answers every later asend or athrow step with the end of
        // iteration.
        if (box.finished) {
            step_finish(s);
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        }
        s->state = StepState::Running;
        gen->active_step = reinterpret_cast<PyObject*>(s);
        // The first send only starts the step, so what the driver passed in is replaced by the
        // argument stored at creation. Later sends belong to whatever the body awaits.
        if (s->mode == StepMode::Throw) exc = s->arg;
        else value = s->arg;
    }
    if (box.running) {
        PyErr_SetString(PyExc_RuntimeError, "anext(): asynchronous generator is already running");
        return PYGEN_ERROR;
    }
    if (box.finished) {  // closed while this step was in flight
        step_finish(s);
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return PYGEN_ERROR;
    }
    PyObject* out;
    switch (advance(box, value, exc, &out)) {
        // The step remains active here, and the next send continues the same await.
        case Outcome::Yield: *result = out; return PYGEN_NEXT;
        // Completing the step with the item as its return value makes `await gen.__anext__()`
        // evaluate to that item.
        case Outcome::Item: step_finish(s); *result = out; return PYGEN_RETURN;
        // The end of the body carries no value for an async generator; the caller sees
        // StopAsyncIteration instead.
        case Outcome::Return:
            Py_DECREF(out);
            step_finish(s);
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        default: step_finish(s); return PYGEN_ERROR;
    }
}

PySendResult step_am_send(PyObject* o, PyObject* arg, PyObject** result) {
    return step_am_send_impl(reinterpret_cast<StepObject*>(o), arg, nullptr, result);
}

PyObject* step_send(PyObject* o, PyObject* arg) {
    PyObject* result;
    switch (step_am_send(o, arg, &result)) {
        case PYGEN_NEXT: return result;
        case PYGEN_RETURN: set_stop_iteration(result); return nullptr;
        default: return nullptr;
    }
}

PyObject* step_iternext(PyObject* o) { return step_send(o, Py_None); }

PyObject* step_throw(PyObject* o, PyObject* const* args, Py_ssize_t n) {
    auto* s = reinterpret_cast<StepObject*>(o);
    PyObject *typ, *val, *tb;
    if (!parse_throw(args, n, &typ, &val, &tb)) return nullptr;
    PyObject* exc = make_thrown(typ, val, tb);
    if (!exc) return nullptr;
    // A completed step no longer drives the frame, so the exception returns to the caller and the
    // generator is not disturbed.
    if (s->state == StepState::Done) {
        restore_exception(exc);
        Py_DECREF(exc);
        return nullptr;
    }
    PyObject* result;
    PySendResult r;
    if (s->state == StepState::Init && s->mode == StepMode::Send) {
        s->mode = StepMode::Throw;  // thrown in before the first send: deliver it instead
        Py_SETREF(s->arg, Py_NewRef(exc));
        r = step_am_send_impl(s, nullptr, nullptr, &result);
    } else {
        r = step_am_send_impl(s, nullptr, exc, &result);
    }
    Py_DECREF(exc);
    switch (r) {
        case PYGEN_NEXT: return result;
        case PYGEN_RETURN: set_stop_iteration(result); return nullptr;
        default: return nullptr;
    }
}

// Ends this step and releases the generator's slot; the generator's frame is not touched.
PyObject* step_close(PyObject* o, PyObject*) {
    step_finish(reinterpret_cast<StepObject*>(o));
    Py_RETURN_NONE;
}

int step_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* s = reinterpret_cast<StepObject*>(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(reinterpret_cast<PyObject*>(s->gen));
    Py_VISIT(s->arg);
    return 0;
}

// Drops only the argument. gen has to stay until deallocation, because step_finish and the send
// path read it without a null check.
int step_clear(PyObject* o) {
    auto* s = reinterpret_cast<StepObject*>(o);
    Py_CLEAR(s->arg);
    return 0;
}

void step_dealloc(PyObject* o) {
    auto* s = reinterpret_cast<StepObject*>(o);
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    // active_step is borrowed, so it must be cleared before this memory goes, and before the
    // reference to the generator is given up.
    if (s->gen && s->gen->active_step == o) s->gen->active_step = nullptr;
    Py_XDECREF(reinterpret_cast<PyObject*>(s->gen));
    Py_XDECREF(s->arg);
    tp->tp_free(o);
    Py_DECREF(tp);
}

PyMethodDef step_methods[] = {
    {"send", step_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(step_throw)), METH_FASTCALL, nullptr},
    {"close", step_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot step_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(step_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(step_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(step_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(self_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(step_iternext)},
    {Py_tp_methods, step_methods},
    {Py_am_await, reinterpret_cast<void*>(self_iter)},
    {Py_am_send, reinterpret_cast<void*>(step_am_send)},
    {0, nullptr}};

PyType_Spec step_spec = {"corvexa._core._AsyncGenStep", sizeof(StepObject), 0, kRuntimeTypeFlags, step_slots};

// arg is null for Close. The fields are filled in before tracking, because the collector may
// traverse the step as soon as it is tracked.
PyObject* make_step(PyObject* gen, StepMode mode, PyObject* arg) {
    auto* s = PyObject_GC_New(StepObject, g_runtime.step);
    if (!s) return nullptr;
    s->gen = reinterpret_cast<GenObject*>(Py_NewRef(gen));
    s->arg = Py_XNewRef(arg);
    s->mode = mode;
    s->state = StepState::Init;
    PyObject_GC_Track(s);
    return reinterpret_cast<PyObject*>(s);
}

// Like CPython's async generators: the first step of each generator reports it to the
// firstiter hook of sys.set_asyncgen_hooks (asyncio registers it for shutdown_asyncgens) and
// remembers the finalizer hook that will close it if it is dropped unfinished.
bool gen_init_hooks(PyObject* o) {
    auto* self = reinterpret_cast<GenObject*>(o);
    if (self->hooks_done) return true;
    self->hooks_done = true;
    // The hooks are read through the sys function, which returns the pair (firstiter, finalizer).
    // If sys has no such function, the generator simply works without hooks.
    PyObject* hooks = PySys_GetObject("get_asyncgen_hooks");  // borrowed
    if (!hooks) return true;
    PyObject* pair = PyObject_CallNoArgs(hooks);
    if (!pair) return false;
    PyObject* firstiter = PySequence_GetItem(pair, 0);
    PyObject* finalizer = firstiter ? PySequence_GetItem(pair, 1) : nullptr;
    Py_DECREF(pair);
    if (!finalizer) {
        Py_XDECREF(firstiter);
        return false;
    }
    // The new reference from PySequence_GetItem moves into the object, and frame_dealloc or
    // gen_clear releases it.
    if (finalizer != Py_None) self->finalizer = finalizer;
    else Py_DECREF(finalizer);
    bool ok = true;
    if (firstiter != Py_None) {
        PyObject* r = PyObject_CallOneArg(firstiter, o);
        if (r) Py_DECREF(r);
        else ok = false;
    }
    Py_DECREF(firstiter);
    return ok;
}

// Only creates the step; the body does not run until the step is first sent to. The hooks,
// however, are called right here.
PyObject* gen_anext(PyObject* o) {
    if (!gen_init_hooks(o)) return nullptr;
    return make_step(o, StepMode::Send, Py_None);
}
PyObject* gen_asend(PyObject* o, PyObject* arg) {
    if (!gen_init_hooks(o)) return nullptr;
    return make_step(o, StepMode::Send, arg);
}
PyObject* gen_aclose(PyObject* o, PyObject*) {
    if (!gen_init_hooks(o)) return nullptr;
    return make_step(o, StepMode::Close, nullptr);
}

// The exception is built at the call, so wrong arguments raise here and not at the later await.
// The step takes its own reference to it.
PyObject* gen_athrow(PyObject* o, PyObject* const* args, Py_ssize_t n) {
    if (!gen_init_hooks(o)) return nullptr;
    PyObject *typ, *val, *tb;
    if (!parse_throw(args, n, &typ, &val, &tb)) return nullptr;
    PyObject* exc = make_thrown(typ, val, tb);
    if (!exc) return nullptr;
    PyObject* step = make_step(o, StepMode::Throw, exc);
    Py_DECREF(exc);
    return step;
}

// active_step is not visited because it is borrowed; reporting a reference that is not owned would
// upset the collector's counts.
int gen_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<GenObject*>(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(self->finalizer);
    return self->box.traverse(visit, arg);
}

int gen_clear(PyObject* o) {
    auto* self = reinterpret_cast<GenObject*>(o);
    Py_CLEAR(self->finalizer);
    if (!self->box.running && !self->box.close()) PyErr_WriteUnraisable(o);
    return 0;
}

void gen_finalize(PyObject* o) {
    auto* self = reinterpret_cast<GenObject*>(o);
    FrameBox& box = self->box;
    if (!box.handle || box.running) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    // The hook is used only for a body that has started. One that never ran has no suspended
    // clean-up for the event loop to drive, so it is closed directly, as is a generator without a
    // hook.
    if (self->finalizer && box.started) {
        // The event loop's hook schedules aclose() on the loop; it keeps the generator alive.
        PyObject* finalizer = std::exchange(self->finalizer, nullptr);
        PyObject* r = PyObject_CallOneArg(finalizer, o);
        Py_DECREF(finalizer);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(o);
    } else if (!box.close()) {
        PyErr_WriteUnraisable(o);
    }
    PyErr_Restore(t, v, tb);
}

// Follows the step in flight rather than box.running, so it is also true between sends while the
// body awaits something; a coroutine's cr_running is true only during a step.
PyObject* gen_get_running(PyObject* o, void*) {
    return PyBool_FromLong(reinterpret_cast<GenObject*>(o)->active_step != nullptr);
}

PyMethodDef gen_methods[] = {
    {"asend", gen_asend, METH_O, nullptr},
    {"athrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_athrow)), METH_FASTCALL, nullptr},
    {"aclose", gen_aclose, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef gen_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"ag_running", gen_get_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef gen_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(GenObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// There is no tp_iter or am_send here: a generator is driven only through the steps that am_anext
// and the three methods create.
PyType_Slot gen_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(frame_dealloc<GenObject>)},
    {Py_tp_finalize, reinterpret_cast<void*>(gen_finalize)},
    {Py_tp_members, gen_members},
    {Py_tp_traverse, reinterpret_cast<void*>(gen_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(gen_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(obj_repr)},
    {Py_tp_methods, gen_methods},
    {Py_tp_getset, gen_getset},
    {Py_am_aiter, reinterpret_cast<void*>(self_iter)},
    {Py_am_anext, reinterpret_cast<void*>(gen_anext)},
    {0, nullptr}};

PyType_Spec gen_spec = {"corvexa._core.NativeAsyncGenerator", sizeof(GenObject), 0, kRuntimeTypeFlags, gen_slots};

static_assert(offsetof(CoroObject, name) == offsetof(GenObject, name));

// Fills g_runtime from the attributes of corvexa._core when register_runtime has not already done
// so in this copy of the variable. The added references are never released, which keeps the types
// alive.
void ensure_runtime() {
    if (g_runtime.coro) return;
    nb::module_ core = nb::module_::import_("corvexa._core");
    g_runtime.coro = reinterpret_cast<PyTypeObject*>(core.attr("NativeCoroutine").inc_ref().ptr());
    g_runtime.agen = reinterpret_cast<PyTypeObject*>(core.attr("NativeAsyncGenerator").inc_ref().ptr());
    g_runtime.step = reinterpret_cast<PyTypeObject*>(core.attr("_AsyncGenStep").inc_ref().ptr());
}

template <class Obj>
nb::object wrap(PyTypeObject* tp, std::coroutine_handle<> handle, FrameState* state, const char* name,
                bool generator) {
    // tp_alloc returns zeroed memory, so the fields not set below, such as weakreflist and
    // active_step, begin as null. FrameBox still needs placement new to start its lifetime.
    auto* o = reinterpret_cast<Obj*>(tp->tp_alloc(tp, 0));
    if (!o) {
        // The caller has already given up the handle, so on failure nothing else would destroy the
        // frame.
        handle.destroy();
        throw nb::python_error();
    }
    new (&o->box) FrameBox();
    o->box.handle = handle;
    o->box.state = state;
    o->box.generator = generator;
    o->name = name;
    return nb::steal(reinterpret_cast<PyObject*>(o));
}

}  // namespace

// nb::python_error takes over the pending error when constructed, so the exception has to be
// restored first.
[[noreturn]] void raise_object(nb::handle exc) {
    restore_exception(exc.ptr());
    throw nb::python_error();
}

// Called when a parked frame resumes. An error takes precedence over a value, and both slots are
// emptied so that nothing stale reaches the next await.
nb::object take_incoming(FrameState& st) {
    if (st.incoming_error.is_valid()) {
        nb::object e = std::move(st.incoming_error);
        st.incoming.reset();
        raise_object(e);
    }
    nb::object v = std::move(st.incoming);
    return v.is_valid() ? v : nb::none();
}

// Applies the rules of Python's `await`: coroutines and flagged generators are used directly, and
// anything else must provide am_await. The result is a new reference to something PyIter_Send can
// drive.
nb::object await_iterator(nb::handle obj) {
    PyObject* o = obj.ptr();
    if (PyCoro_CheckExact(o)) return nb::borrow(o);
    if (PyGen_CheckExact(o)) {
        // a generator decorated with types.coroutine
        nb::object flags = attr(attr(o, id<"gi_code">()), id<"co_flags">());
        if (nb::cast<long>(flags) & CO_ITERABLE_COROUTINE) return nb::borrow(o);
    }
    PyTypeObject* tp = Py_TYPE(o);
    unaryfunc getter = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", tp->tp_name);
        throw nb::python_error();
    }
    PyObject* it = getter(o);
    if (!it) throw nb::python_error();
    // Python's own `await` also refuses an __await__ that returns a coroutine or a non-iterator.
    if (PyCoro_CheckExact(it) || !PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned %s iterator of type '%.100s'",
                     PyCoro_CheckExact(it) ? "a coroutine instead of an" : "non-", Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        throw nb::python_error();
    }
    return nb::steal(it);
}

// Starts the awaitable at once. If it finishes or fails without yielding, the result is true and
// the frame carries on without suspending; otherwise the yielded object is kept for park to pass
// outward.
bool PyAwaiter::await_ready() {
    iter_ = await_iterator(target_);
    target_.reset();  // the iterator keeps what it needs; a reference kept here would hide it from the collector
    PyObject* out = nullptr;
    PySendResult r = PyIter_Send(iter_.ptr(), Py_None, &out);
    if (r == PYGEN_NEXT) {
        value_ = nb::steal(out);
        return false;
    }
    if (r == PYGEN_RETURN) value_ = nb::steal(out);
    else error_ = fetch_exception();
    iter_.reset();
    return true;
}

// Hands the iterator and its first yielded object to the frame's state. advance_step then returns
// outgoing to the driver and forwards later sends to the delegate, so this awaiter no longer
// touches the iterator.
void PyAwaiter::park() noexcept {
    suspended_ = true;
    state_->delegate = std::move(iter_);
    state_->outgoing = std::move(value_);
}

nb::object PyAwaiter::await_resume() {
    // After a suspension the outcome was delivered through the frame's state; without one it is
    // still in value_ or error_.
    if (suspended_) return take_incoming(*state_);
    if (error_.is_valid()) raise_object(error_);
    return value_.is_valid() ? std::move(value_) : nb::none();
}

// Must be called from inside a catch handler, since both current_exception and the bare rethrow
// need an active exception. failure is set for any exception; type, value and traceback only for
// Python errors.
void BodyEnd::capture() {
    failure = std::current_exception();
    try {
        throw;
    } catch (nb::python_error& e) {
        type = nb::borrow(e.type());
        value = nb::borrow(e.value());
        if (e.traceback().is_valid()) traceback = nb::borrow(e.traceback());
    } catch (...) {
    }
}

nb::object aiter(nb::handle aiterable) {
    PyObject* it = PyObject_GetAIter(aiterable.ptr());
    if (!it) throw nb::python_error();
    return nb::steal(it);
}

// Consumes the stored error if it matches and reports whether it did. After a suspension the
// incoming value is cleared too, as take_incoming would have done.
bool PyAwaiter::ended_with(PyObject* type) {
    nb::object& error = suspended_ ? state_->incoming_error : error_;
    if (!error.is_valid() || !PyErr_GivenExceptionMatches(error.ptr(), type)) return false;
    error.reset();
    if (suspended_) state_->incoming.reset();
    return true;
}

// An invalid nb::object marks the end of the iteration. It cannot be confused with an item of
// None, which is a valid object.
nb::object AnextAwaiter::await_resume() {
    // The end of the iteration is told without a C++ exception: every loop ends so, and a
    // throw costs more than the rest of a step.
    if (ended_with(PyExc_StopAsyncIteration)) return nb::object();
    return PyAwaiter::await_resume();
}

AnextAwaiter py_anext(nb::handle async_iterator) {
    // Through the type's slot, as `anext()` does: no bound method per item.
    PyTypeObject* tp = Py_TYPE(async_iterator.ptr());
    if (tp->tp_as_async && tp->tp_as_async->am_anext) {
        PyObject* step = tp->tp_as_async->am_anext(async_iterator.ptr());
        if (!step) throw nb::python_error();
        return AnextAwaiter(nb::steal(step));
    }
    return AnextAwaiter(call_method(async_iterator, id<"__anext__">()));
}

nb::object to_python(Coro&& c, const char* name) {
    ensure_runtime();
    // The promise's address is read before the exchange below empties c.handle. From then on the
    // Python object owns the frame, and name must have static storage because only the pointer is
    // kept.
    FrameState* st = &c.handle.promise();
    return wrap<CoroObject>(g_runtime.coro, std::exchange(c.handle, {}), st, name, false);
}

nb::object to_python(AsyncGen&& g, const char* name) {
    ensure_runtime();
    FrameState* st = &g.handle.promise();
    return wrap<GenObject>(g_runtime.agen, std::exchange(g.handle, {}), st, name, true);
}

void register_runtime(nb::module_& m) {
    PyObject* coro = PyType_FromSpec(&coro_spec);
    // Each type is created only if the one before it succeeded, so a single test of the last
    // covers all three.
    PyObject* agen = coro ? PyType_FromSpec(&gen_spec) : nullptr;
    PyObject* step = agen ? PyType_FromSpec(&step_spec) : nullptr;
    if (!step) throw nb::python_error();
    for (PyObject* t : {coro, agen, step}) {
        PyObject* mod = PyUnicode_FromString("corvexa._core");
        PyObject_SetAttrString(t, "__module__", mod);
        Py_DECREF(mod);
    }
    // nb::borrow adds a reference for the module attribute; the one from PyType_FromSpec stays
    // with g_runtime.
    m.attr("NativeCoroutine") = nb::borrow(coro);
    m.attr("NativeAsyncGenerator") = nb::borrow(agen);
    m.attr("_AsyncGenStep") = nb::borrow(step);
    // Conversions that fail in any native function of the package are the caller's TypeError,
    // not "RuntimeError: std::bad_cast" (translators are shared by the whole domain).
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        // No exception object: the thread is being ended by the interpreter's exit (see
        // cx/gil.hpp) and its unwind reached a native function's boundary; it parks there.
        if (!p) cx::gil::park();
        // An exception of any other type leaves the lambda uncaught, and nanobind passes it on to
        // the next translator.
        try {
            std::rethrow_exception(p);
        } catch (const std::bad_cast& e) {
            PyErr_Format(PyExc_TypeError, "a value could not be converted (%s)", e.what());
        } catch (const cx::gil::OwnerParked& e) {
            set_owner_parked_error(e);
        }
    });
    // The module keeps one reference each; these keep the types alive past module teardown.
    g_runtime.coro = reinterpret_cast<PyTypeObject*>(coro);
    g_runtime.agen = reinterpret_cast<PyTypeObject*>(agen);
    g_runtime.step = reinterpret_cast<PyTypeObject*>(step);
}

// Waits until the future is done even if the waiter is cancelled meanwhile. It reports only
// completion: the future's own result or exception is not read here.
Coro wait_done(nb::object future) {
    auto done = [&] { return truthy(call_method(future, id<"done">())); };
    std::exception_ptr cut;
    while (!done()) {
        try {
            // asyncio.wait, unlike shield, raises only the waiter's own cancellation.
            co_await py_await(call(mod_attr<"asyncio", "wait">(), nb::make_tuple(future)));
        } catch (nb::python_error& e) {
            // Ordinary errors end the wait at once. asyncio's CancelledError derives from
            // BaseException alone, so it gets past this test and is remembered while the loop
            // waits again.
            if (e.matches(PyExc_Exception)) throw;
            if (!cut) cut = std::current_exception();
        }
    }
    // The first interruption is raised only now, so the caller still sees its cancellation, but
    // not before the future has finished.
    if (cut) std::rethrow_exception(cut);
    co_return nb::none();
}

}  // namespace cx
