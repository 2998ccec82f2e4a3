// Per-key token budget: the tokens each key consumed within a sliding window of time, checked
// before a run and recorded after it, shared by all of a host's threads and tasks. The table
// lives in native memory (cx/keyed_windows.hpp); the clock is the module's `time.monotonic`, so a
// host or a test that replaces it is honoured.
#include "cx/api.hpp"
#include "cx/builtin.hpp"
#include "cx/init.hpp"
#include "cx/keyed_windows.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;
namespace w = cx::windows;

namespace {

using cx::id;

constexpr std::int64_t kEvictInterval = 100;

PyObject* g_error = nullptr;  // SpendwellExceededError, owned by the module for the process

struct Usage {
    double when;
    std::int64_t tokens;
};

// A key's entries and their running total. The total is kept in 128 bits: no sum of 64-bit
// records that fits in memory can reach its end, so it never wraps.
struct Budget {
    // Oldest first, since record reads the clock under the key's lock before appending. total must
    // equal the sum of the tokens held here, so a change to one is paired with a change to the
    // other in record, trim and clear.
    w::Ring<Usage> entries;
    __int128 total = 0;
    void clear() noexcept {
        entries.clear();
        total = 0;
    }
};

using Table = w::KeyedWindows<Budget>;

// Turns a 128-bit count into a Python int. Values within the signed 64-bit range take the short
// path; others are split into two 64-bit halves and rejoined as (hi << 64) | lo. For 2**64 + 5, hi
// is 1 and lo is 5.
nb::object int_from(__int128 v) {
    if (v >= INT64_MIN && v <= INT64_MAX) return nb::int_(static_cast<std::int64_t>(v));
    const bool negative = v < 0;
    // Negating the lowest 128-bit value would overflow, so the magnitude is taken as -(v + 1) and
    // the missing 1 is added back in unsigned arithmetic. For v = -5 that is 4, then 4 + 1 = 5.
    unsigned __int128 u = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    nb::object hi = cx::checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(u >> 64)));
    nb::object lo = cx::checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(u)));
    nb::object shift = nb::int_(64);
    nb::object r = cx::checked(PyNumber_Or(cx::checked(PyNumber_Lshift(hi.ptr(), shift.ptr())).ptr(), lo.ptr()));
    return negative ? cx::checked(PyNumber_Negative(r.ptr())) : r;
}

// Read through self on each per-key operation; kEvictInterval is just the starting value put on
// the class at init. Access evaluates this as an argument of lookup, so a failure is raised before
// the table is searched or the key's lock taken.
std::int64_t evict_interval(nb::handle self) {
    return w::saturate(w::as_int(w::class_constant(self, id<"_EVICT_INTERVAL">()), "_EVICT_INTERVAL"));
}

// Admission and accounting are separate calls: check compares the recorded total with the cap, and
// record adds to it later. Nothing is reserved in between, so several runs on one key may pass
// check together and jointly overshoot.
class SpendwellLimiter {
public:
    SpendwellLimiter(nb::object max_tokens, nb::object window_seconds, nb::object max_keys)
        : table_(w::saturate(window_seconds), w::saturate(max_keys)),
          max_tokens_obj_(std::move(max_tokens)),
          window_obj_(std::move(window_seconds)),
          max_keys_obj_(std::move(max_keys)),
          max_tokens_(w::saturate(max_tokens_obj_)),
          window_(static_cast<double>(w::saturate(window_obj_))) {}

