// Per-user request limiter: a sliding window of request times for every user id, shared by all
// of a host's threads and tasks. The table lives in native memory (cx/keyed_windows.hpp); the
// clock is the module's `time.monotonic`, so a host or a test that replaces it is honoured.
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

// Filled at module init with a reference of its own, so check can still raise this class after the
// module attribute has been rebound or deleted.
PyObject* g_error = nullptr;  // RateLimitExceededError, owned by the module for the process

using Window = w::Ring<double>;
using Table = w::KeyedWindows<Window>;

w::Clock module_clock() { return w::module_clock(cx::here::module()); }

std::int64_t evict_interval(nb::handle self) {
    return w::saturate(w::as_int(w::class_constant(self, id<"_EVICT_INTERVAL">()), "_EVICT_INTERVAL"));
}

// Drops the times at or before now - window.
void clean(Window& window, double now, double window_seconds) {
    // Times are appended in clock order, so the oldest sit at the front and the loop can stop at
    // the first survivor. With a 60 s window and now = 100.0 the cutoff is 40.0: an entry at 40.0
    // goes, one at 40.5 stays.
    const double cutoff = now - window_seconds;
    while (!window.empty() && window.front() <= cutoff) window.pop_front();
}

// The request limit and the window are held twice: as the Python ints given back in stats and
// errors, and as saturated native numbers for comparisons. check, is_allowed and get_stats open an
// Access, prune the window with clean and then count, so expired times do not weigh on the answer.
class Paceguard {
public:
    // Initialisation follows the declaration order of the members. table_ comes first and reads
    // the arguments before they are moved from; max_requests_ and window_ come last and read the
    // stored objects. Reordering the members would make some of these reads hit moved-from
    // handles.
    Paceguard(nb::object max_requests, nb::object window_seconds, nb::object max_users)
        : table_(w::saturate(window_seconds), w::saturate(max_users)),
          max_requests_obj_(std::move(max_requests)),
          window_obj_(std::move(window_seconds)),
          max_users_obj_(std::move(max_users)),
          max_requests_(w::saturate(max_requests_obj_)),
          window_(static_cast<double>(w::saturate(window_obj_))) {}

    // Testing and recording happen under one hold of the user's lock, so two threads cannot both
    // take the last slot. A refused call appends nothing, so retrying in a loop does not push the
    // release time further away.
    void check(nb::handle self, nb::handle user_id) {
        double retry_after = 0.0;
        {
            Access a(*this, self, user_id);
            Window& window = a.key->state;
            // Read while the lock is held: with a time taken earlier, a thread that had to wait
            // for the lock could append an older time behind a newer one and break the
            // oldest-first order clean needs.
            const double now = a.clock();
            clean(window, now, window_);
            if (static_cast<std::int64_t>(window.size()) < max_requests_) {
                window.push_back(now);
                return;
            }
            // front() is valid here because the constructor binding requires a limit of at least
            // 1, so a full window has an entry. Window 60, oldest 40.5 and now 100.0 give 60 -
            // 59.5 = 0.5 s. The clamp below keeps the reported wait from going negative.
            const double wait = window_ - (now - window.front());
            retry_after = wait > 0.0 ? wait : 0.0;
        }
        // Built after the Access scope has closed, because constructing the exception runs
        // Python-level code. Under the lock, a limiter call made from that code would meet the
        // reentrancy test, and other threads would wait for this user.
        nb::object exc = cx::call_kw(g_error, {},
                                     {{id<"user_id">(), nb::borrow(user_id)},
                                      {id<"max_requests">(), max_requests_obj_},
                                      {id<"window_seconds">(), window_obj_},
                                      {id<"retry_after">(), nb::float_(retry_after)}});
        PyErr_SetObject(g_error, exc.ptr());
        throw nb::python_error();
    }

    // A true answer reserves nothing: another thread may take the slot before the caller reaches
    // check, so admission must rest on check itself.
    bool is_allowed(nb::handle self, nb::handle user_id) {
        Access a(*this, self, user_id);
        clean(a.key->state, a.clock(), window_);
        return static_cast<std::int64_t>(a.key->state.size()) < max_requests_;
    }

    void reset(nb::handle self, nb::handle user_id) {
        Access a(*this, self, user_id);
        a.key->state.clear();
    }

