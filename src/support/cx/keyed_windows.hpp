// The per-key table behind the request and token limiters: for every key a lock of one word,
// a sliding window of entries and the time of its last lookup, kept in native memory.
//
// Locking. Every operation runs with the GIL held and never blocks on a mutex while holding
// it: a lock is first tried, and only when another thread holds it is the GIL released for the
// wait. So the table is exact whatever the interpreter does between two calls (a Python clock
// that lets other threads run, a free-threaded build), and costs no GIL hand-over when nobody
// else holds the lock. The global mutex guards which keys exist, their last-access times, the
// recency list and the lookup count; a key's lock guards its window. No operation takes the
// global mutex while it holds a key's lock; `reset_all` takes key locks after the global one.
//
// Eviction. Keys sit on a list in order of their last lookup (the clock never goes back), so a
// pass walks only the stale keys at the head of the list and stops at the first live one: its
// cost follows the keys it removes, not the size of the table. A key in use (a caller between
// its lookup and the end of its work holds a pin on it) is never removed, so no caller ever
// works on a window the table no longer holds.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <pthread.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#include <nanobind/nanobind.h>

#include "cx/api.hpp"
#include "cx/gil.hpp"

namespace cx::windows {
namespace nb = nanobind;

// time.monotonic() as the interpreter computes it on this platform (same clock, same rounding).
inline double native_monotonic() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    if (ns % 1000000000LL == 0) return static_cast<double>(ns / 1000000000LL);
    return static_cast<double>(ns) / 1e9;
}

// Set while this thread holds a limiter lock: a clock that calls back into a limiter would
// otherwise wait for a lock its own thread holds.
inline thread_local int t_locks_held = 0;

[[noreturn]] inline void raise_reentered() {
    PyErr_SetString(PyExc_RuntimeError, "a limiter was called from inside a limiter operation (its clock)");
    throw nb::python_error();
}

