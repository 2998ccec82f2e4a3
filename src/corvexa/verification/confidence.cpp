// Token log-probability functions for the groundedness verifier: pure extractors plus a
// duck-typed client wrapper. The agent SDK drops each choice's log-probabilities when it
// converts a chat completion into its own response record, so capture has to happen at
// the client boundary, before that conversion.
#include "cx/bridge.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kModule = "corvexa.verification.confidence";

nb::object make_class(const char* name, const char* doc) {
    nb::dict ns;
    ns["__module__"] = kModule;
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    return cx::type_object(&PyType_Type)(name, nb::make_tuple(cx::type_object(&PyBaseObject_Type)), ns);
}

nb::object module_attr(const char* name) { return cx::import(kModule).attr(name); }

// The wrapped client's chat-completions create, looked up afresh at every call.
nb::object inner_create(nb::handle owner) {
    return owner.attr("_inner").attr("chat").attr("completions").attr("create");
}

// A back-end that refuses the log-probability keywords says so in its error text, or
// answers 400 naming an unsupported or unknown parameter.
bool is_logprob_refusal(nb::handle exc) {
    nb::object message = nb::str(exc).attr("lower")();
    auto contains = [&](const char* word) {
        int r = PySequence_Contains(message.ptr(), nb::str(word).ptr());
        if (r < 0) throw nb::python_error();
        return r == 1;
    };
    if (contains("logprob")) return true;
    nb::object status = cx::getattr_or(exc, "status_code", nb::none());
    nb::object four_hundred = nb::int_(400);
    int eq = PyObject_RichCompareBool(status.ptr(), four_hundred.ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    return eq == 1 && (contains("unsupported") || contains("unknown parameter"));
}

// choices[0].logprobs.content, or an invalid object when the path is absent.
nb::object first_choice_content(nb::handle response) {
    PyObject* choices = PyObject_GetAttrString(response.ptr(), "choices");
    if (!choices) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return {};
    }
    nb::object choices_obj = nb::steal(choices);
    nb::object zero = nb::int_(0);
    PyObject* first = PyObject_GetItem(choices_obj.ptr(), zero.ptr());
    if (!first) {
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw nb::python_error();
        PyErr_Clear();
        return {};
    }
    nb::object logprobs = cx::getattr_or(nb::steal(first), "logprobs", nb::none());
    if (logprobs.is_none()) return {};
    nb::object marker = cx::checked(PyObject_CallNoArgs(cx::type_object(&PyBaseObject_Type).ptr()));
    nb::object content = cx::getattr_or(logprobs, "content", marker);
    if (content.is(marker)) return {};
    return content;
}

cx::Coro capture_create(nb::object owner, nb::dict caller_kwargs) {
    nb::dict request;
    for (auto [k, v] : caller_kwargs) request[k] = v;
    request["logprobs"] = true;
    nb::object top = owner.attr("_top_logprobs");
    if (!top.is_none()) request["top_logprobs"] = top;

    nb::object response;
    bool refused = false;
    try {
        response = co_await cx::py_await(inner_create(owner)(**request));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        owner.attr("last_logprobs") = nb::none();
        if (!is_logprob_refusal(e.value())) throw;
        refused = true;
    }
    if (refused) {
        // One plain retry with exactly what the caller asked for.
        nb::object plain = co_await cx::py_await(inner_create(owner)(**caller_kwargs));
        co_return plain;
    }

    nb::object content = first_choice_content(response);
    nb::object entries = nb::none();
    if (content.is_valid() && !content.is_none()) {
        nb::object listed = cx::checked(PySequence_List(content.ptr()));
        if (nb::len(listed) > 0) entries = listed;
    }
    owner.attr("last_logprobs") = entries;
    co_return response;
}

nb::object completions_create(nb::object self, nb::kwargs kwargs) {
    return cx::to_python(capture_create(self.attr("_owner"), nb::dict(kwargs)), "create");
}

void client_init(nb::object self, nb::object inner, nb::object top_logprobs) {
    cx::check_exact_or_none(top_logprobs, &PyLong_Type, "top_logprobs");
    self.attr("_inner") = inner;
    self.attr("_top_logprobs") = top_logprobs;
    self.attr("last_logprobs") = nb::none();
    nb::object chat = module_attr("_CaptureChat")();
    nb::object completions = module_attr("_CaptureCompletions")();
    completions.attr("_owner") = self;
    chat.attr("completions") = completions;
    self.attr("chat") = chat;
}

// Reached only for names the wrapper lacks: they answer as the wrapped client's.
nb::object client_getattr(nb::object self, nb::str name) {
    nb::object own = cx::checked(PyObject_GenericGetDict(self.ptr(), nullptr));
    PyObject* inner = PyDict_GetItemString(own.ptr(), "_inner");
    if (!inner) {
        // Not constructed yet (copying, unpickling): nothing to forward to.
        PyErr_SetObject(PyExc_AttributeError, name.ptr());
        throw nb::python_error();
    }
    return nb::borrow(inner).attr(name);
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
