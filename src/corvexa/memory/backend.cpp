// The long-term memory a host plugs into a network: before each turn the history step asks it
// what the user shared in earlier sessions (corvexa._history). Hosts subclass MemoryBackend and
// implement `recall` as a coroutine over their own store.
#include "cx/api.hpp"
#include "cx/builtin.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

CX_MODULE_INIT(backend, m) {
    m.doc() = "The long-term memory back-end interface of a network.";
    nb::dict ns;
    ns["__doc__"] =
        "Long-term memory of a network's users. Subclasses implement `recall(user_id, messages)` as a "
        "coroutine answering the facts kept from the user's earlier sessions as text, or None when there "
        "are none; the history step puts that text before the conversation as one system message.";
    nb::object recall = nb::cpp_function(
        [](nb::handle self, nb::handle, nb::handle) -> nb::object {
            cx::raise(PyExc_NotImplementedError, "%s.recall() is not implemented",
                      cx::py_type_name(self).c_str());
        },
        nb::name("recall"), nb::arg("self"), nb::arg("user_id"), nb::arg("messages"),
        nb::sig("def recall(self, user_id: str, messages: list[typing.Any]) -> typing.Awaitable[str | None]"),
        "The facts kept from the user's earlier sessions, as text (None or \"\" when there are none). "
        "`messages` is the conversation of the turn about to run.");
    ns["recall"] = cx::checked(PyInstanceMethod_New(cx::as_builtin(recall, cx::here::name, "recall").ptr()));
    m.attr("MemoryBackend") =
        cx::make_class(cx::here::name, "MemoryBackend", nb::make_tuple(cx::type_object(&PyBaseObject_Type)), ns);
}