    void check(nb::handle self, nb::handle key) {
        __int128 current;
        double retry_after;
        {
            Access a(*this, self, key);
            Budget& b = a.key->state;
            const double now = a.clock();
            trim(b, now);
            current = b.total;
            // With a cap of 1000, a total of 990 passes. If that run then records 50, the total is
            // 1040 and the next check is refused. A total of exactly 1000 is refused too.
            if (current < max_tokens_) return;
            // The wait covers the oldest entry alone, so it may not bring the key under the cap.
            // Take cap 1000, window 60, and entries of 100 at t=10 and 1000 at t=50: at t=55 the
            // wait is 60 - 45 = 15 s, yet at t=70 the total is still 1000 and check refuses again.
            const double wait = b.entries.empty() ? 0.0 : window_ - (now - b.entries.front().when);
            retry_after = wait > 0.0 ? wait : 0.0;
        }
        // current and retry_after were copied out so that this can run with the lock released:
        // building the exception enters Python code, and int_from allocates Python objects.
        nb::object exc = cx::call_kw(g_error, {},
                                     {{id<"key">(), nb::borrow(key)},
                                      {id<"max_tokens">(), max_tokens_obj_},
                                      {id<"window_seconds">(), window_obj_},
                                      {id<"current_tokens">(), int_from(current)},
                                      {id<"retry_after">(), nb::float_(retry_after)}});
        // The Python error has to be set before the throw, because nb::python_error captures the
        // interpreter's current error when it is constructed.
        PyErr_SetObject(g_error, exc.ptr());
        throw nb::python_error();
    }

    void record(nb::handle self, nb::handle key, nb::handle tokens) {
        // Access tests the key again; testing it here first means a bad key is reported before a
        // bad count. The argument tests all precede Access, so a rejected record leaves the table
        // untouched.
        w::want_str(key, "key");
        nb::object count = w::as_int(tokens, "tokens");
        const std::int64_t n = w::saturate(count);  // a record beyond 2**63 - 1 counts as that many
        if (n < 0) cx::raise(PyExc_ValueError, "tokens must be non-negative");
        Access a(*this, self, key);
        Budget& b = a.key->state;
        const double now = a.clock();
        trim(b, now);
        // By now a zero count has had its key looked up and trimmed, but it adds no entry, so the
        // ring does not fill with records that carry no tokens.
        if (n > 0) {
            b.entries.push_back(Usage{now, n});
            b.total += n;
        }
    }

    void reset(nb::handle self, nb::handle key) {
        Access a(*this, self, key);
        a.key->state.clear();
    }

    nb::dict get_stats(nb::handle self, nb::handle key) {
        __int128 current;
        {
            Access a(*this, self, key);
            trim(a.key->state, a.clock());
            current = a.key->state.total;
        }
        // Goes negative when a run overshot the cap: 1000 - 1040 = -40, reported as remaining 0.
        // allowed is computed from current directly and agrees, being true exactly when left is
        // above 0.
        const __int128 left = static_cast<__int128>(max_tokens_) - current;
        nb::dict out;
        out[id<"key">()] = key;
        out[id<"tokens_in_window">()] = int_from(current);
        out[id<"max_tokens">()] = max_tokens_obj_;
        out[id<"window_seconds">()] = window_obj_;
        out[id<"remaining">()] = int_from(left > 0 ? left : 0);
        out[id<"allowed">()] = nb::bool_(current < max_tokens_);
        return out;
    }

    void reset_all() {
        if (w::t_locks_held) w::raise_reentered();
        table_.reset_all([](Budget& b) { b.clear(); });
    }

    std::size_t active_keys() {
        if (w::t_locks_held) w::raise_reentered();
        return table_.size();
    }
    std::uint64_t call_count() {
        if (w::t_locks_held) w::raise_reentered();
        return table_.call_count();
    }

    nb::object max_tokens() const { return max_tokens_obj_; }
    nb::object window_seconds() const { return window_obj_; }
    nb::object max_keys() const { return max_keys_obj_; }

private:
    // Drops the entries at or before now - window, keeping the total in step.
    void trim(Budget& b, double now) const noexcept {
        // Window 60 at now = 100.0 gives cutoff 40.0. Of entries 300 at 39.0, 200 at 40.0 and 500
        // at 41.0 the first two go, and a total of 1000 drops to 500. Stopping at the first newer
        // entry relies on the oldest-first order.
        const double cutoff = now - window_;
        while (!b.entries.empty() && b.entries.front().when <= cutoff) {
            b.total -= b.entries.front().tokens;
            b.entries.pop_front();
        }
        // A backstop: entries carry positive counts that were added to the total when pushed, so
        // the subtractions above should end at zero at the lowest.
        if (b.total < 0) b.total = 0;
    }