    nb::dict get_stats(nb::handle self, nb::handle user_id) {
        std::int64_t count;
        {
            Access a(*this, self, user_id);
            clean(a.key->state, a.clock(), window_);
            count = a.key->state.size();
        }
        // Limit 5 with 3 live entries gives 2; with 5 entries it gives 0 and allowed becomes
        // False, the answer is_allowed gives for the same count.
        const std::int64_t remaining = max_requests_ - count > 0 ? max_requests_ - count : 0;
        nb::dict out;
        out[id<"user_id">()] = user_id;
        out[id<"requests_in_window">()] = nb::int_(count);
        out[id<"max_requests">()] = max_requests_obj_;
        out[id<"window_seconds">()] = window_obj_;
        out[id<"remaining">()] = nb::int_(remaining);
        out[id<"allowed">()] = nb::bool_(remaining > 0);
        return out;
    }

    void reset_all() {
        // Whole-table calls do not go through Access, so they repeat its reentrancy test. It stops
        // code that runs under a user's lock, such as a replaced clock, from clearing a window in
        // the middle of check.
        if (w::t_locks_held) w::raise_reentered();
        table_.reset_all([](Window& window) { window.clear(); });
    }

    std::size_t active_users() {
        if (w::t_locks_held) w::raise_reentered();
        return table_.size();
    }
    std::uint64_t call_count() {
        if (w::t_locks_held) w::raise_reentered();
        return table_.call_count();
    }

    nb::object max_requests() const { return max_requests_obj_; }
    nb::object window_seconds() const { return window_obj_; }
    nb::object max_users() const { return max_users_obj_; }

private:
    // One per-user operation: the id checked, the clock resolved, the user looked up (and
    // pinned), then the user's lock held until the end of the scope.
    struct Access {
        // Declaration order is the protocol: clock, then lookup, then lock. Destruction runs
        // backwards, so the lock is released while the pin still holds the entry. The lock lives
        // inside that entry, so these two members must not be swapped.
        w::Clock clock;
        w::Pin<Window> key;
        w::Held<w::WordLock> held;
        Access(Paceguard& p, nb::handle self, nb::handle user_id)
            : clock(prepare(self, user_id)),
              key(p.table_.lookup(user_id.ptr(), clock, evict_interval(self))),
              held(key->lock) {}
        // Runs before the lookup, so a non-str id or a reentrant call raises with the table
        // untouched. lookup then receives the raw pointer of an id already known to be a str.
        static w::Clock prepare(nb::handle, nb::handle user_id) {
            w::want_str(user_id, "user_id");
            if (w::t_locks_held) w::raise_reentered();
            return module_clock();
        }
    };

    Table table_;
    nb::object max_requests_obj_, window_obj_, max_users_obj_;
    std::int64_t max_requests_;
    double window_;
};

// ----- RateLimitExceededError --------------------------------------------------------------

void error_init(nb::handle self, nb::handle user_id, nb::handle max_requests, nb::handle window_seconds,
                nb::handle retry_after) {
    w::want_str(user_id, "user_id");
    nb::object requests = w::as_int(max_requests, "max_requests");
    nb::object window = w::as_int(window_seconds, "window_seconds");
    const double wait = w::as_float(retry_after, "retry_after");
    cx::set_attr(self, id<"user_id">(), user_id);
    cx::set_attr(self, id<"max_requests">(), requests);
    cx::set_attr(self, id<"window_seconds">(), window);
    nb::object wait_obj = nb::float_(wait);
    cx::set_attr(self, id<"retry_after">(), wait_obj);
    nb::object message = cx::checked(PyUnicode_FromFormat(
        "Rate limit excedido para usuario '%U': %S requisicoes por %Ss. Tente novamente em %Ss.", user_id.ptr(),
        requests.ptr(), window.ptr(), w::one_decimal(wait).ptr()));
    // Exception's own __init__ sets args to the finished text. Without this call str(exc) would
    // come from the raw positional arguments, or be empty when they arrive as keywords, as they do
    // from check.
    cx::call(cx::attr(cx::type_object(reinterpret_cast<PyTypeObject*>(PyExc_Exception)), id<"__init__">()), self,
             message);
}

using Self = nb::handle_t<Paceguard>;

// inst_ready is false for an object made by __new__ alone or by a subclass whose __init__ skipped
// the base one. No Paceguard has been constructed in its storage, so reading it would be undefined
// behaviour.
Paceguard* self_of(nb::handle self) {
    if (!nb::inst_ready(self)) cx::raise(PyExc_TypeError, "Paceguard.__init__() was not called");
    return nb::inst_ptr<Paceguard>(self);
}

}  // namespace

