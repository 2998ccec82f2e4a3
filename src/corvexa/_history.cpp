// What happens to a conversation before each turn of a network: the history window trims old
// messages, the memory back-end adds what the user shared in earlier sessions, and the host's
// pre-run hook has the last word.
#include "cx/api.hpp"
#include "cx/builtin.hpp"
#include "cx/bridge.hpp"
#include "cx/init.hpp"
#include "cx/items.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;
using cx::id;

namespace {

// Installed as `__post_init__` of HistoryWindow, so a bad limit fails when the window is built and
// not in some later turn. None means no limit. The exact type check also refuses True, because
// bool is a subclass of int.
void window_post_init(nb::handle self) {
    nb::object n = cx::attr(self, id<"max_messages">());
    if (n.is_none()) return;
    if (!PyLong_CheckExact(n.ptr()))
        cx::raise(PyExc_TypeError, "max_messages must be int or None, not %s", cx::py_type_name(n).c_str());
    // A number too large for long sets overflow to 1 and is accepted, since it is certainly at
    // least 1; one too far below zero sets -1 and is refused like 0. 10**30 therefore passes here,
    // and apply_window later treats it as no limit.
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(n.ptr(), &overflow);
    if (overflow < 0 || (overflow == 0 && value < 1))
        cx::raise(PyExc_ValueError, "max_messages must be at least 1, not %S", n.ptr());
}

// item.get(key) for a message mapping; None for anything else.
nb::object field(nb::handle item, nb::handle key) {
    if (!PyDict_Check(item.ptr())) return nb::none();
    PyObject* v = PyDict_GetItemWithError(item.ptr(), key.ptr());
    // A null result means either an absent key or an error raised while hashing or comparing it;
    // only the pending exception tells the two apart.
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return nb::borrow(v);
}

// A value that is no str, such as the None that field() gives for an absent key, compares as false
// and raises nothing.
bool equals(nb::handle value, const char* text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

bool is_instruction(nb::handle item) {
    nb::object role = field(item, id<"role">());
    return equals(role, "system") || equals(role, "developer");
}

// A tool result whose call was cut away: the model APIs refuse a conversation that starts so.
bool is_orphan_result(nb::handle item) {
    nb::object type = field(item, id<"type">());
    return equals(type, "function_call_output") || equals(field(item, id<"role">()), "tool");
}

// Messages are read from a snapshot of the list: a message's own code (a key's __eq__) may
// change the caller's list while it is read.
using Messages = std::vector<nb::object>;

// Counts the unbroken run at the start: for system, developer, user, system the result is 2, and
// the last one is treated as an ordinary message.
size_t leading_instructions(const Messages& messages) {
    size_t i = 0;
    while (i < messages.size() && is_instruction(messages[i])) ++i;
    return i;
}

// Leading system messages stay; of the rest the newest `max_messages` are kept.
nb::list apply_window(nb::handle window, nb::list messages) {
    nb::object limit = cx::attr(window, id<"max_messages">());
    if (limit.is_none()) return messages;
    // The window is read by attribute only, so a limit that never went through window_post_init is
    // checked again here. A result of -1 is an error only when an exception is pending; an
    // overflow also gives -1 but leaves none.
    int overflow = 0;
    const long long max = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
    if (max == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return messages;
    if (overflow < 0 || max < 1) cx::raise(PyExc_ValueError, "history_window.max_messages must be at least 1");
    const Messages items = cx::seq_items(messages);
    const size_t n = items.size();
    const size_t head = leading_instructions(items);
    if (static_cast<long long>(n - head) <= max) return messages;
    // Two system messages and ten others with a limit of 3 give n = 12 and start = 9. Because n -
    // head is larger than max here, start lies beyond head and no leading message is copied twice.
    // Tool results at the cut are then skipped, so fewer than `max` messages may remain.
    size_t start = n - static_cast<size_t>(max);
    while (start < n && is_orphan_result(items[start])) ++start;
    nb::list out;
    for (size_t i = 0; i < head; ++i) out.append(items[i]);
    for (size_t i = start; i < n; ++i) out.append(items[i]);
    return out;
}

nb::object user_id_of(nb::handle network) {
    nb::object user = cx::attr_or(network, id<"loaded_user_context">(), nb::none());
    if (user.is_none()) return nb::none();
    nb::object uid = cx::attr_or(user, id<"user_id">(), nb::none());
    if (!PyUnicode_Check(uid.ptr()) || PyUnicode_GET_LENGTH(uid.ptr()) == 0) return nb::none();
    return uid;
}

// The steps build on each other: the window cuts first, so the memory message does not count
// against the limit, and the hook sees the result of both. Parameters are taken by value because
// the coroutine keeps them across its awaits.
cx::Coro prepare(nb::object network, nb::object messages_in) {
    // nb::borrow checks no type, so the list check in apply_pre_run_hook has to come first.
    nb::list messages = nb::borrow<nb::list>(messages_in);
    nb::object window = cx::attr_or(network, id<"history_window">(), nb::none());
    if (!window.is_none()) messages = apply_window(window, messages);

    nb::object backend = cx::attr_or(network, id<"memory_backend">(), nb::none());
    if (!backend.is_none()) {
        nb::object tag = cx::attr_or(network, id<"memory_context_block_tag">(), nb::none());
        if (!PyUnicode_Check(tag.ptr()) || PyUnicode_GET_LENGTH(tag.ptr()) == 0) {
            // The agents were built without the instructions that say how to treat the memory
            // message (and that numbers from it are never cited): leave memory out.
            if (!cx::truthy(cx::attr_or(network, id<"_warned_memory_block_missing">(), nb::bool_(false)))) {
                cx::log(cx::here::logger(), cx::WARNING,
                        "memory_backend is set but memory_context_block_tag is not: the agents carry no memory "
                        "instructions, so no memory is added to the conversation.");
                cx::set_attr(network, id<"_warned_memory_block_missing">(), nb::bool_(true));
            }
        } else if (nb::object uid = user_id_of(network); !uid.is_none()) {
            // The back-end is given the messages as the window left them, not the full
            // conversation.
            nb::object recalled =
                co_await cx::py_await(cx::call_method(backend, id<"recall">(), uid, messages));
            if (!recalled.is_none() && !PyUnicode_Check(recalled.ptr()))
                cx::raise(PyExc_TypeError, "memory_backend.recall() must return str or None, not %s",
                          cx::py_type_name(recalled).c_str());
            if (cx::truthy(recalled)) {
                nb::dict note;
                note[id<"role">()] = nb::str("system");
                note[id<"content">()] = cx::concat({nb::str("<"), tag, nb::str(">\n"), recalled, nb::str("\n</"), tag,
                                                    nb::str(">")});
                // Built as a new list because `messages` may still be the caller's own list, which
                // apply_window returns untouched when nothing had to be cut.
                nb::list with_note;
                const Messages items = cx::seq_items(messages);
                const size_t head = leading_instructions(items);
                for (size_t i = 0; i < head; ++i) with_note.append(items[i]);
                with_note.append(note);
                for (size_t i = head; i < items.size(); ++i) with_note.append(items[i]);
                messages = with_note;
            }
        }
    }

    nb::object hook = cx::attr_or(network, id<"pre_run_hook">(), nb::none());
    if (hook.is_none()) co_return messages;
    nb::object changed = co_await cx::py_await(cx::call(hook, messages));
    // A hook that edits the list in place and returns None still has its effect, as the same list
    // object goes on to the turn.
    if (changed.is_none()) co_return messages;
    if (!PyList_Check(changed.ptr()))
        cx::raise(PyExc_TypeError, "pre_run_hook must return a list or None, not %s", cx::py_type_name(changed).c_str());
    co_return changed;
}

}  // namespace

CX_MODULE_INIT(_history, m) {
    m.doc() = "The step applied to a conversation before every turn of a network.";
    nb::object optional_int =
        cx::attr(cx::mod<"typing">(), id<"Optional">())[cx::type_object(&PyLong_Type)];
    nb::dict ns;
    // PyInstanceMethod_New makes the function bind to the instance when it is looked up on the
    // class, so that it receives `self`.
    nb::object post_init = nb::cpp_function(&window_post_init, nb::name("__post_init__"), nb::arg("self"),
                                            nb::sig("def __post_init__(self) -> None"));
    ns["__post_init__"] = cx::checked(PyInstanceMethod_New(cx::as_builtin(post_init, cx::here::name, "__post_init__").ptr()));
    m.attr("HistoryWindow") = cx::make_dataclass(
        cx::here::name, "HistoryWindow", {{"max_messages", optional_int, nb::none()}}, false, ns,
        "How much of a conversation a turn sees: the leading system messages and the newest `max_messages` "
        "of the rest (None: everything). A cut never leaves a tool result without its call.");

    m.def(
        "apply_pre_run_hook",
        [](nb::object network, nb::object messages) {
            cx::check_list(messages, "messages");
            return cx::to_python(prepare(network, messages), "apply_pre_run_hook");
        },
        nb::arg("network").none(), nb::arg("messages").none(),
        "The message list a turn of `network` runs on: `messages` cut to the network's `history_window`, "
        "with the `memory_backend`'s recollection of the loaded user as a system message wrapped in the "
        "network's `memory_context_block_tag` (after the leading system messages), then passed to the "
        "network's `pre_run_hook`, whose returned list (when not None) replaces it.");
    cx::publish_coroutine_functions(m, {"apply_pre_run_hook"});
}