    // One per-key operation: the key checked, the clock resolved, the key looked up (and
    // pinned), then the key's lock held until the end of the scope.
    struct Access {
        // Members are built in this order and destroyed in reverse, so the lock inside the entry
        // is released before the pin on that entry is dropped.
        w::Clock clock;
        w::Pin<Budget> key;
        w::Held<w::WordLock> held;
        Access(SpendwellLimiter& s, nb::handle self, nb::handle k)
            : clock(prepare(k)), key(s.table_.lookup(k.ptr(), clock, evict_interval(self))), held(key->lock) {}
        static w::Clock prepare(nb::handle k) {
            w::want_str(k, "key");
            if (w::t_locks_held) w::raise_reentered();
            return w::module_clock(cx::here::module());
        }
    };

    Table table_;
    nb::object max_tokens_obj_, window_obj_, max_keys_obj_;
    std::int64_t max_tokens_;
    double window_;
};

using Self = nb::handle_t<SpendwellLimiter>;

SpendwellLimiter* self_of(nb::handle self) {
    if (!nb::inst_ready(self)) cx::raise(PyExc_TypeError, "SpendwellLimiter.__init__() was not called");
    return nb::inst_ptr<SpendwellLimiter>(self);
}

// ----- SpendwellExceededError --------------------------------------------------------------

void error_init(nb::handle self, nb::handle key, nb::handle max_tokens, nb::handle window_seconds,
                nb::handle current_tokens, nb::handle retry_after) {
    // The arguments are all converted before the first attribute is set, so a bad value raises
    // without leaving the exception half filled. The str test also serves the message below, where
    // %U requires a str object.
    w::want_str(key, "key");
    nb::object cap = w::as_int(max_tokens, "max_tokens");
    nb::object window = w::as_int(window_seconds, "window_seconds");
    nb::object current = w::as_int(current_tokens, "current_tokens");
    const double wait = w::as_float(retry_after, "retry_after");
    cx::set_attr(self, id<"key">(), key);
    cx::set_attr(self, id<"max_tokens">(), cap);
    cx::set_attr(self, id<"window_seconds">(), window);
    cx::set_attr(self, id<"current_tokens">(), current);
    nb::object wait_obj = nb::float_(wait);
    cx::set_attr(self, id<"retry_after">(), wait_obj);
    // The text shows the wait through one_decimal, while the attribute keeps the full float. The
    // temporary that one_decimal returns lives until the end of the full expression, so its
    // pointer stays valid during formatting.
    nb::object message = cx::checked(PyUnicode_FromFormat(
        "Token budget exceeded for '%U': %S/%S tokens used in the last %Ss. Retry in %Ss.", key.ptr(), current.ptr(),
        cap.ptr(), window.ptr(), w::one_decimal(wait).ptr()));
    cx::call(cx::attr(cx::type_object(reinterpret_cast<PyTypeObject*>(PyExc_Exception)), id<"__init__">()), self,
             message);
}

}  // namespace