// A mutex of one word (a key has one), waiting in the kernel when contended, with its owner:
// a thread parked for good at the interpreter's exit (cx/gil.hpp) inside a Python clock keeps
// its key locked, and a waiter gets gil::OwnerParked instead of waiting for ever.
class WordLock {
public:
    bool try_lock() noexcept {
        std::uint32_t expected = 0;
        if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return false;
        owner_.store(gil_thread(), std::memory_order_relaxed);
        return true;
    }
    void lock() {
        std::uint32_t c = 0;
        if (!state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
            while (c != 0) {
                wait_a_while();
                c = state_.exchange(2, std::memory_order_acquire);
                if (c != 0 && gil::parked(owner_.load(std::memory_order_relaxed))) throw gil::OwnerParked();
            }
        }
        owner_.store(gil_thread(), std::memory_order_relaxed);
    }
    void unlock() noexcept {
        owner_.store(0, std::memory_order_relaxed);
        if (state_.exchange(0, std::memory_order_release) == 2) wake_one();
    }

private:
    static unsigned long gil_thread() noexcept { return static_cast<unsigned long>(::pthread_self()); }
#if defined(__linux__)
    // Waits in steps (a futex with a timeout) so that an owner parked meanwhile is seen.
    void wait_a_while() noexcept {
        timespec step{0, 20 * 1000 * 1000};
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, 2u, &step, nullptr, 0);
    }
    void wake_one() noexcept {
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
#else
    void wait_a_while() noexcept { state_.wait(2, std::memory_order_relaxed); }
    void wake_one() noexcept { state_.notify_one(); }
#endif

    std::atomic<std::uint32_t> state_{0};
    std::atomic<unsigned long> owner_{0};
};
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// Holds a lock for a scope; waits for it without the GIL when another thread holds it.
template <class Lock>
class Held {
public:
    explicit Held(Lock& lock) : lock_(lock) {
        if (!lock_.try_lock()) {
            gil::Released nogil;
            lock_.lock();
        }
        ++t_locks_held;
    }
    ~Held() {
        --t_locks_held;
        lock_.unlock();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    Lock& lock_;
};

// The limiter's time source: the module's `time.monotonic`, read natively while it is the
// interpreter's own function, called as Python otherwise (a host or a test replaced it).
class Clock {
public:
    Clock() = default;
    explicit Clock(nb::object fn) : fn_(std::move(fn)) {}
    double operator()() const {
        if (!fn_.is_valid()) return native_monotonic();
        PyObject* r = PyObject_CallNoArgs(fn_.ptr());
        if (!r) throw nb::python_error();
        double v = PyFloat_AsDouble(r);
        Py_DECREF(r);
        if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return v;
    }

private:
    nb::object fn_;
};

// The C function behind the interpreter's time.monotonic, taken when the module loads.
inline PyCFunction& original_monotonic() {
    static PyCFunction f = nullptr;
    return f;
}

inline void remember_monotonic(nb::handle fn) {
    if (PyCFunction_Check(fn.ptr())) original_monotonic() = PyCFunction_GET_FUNCTION(fn.ptr());
}

// getattr(obj, name) for a plain module straight from its namespace (what the generic lookup
// finds there), the generic lookup otherwise.
inline nb::object module_attr(nb::handle obj, nb::handle name) {
    if (PyModule_CheckExact(obj.ptr())) {
        PyObject* d = PyModule_GetDict(obj.ptr());
        PyObject* v = PyDict_GetItemWithError(d, name.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// The clock of a limiter module: its attribute `time`, then that one's `monotonic`.
inline Clock module_clock(nb::handle module) {
    nb::object time_module = module_attr(module, cx::id<"time">());
    nb::object fn = module_attr(time_module, cx::id<"monotonic">());
    if (PyCFunction_Check(fn.ptr()) && original_monotonic() &&
        PyCFunction_GET_FUNCTION(fn.ptr()) == original_monotonic())
        return Clock();
    return Clock(std::move(fn));
}

// A class constant read through an instance without a __dict__ of its own (the type's value,
// or whatever a descriptor there answers).
inline nb::object class_constant(nb::handle self, nb::handle name) {
    PyObject* v = _PyType_Lookup(Py_TYPE(self.ptr()), name.ptr());
    if (v && !Py_TYPE(v)->tp_descr_get) return nb::borrow(v);
    PyObject* r = PyObject_GetAttr(self.ptr(), name.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A growable ring of entries, oldest first; no memory while empty.
template <class E>
class Ring {
public:
    Ring() = default;
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring() { std::free(buf_); }

    bool empty() const noexcept { return size_ == 0; }
    std::uint32_t size() const noexcept { return size_; }
    const E& front() const noexcept { return buf_[head_]; }
    void pop_front() noexcept {
        head_ = (head_ + 1) & (cap_ - 1);
        if (--size_ == 0) clear();
    }
    void push_back(const E& e) {
        if (size_ == cap_) grow();
        buf_[(head_ + size_) & (cap_ - 1)] = e;
        ++size_;
    }
    void clear() noexcept {
        std::free(buf_);
        buf_ = nullptr;
        cap_ = head_ = size_ = 0;
    }

private:
    void grow() {
        if (cap_ >= (1u << 31)) throw std::bad_alloc();
        std::uint32_t cap = cap_ ? cap_ * 2 : 2;
        E* fresh = static_cast<E*>(std::malloc(sizeof(E) * cap));
        if (!fresh) throw std::bad_alloc();
        for (std::uint32_t i = 0; i < size_; ++i) fresh[i] = buf_[(head_ + i) & (cap_ - 1)];
        std::free(buf_);
        buf_ = fresh;
        cap_ = cap;
        head_ = 0;
    }

    E* buf_ = nullptr;
    std::uint32_t cap_ = 0, head_ = 0, size_ = 0;
};

// One key: its recency links, last access, pins, lock and window state; the key's text (the
// str's canonical code units) follows the record in the same allocation.
template <class State>
struct Slot {
    Slot* prev = nullptr;
    Slot* next = nullptr;
    double last_access = 0.0;
    Py_hash_t hash = 0;
    std::atomic<std::uint32_t> pins{0};
    WordLock lock;
    std::uint32_t key_bytes = 0;
    std::uint8_t key_kind = 0;
    State state;

    unsigned char* key_data() noexcept { return reinterpret_cast<unsigned char*>(this + 1); }

    bool same_key(PyObject* key, Py_hash_t h) noexcept {
        if (hash != h || key_kind != PyUnicode_KIND(key)) return false;
        const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)) * PyUnicode_KIND(key);
        return n == key_bytes && std::memcmp(key_data(), PyUnicode_DATA(key), n) == 0;
    }

    static Slot* make(PyObject* key, Py_hash_t h) {
        const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)) * PyUnicode_KIND(key);
        if (n > UINT32_MAX) throw std::bad_alloc();
        void* raw = std::malloc(sizeof(Slot) + n);
        if (!raw) throw std::bad_alloc();
        Slot* s = new (raw) Slot();
        s->hash = h;
        s->key_kind = static_cast<std::uint8_t>(PyUnicode_KIND(key));
        s->key_bytes = static_cast<std::uint32_t>(n);
        std::memcpy(s->key_data(), PyUnicode_DATA(key), n);
        return s;
    }
    static void destroy(Slot* s) noexcept {
        s->~Slot();
        std::free(s);
    }
};

// Keys by their str hash (the interpreter's randomised hash: no crafted-key flooding), open
// addressing with linear probing and backward-shift deletion.
template <class State>
class Table {
public:
    using Key = Slot<State>;

    Table() = default;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table() {
        for (Key* s = head_; s;) {
            Key* next = s->next;
            Key::destroy(s);
            s = next;
        }
        std::free(buckets_);
    }

    std::size_t size() const noexcept { return size_; }
    Key* head() const noexcept { return head_; }

    Key* find(PyObject* key, Py_hash_t h) const noexcept {
        if (!buckets_) return nullptr;
        for (std::size_t i = static_cast<std::size_t>(h) & mask_;; i = (i + 1) & mask_) {
            Key* s = buckets_[i];
            if (!s) return nullptr;
            if (s->same_key(key, h)) return s;
        }
    }

    // A new key at the recent end, its last access `now`.
    Key* insert(PyObject* key, Py_hash_t h, double now) {
        if ((size_ + 1) * 4 > (mask_ + 1) * 3 || !buckets_) rehash(buckets_ ? (mask_ + 1) * 2 : 16);
        Key* s = Key::make(key, h);
        s->last_access = now;
        std::size_t i = static_cast<std::size_t>(h) & mask_;
        while (buckets_[i]) i = (i + 1) & mask_;
        buckets_[i] = s;
        ++size_;
        link_tail(s);
        return s;
    }

    void touch(Key* s, double now) noexcept {
        s->last_access = now;
        if (s == tail_) return;
        unlink(s);
        link_tail(s);
    }

    // Removes every unpinned key whose last access is at or before `cutoff`.
    void evict(double cutoff) noexcept {
        Key* s = head_;
        while (s && s->last_access <= cutoff) {
            Key* next = s->next;
            if (s->pins.load(std::memory_order_acquire) == 0) remove(s);
            s = next;
        }
        if (buckets_ && mask_ + 1 > 64 && size_ * 8 < mask_ + 1) {
            try {
                rehash((mask_ + 1) / 2);
            } catch (const std::bad_alloc&) {
                // keeping the larger table is harmless
            }
        }
    }

    template <class F>
    void for_each(F&& f) {
        for (Key* s = head_; s; s = s->next) f(*s);
    }

private:
    void link_tail(Key* s) noexcept {
        s->prev = tail_;
        s->next = nullptr;
        if (tail_) tail_->next = s;
        else head_ = s;
        tail_ = s;
    }
    void unlink(Key* s) noexcept {
        if (s->prev) s->prev->next = s->next;
        else head_ = s->next;
        if (s->next) s->next->prev = s->prev;
        else tail_ = s->prev;
        s->prev = s->next = nullptr;
    }

    void remove(Key* s) noexcept {
        std::size_t i = static_cast<std::size_t>(s->hash) & mask_;
        while (buckets_[i] != s) i = (i + 1) & mask_;
        // Backward shift: later members of the probe run move up into the hole.
        std::size_t hole = i;
        for (std::size_t j = (i + 1) & mask_; buckets_[j]; j = (j + 1) & mask_) {
            std::size_t home = static_cast<std::size_t>(buckets_[j]->hash) & mask_;
            if (((j - home) & mask_) >= ((j - hole) & mask_)) {
                buckets_[hole] = buckets_[j];
                hole = j;
            }
        }
        buckets_[hole] = nullptr;
        --size_;
        unlink(s);
        Key::destroy(s);
    }

    void rehash(std::size_t capacity) {
        while (capacity < 16 || size_ * 4 > capacity * 3) capacity *= 2;
        Key** fresh = static_cast<Key**>(std::calloc(capacity, sizeof(Key*)));
        if (!fresh) throw std::bad_alloc();
        const std::size_t mask = capacity - 1;
        for (Key* s = head_; s; s = s->next) {
            std::size_t i = static_cast<std::size_t>(s->hash) & mask;
            while (fresh[i]) i = (i + 1) & mask;
            fresh[i] = s;
        }
        std::free(buckets_);
        buckets_ = fresh;
        mask_ = mask;
    }

    Key** buckets_ = nullptr;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
    Key* head_ = nullptr;
    Key* tail_ = nullptr;
};

// Drops the caller's pin when its work on a key is done (after the key's lock is released).
template <class State>
class Pin {
public:
    explicit Pin(Slot<State>* s) noexcept : s_(s) {}
    ~Pin() { s_->pins.fetch_sub(1, std::memory_order_release); }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    Slot<State>* operator->() const noexcept { return s_; }
    Slot<State>& operator*() const noexcept { return *s_; }

private:
    Slot<State>* s_;
};

// The table with its global mutex, lookup count and eviction rule.
template <class State>
class KeyedWindows {
public:
    using Key = Slot<State>;

    KeyedWindows(std::int64_t window_seconds, std::int64_t capacity) noexcept
        : idle_seconds_(window_seconds > INT64_MAX / 2 ? static_cast<double>(INT64_MAX)
                                                       : static_cast<double>(window_seconds * 2)),
          capacity_(capacity) {}

    // The key's record, created empty when new, its last access stamped, pinned for the caller.
    // `key` is an exact str; its hash is computed before any lock is taken.
    Key* lookup(PyObject* key, const Clock& clock, std::int64_t evict_interval) {
        Py_hash_t h = PyObject_Hash(key);
        if (h == -1) throw nb::python_error();
        Held<gil::OwnedMutex> g(global_);
        ++call_count_;
        if (static_cast<std::int64_t>(call_count_) >= evict_interval ||
            static_cast<std::int64_t>(table_.size()) >= capacity_) {
            table_.evict(clock() - idle_seconds_);
            call_count_ = 0;
        }
        double now = clock();
        Key* s = table_.find(key, h);
        if (s) table_.touch(s, now);
        else s = table_.insert(key, h, now);
        s->pins.fetch_add(1, std::memory_order_relaxed);
        return s;
    }

    std::size_t size() {
        Held<gil::OwnedMutex> g(global_);
        return table_.size();
    }

    std::uint64_t call_count() {
        Held<gil::OwnedMutex> g(global_);
        return call_count_;
    }

    // Empties every key's window (each under its own lock), keeping the keys.
    template <class F>
    void reset_all(F&& clear) {
        Held<gil::OwnedMutex> g(global_);
        // No Python object is touched below: the GIL is free for other threads meanwhile.
        gil::Released nogil;
        table_.for_each([&](Key& s) {
            s.lock.lock();
            clear(s.state);
            s.lock.unlock();
        });
    }

private:
    gil::OwnedMutex global_;  // a thread parked inside reset_all() or a Python clock keeps it
    Table<State> table_;
    std::uint64_t call_count_ = 0;
    double idle_seconds_;
    std::int64_t capacity_;
};

// ----- typed arguments --------------------------------------------------------------------

// An argument declared int: an int as it is, any other number truncated toward zero as int()
// does (True is 1), anything else TypeError naming the parameter. Returns the Python int.
inline nb::object as_int(nb::handle value, const char* param) {
    PyObject* v = value.ptr();
    if (PyLong_CheckExact(v)) return nb::borrow(value);
    if (!PyLong_Check(v) && (!PyNumber_Check(v) || PyComplex_Check(v))) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %.200s", param, Py_TYPE(v)->tp_name);
        throw nb::python_error();
    }
    PyObject* r = PyNumber_Long(v);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// An argument declared float: any real number, as a float.
inline double as_float(nb::handle value, const char* param) {
    PyObject* v = value.ptr();
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
    if (!PyNumber_Check(v) || PyComplex_Check(v)) {
        PyErr_Format(PyExc_TypeError, "%s must be a real number, not %.200s", param, Py_TYPE(v)->tp_name);
        throw nb::python_error();
    }
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

// An argument declared str: exactly str.
inline void want_str(nb::handle value, const char* param) {
    if (!PyUnicode_CheckExact(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", param, Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
}

// A Python int as int64, saturated at the ends of the range.
inline std::int64_t saturate(nb::handle int_value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(int_value.ptr(), &overflow);
    if (overflow > 0) return INT64_MAX;
    if (overflow < 0) return INT64_MIN;
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// format(value, ".1f").
inline nb::object one_decimal(double value) {
    char* text = PyOS_double_to_string(value, 'f', 1, 0, nullptr);
    if (!text) throw nb::python_error();
    PyObject* s = PyUnicode_FromString(text);
    PyMem_Free(text);
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

}  // namespace cx::windows
