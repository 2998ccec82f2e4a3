// Token log-probability functions for the groundedness verifier: pure extractors plus a
// duck-typed client wrapper. The agent SDK drops each choice's log-probabilities when it
// converts a chat completion into its own response record, so capture has to happen at
// the client boundary, before that conversion.
#include "cx/api.hpp"
#include "cx/bridge.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

namespace {

using cx::id;

nb::object make_class(const char* name, const char* doc) {
    nb::dict ns;
    ns["__doc__"] = doc;
    return cx::make_class(cx::here::name, name, nb::make_tuple(cx::type_object(&PyBaseObject_Type)), ns);
}

// The wrapped client's chat-completions create, looked up afresh at every call.
nb::object inner_create(nb::handle owner) {
    nb::object inner = cx::attr(owner, id<"_inner">());
    return cx::attr(cx::attr(cx::attr(inner, id<"chat">()), id<"completions">()), id<"create">());
}

bool contains(nb::handle text, const char* word) {
    int r = PySequence_Contains(text.ptr(), nb::str(word).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// A back-end that refuses the log-probability keywords says so in its error text, or
// answers 400 naming an unsupported or unknown parameter.
bool is_logprob_refusal(nb::handle exc) {
    nb::object message = cx::call_method(cx::checked(PyObject_Str(exc.ptr())), id<"lower">());
    if (contains(message, "logprob")) return true;
    nb::object status = cx::attr_or(exc, id<"status_code">(), nb::none());
    nb::object four_hundred = nb::int_(400);
    int eq = PyObject_RichCompareBool(status.ptr(), four_hundred.ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    return eq == 1 && (contains(message, "unsupported") || contains(message, "unknown parameter"));
}

// choices[0].logprobs.content, or an invalid object when the path is absent.
nb::object first_choice_content(nb::handle response) {
    nb::object choices = cx::attr_opt(response, id<"choices">());
    if (!choices.is_valid()) return {};
    nb::object zero = nb::int_(0);
    PyObject* first = PyObject_GetItem(choices.ptr(), zero.ptr());
    if (!first) {
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw nb::python_error();
        PyErr_Clear();
        return {};
    }
    nb::object logprobs = cx::attr_or(nb::steal(first), id<"logprobs">(), nb::none());
    if (logprobs.is_none()) return {};
    return cx::attr_opt(logprobs, id<"content">());
}

nb::object call_with(nb::handle fn, nb::handle kwargs) {
    nb::object no_args = nb::steal(PyTuple_New(0));
    return cx::checked(PyObject_Call(fn.ptr(), no_args.ptr(), kwargs.ptr()));
}

cx::Coro capture_create(nb::object owner, nb::dict caller_kwargs) {
    nb::dict request = nb::borrow<nb::dict>(cx::checked(PyDict_Copy(caller_kwargs.ptr())));
    request[id<"logprobs">()] = nb::bool_(true);
    nb::object top = cx::attr(owner, id<"_top_logprobs">());
    if (!top.is_none()) request[id<"top_logprobs">()] = top;

    nb::object response;
    bool refused = false;
    try {
        response = co_await cx::py_await(call_with(inner_create(owner), request));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        cx::set_attr(owner, id<"last_logprobs">(), nb::none());
        if (!is_logprob_refusal(e.value())) throw;
        refused = true;
    }
    if (refused) {
        // One plain retry with exactly what the caller asked for.
        nb::object plain = co_await cx::py_await(call_with(inner_create(owner), caller_kwargs));
        co_return plain;
    }

    nb::object content = first_choice_content(response);
    nb::object entries = nb::none();
    if (content.is_valid() && !content.is_none()) {
        nb::object listed = cx::checked(PySequence_List(content.ptr()));
        if (PyList_GET_SIZE(listed.ptr()) > 0) entries = listed;
    }
    cx::set_attr(owner, id<"last_logprobs">(), entries);
    co_return response;
}

nb::object completions_create(nb::object self, nb::kwargs kwargs) {
    return cx::to_python(capture_create(cx::attr(self, id<"_owner">()), nb::dict(kwargs)), "create");
}

void client_init(nb::object self, nb::object inner, nb::object top_logprobs) {
    cx::check_exact_or_none(top_logprobs, &PyLong_Type, "top_logprobs");
    cx::set_attr(self, id<"_inner">(), inner);
    cx::set_attr(self, id<"_top_logprobs">(), top_logprobs);
    cx::set_attr(self, id<"last_logprobs">(), nb::none());
    nb::handle m = cx::here::module();
    nb::object chat = cx::call(cx::attr(m, id<"_CaptureChat">()));
    nb::object completions = cx::call(cx::attr(m, id<"_CaptureCompletions">()));
    cx::set_attr(completions, id<"_owner">(), self);
    cx::set_attr(chat, id<"completions">(), completions);
    cx::set_attr(self, id<"chat">(), chat);
}

// Reached only for names the wrapper lacks: they answer as the wrapped client's.
nb::object client_getattr(nb::object self, nb::str name) {
    nb::object own = cx::checked(PyObject_GenericGetDict(self.ptr(), nullptr));
    PyObject* inner = PyDict_GetItemWithError(own.ptr(), id<"_inner">().ptr());  // borrowed
    if (!inner) {
        if (PyErr_Occurred()) throw nb::python_error();
        // Not constructed yet (copying, unpickling): nothing to forward to.
        PyErr_SetObject(PyExc_AttributeError, name.ptr());
        throw nb::python_error();
    }
    return cx::attr(inner, name);
}

}  // namespace

NB_MODULE(confidence, m) {
    m.doc() =
        "Token log-probability functions for the groundedness verifier: pure extractors plus a duck-typed "
        "client wrapper. The agent SDK keeps only the output, usage and response id of a chat completion and "
        "drops each choice's log-probabilities, so the wrapper captures them at the client boundary.";

    nb::object completions = make_class("_CaptureCompletions", "Chat-completions namespace of a capture wrapper.");
    cx::add_method(completions, "create",
                   nb::cpp_function(&completions_create, nb::arg("self"), nb::arg("kwargs"),
                                    "Chat completion through the wrapped client, asking for log-probabilities "
                                    "(one plain retry when the back-end refuses them)."));
    m.attr("_CaptureCompletions") = completions;
    m.attr("_CaptureChat") = make_class("_CaptureChat", "Chat namespace of a capture wrapper.");

    nb::object client = make_class(
        "LogprobCaptureClient",
        "Wraps an asynchronous OpenAI-compatible client and keeps the token log-probabilities of the latest "
        "chat completion made through it in `last_logprobs`; every other attribute is the wrapped client's.");
    cx::add_method(client, "__init__",
                   nb::cpp_function(&client_init, nb::arg("self"), nb::arg("inner"), nb::kw_only(),
                                    nb::arg("top_logprobs") = nb::none()));
    cx::add_method(client, "__getattr__", nb::cpp_function(&client_getattr, nb::arg("self"), nb::arg("name")));
    m.attr("LogprobCaptureClient") = client;
}