CX_MODULE_INIT(spendwell, m) {
    m.doc() = "Per-key token budget over a sliding window of time.";
    nb::handle time_module = cx::mod<"time">();
    w::remember_monotonic(cx::attr(time_module, id<"monotonic">()));
    m.attr("time") = time_module;

    nb::dict ns;
    ns["__doc__"] =
        "Raised when a key has spent its token budget for the current window.\n\n"
        "Attributes:\n"
        "    key: the key that was refused.\n"
        "    max_tokens: the limiter's cap.\n"
        "    window_seconds: the window length in seconds.\n"
        "    current_tokens: the key's tokens in the window at the refusal.\n"
        "    retry_after: seconds until the key's oldest entry leaves the window.\n";
    nb::object error = cx::make_class(cx::here::name, "SpendwellExceededError",
                                      nb::make_tuple(nb::handle(PyExc_Exception)), ns);
    nb::object init = nb::cpp_function(
        &error_init, nb::arg("self"), nb::arg("key"), nb::arg("max_tokens"), nb::arg("window_seconds"),
        nb::arg("current_tokens"), nb::arg("retry_after"),
        nb::sig("def __init__(self, key: str, max_tokens: int, window_seconds: int, current_tokens: int, "
                "retry_after: float) -> None"));
    cx::add_method(error, "__init__", cx::as_builtin(init, cx::here::name, "__init__"));
    // The extra reference keeps the class alive for check even if the attribute set on the next
    // line is later rebound or deleted.
    g_error = error.inc_ref().ptr();
    m.attr("SpendwellExceededError") = error;

    nb::class_<SpendwellLimiter> cls(
        m, "SpendwellLimiter",
        "Token budget per key (tenant, user or any text) over a sliding window.\n\n"
        "Call `check` before a run and `record` with the run's token usage after it. The cap is soft:\n"
        "`check` looks at the tokens already recorded, so the run that carries a key over the cap is\n"
        "still admitted and later checks are refused until enough usage has left the window. Safe to\n"
        "call from several threads and from coroutines (no operation awaits or sleeps); keys idle\n"
        "for twice the window are removed automatically.\n\n"
        "Args:\n"
        "    max_tokens: tokens a key may consume per window (positive).\n"
        "    window_seconds: window length in seconds (positive).\n"
        "    max_keys: number of keys from which the removal of idle keys runs at every lookup.\n");
    cls.def(
           "__init__",
           [](SpendwellLimiter* self, nb::handle max_tokens, nb::handle window_seconds, nb::handle max_keys) {
               // Nothing is constructed until the conversions and range tests have passed, so a
               // raise leaves the instance not ready and self_of rejects it later. A positive cap
               // also means that a key with no usage passes check, since 0 is below it.
               nb::object cap = w::as_int(max_tokens, "max_tokens");
               nb::object window = w::as_int(window_seconds, "window_seconds");
               nb::object keys = w::as_int(max_keys, "max_keys");
               if (w::saturate(cap) <= 0) cx::raise(PyExc_ValueError, "max_tokens must be positive");
               if (w::saturate(window) <= 0) cx::raise(PyExc_ValueError, "window_seconds must be positive");
               new (self) SpendwellLimiter(std::move(cap), std::move(window), std::move(keys));
           },
           nb::arg("max_tokens"), nb::arg("window_seconds"), nb::arg("max_keys") = 10000,
           nb::sig("def __init__(self, max_tokens: int, window_seconds: int, max_keys: int = 10000) -> None"))
        .def_prop_ro("active_keys", &SpendwellLimiter::active_keys, "Number of keys held.")
        .def_prop_ro("_max_tokens", &SpendwellLimiter::max_tokens)
        .def_prop_ro("_window_seconds", &SpendwellLimiter::window_seconds)
        .def_prop_ro("_max_keys", &SpendwellLimiter::max_keys)
        .def_prop_ro("_call_count", &SpendwellLimiter::call_count)
        .def(
            "check", [](Self self, nb::handle key) { self_of(self)->check(self, key); }, nb::arg("key"),
            nb::sig("def check(self, key: str) -> None"),
            "Refuses a key whose recorded tokens in the window reached the cap.\n\n"
            "Raises:\n    SpendwellExceededError: when the key's budget is spent. Records nothing.")
        .def(
            "record",
            [](Self self, nb::handle key, nb::handle tokens) { self_of(self)->record(self, key, tokens); },
            nb::arg("key"), nb::arg("tokens"), nb::sig("def record(self, key: str, tokens: int) -> None"),
            "Adds `tokens` consumed by `key` now (0 only refreshes the key).")
        .def(
            "reset", [](Self self, nb::handle key) { self_of(self)->reset(self, key); }, nb::arg("key"),
            nb::sig("def reset(self, key: str) -> None"), "Empties the key's window; the key stays.")
        .def(
            "reset_all", [](Self self) { self_of(self)->reset_all(); },
            "Empties every key's window, keeping the keys.")
        .def(
            "get_stats", [](Self self, nb::handle key) { return self_of(self)->get_stats(self, key); },
            nb::arg("key"), nb::sig("def get_stats(self, key: str) -> dict[str, Any]"),
            "The key's usage now: key, tokens_in_window, max_tokens, window_seconds, remaining, allowed.");
    // evict_interval looks this attribute up by name, so it has to be in place before the first
    // per-key call.
    cls.attr("_EVICT_INTERVAL") = kEvictInterval;
}