CX_MODULE_INIT(paceguard, m) {
    m.doc() = "Per-user request limiter over a sliding window of time.";
    nb::handle time_module = cx::mod<"time">();
    w::remember_monotonic(cx::attr(time_module, id<"monotonic">()));
    m.attr("time") = time_module;

    nb::dict ns;
    ns["__doc__"] =
        "Erro lançado quando um usuário excede o limite de requisições.\n\n"
        "Atributos:\n"
        "    user_id: identificador do usuário que excedeu o limite.\n"
        "    max_requests: limite de requisições da janela.\n"
        "    window_seconds: duração da janela em segundos.\n"
        "    retry_after: segundos até a próxima requisição ser aceita.\n";
    nb::object error = cx::make_class(cx::here::name, "RateLimitExceededError",
                                      nb::make_tuple(nb::handle(PyExc_Exception)), ns);
    nb::object init = nb::cpp_function(
        &error_init, nb::arg("self"), nb::arg("user_id"), nb::arg("max_requests"), nb::arg("window_seconds"),
        nb::arg("retry_after"),
        nb::sig("def __init__(self, user_id: str, max_requests: int, window_seconds: int, "
                "retry_after: float) -> None"));
    cx::add_method(error, "__init__", cx::as_builtin(init, cx::here::name, "__init__"));
    g_error = error.inc_ref().ptr();
    m.attr("RateLimitExceededError") = error;

    nb::class_<Paceguard> cls(
        m, "Paceguard",
        "Limitador de requisições por usuário com janela deslizante.\n\n"
        "Cada user_id tem sua própria janela de `window_seconds` segundos, na qual cabem até\n"
        "`max_requests` requisições. Seguro para várias threads e para uso em código assíncrono\n"
        "(nenhuma operação aguarda ou dorme). Usuários ociosos por duas janelas são removidos\n"
        "automaticamente.\n\n"
        "Args:\n"
        "    max_requests: requisições permitidas por janela (positivo).\n"
        "    window_seconds: duração da janela em segundos (positivo).\n"
        "    max_users: quantidade de usuários a partir da qual a limpeza de ociosos é forçada.\n");
    cls.def(
            "__init__",
            [](Paceguard* self, nb::handle max_requests, nb::handle window_seconds, nb::handle max_users) {
                // Conversions and range tests come before the placement new: if one raises, no
                // Paceguard exists in the storage and the instance stays not ready.
                nb::object requests = w::as_int(max_requests, "max_requests");
                nb::object window = w::as_int(window_seconds, "window_seconds");
                nb::object users = w::as_int(max_users, "max_users");
                if (w::saturate(requests) <= 0) cx::raise(PyExc_ValueError, "max_requests deve ser positivo");
                if (w::saturate(window) <= 0) cx::raise(PyExc_ValueError, "window_seconds deve ser positivo");
                new (self) Paceguard(std::move(requests), std::move(window), std::move(users));
            },
            nb::arg("max_requests"), nb::arg("window_seconds"), nb::arg("max_users") = 10000,
            nb::sig("def __init__(self, max_requests: int, window_seconds: int, max_users: int = 10000) -> None"))
        .def_prop_ro("active_users", &Paceguard::active_users, "Quantidade de usuários mantidos na tabela.")
        .def_prop_ro("_max_requests", &Paceguard::max_requests)
        .def_prop_ro("_window_seconds", &Paceguard::window_seconds)
        .def_prop_ro("_max_users", &Paceguard::max_users)
        .def_prop_ro("_call_count", &Paceguard::call_count)
        .def(
            "is_allowed",
            [](Self self, nb::handle user_id) { return self_of(self)->is_allowed(self, user_id); },
            nb::arg("user_id"), nb::sig("def is_allowed(self, user_id: str) -> bool"),
            "Verifica se o usuário pode fazer mais uma requisição.\n\nNão registra a requisição.")
        .def(
            "check",
            [](Self self, nb::handle user_id) { self_of(self)->check(self, user_id); },
            nb::arg("user_id"), nb::sig("def check(self, user_id: str) -> None"),
            "Verifica e registra uma requisição do usuário.\n\n"
            "Raises:\n    RateLimitExceededError: quando o usuário excedeu o limite da janela.")
        .def(
            "reset", [](Self self, nb::handle user_id) { self_of(self)->reset(self, user_id); },
            nb::arg("user_id"), nb::sig("def reset(self, user_id: str) -> None"),
            "Limpa o contador de requisições do usuário.")
        .def(
            "reset_all", [](Self self) { self_of(self)->reset_all(); },
            "Limpa as janelas de todos os usuários, mantendo-os na tabela.")
        .def(
            "get_stats",
            [](Self self, nb::handle user_id) { return self_of(self)->get_stats(self, user_id); },
            nb::arg("user_id"), nb::sig("def get_stats(self, user_id: str) -> dict[str, Any]"),
            "Retorna estatísticas do uso atual do usuário.");
    cls.attr("_EVICT_INTERVAL") = kEvictInterval;
}
