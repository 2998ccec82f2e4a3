// Agent tools that hand long-running work to the job router and read a job's state back.
//
// Each tool call makes at most one HTTP request and always answers one JSON text: an agent
// tool that raised would end the agent's turn, so a momentarily unreachable job service must
// read as an error the agent can act on. Nothing is retried (a dispatch spends quota on the
// runner's side) and nothing is kept between calls: the settings are read from the
// environment on every request and every request has its own client.
#include "cx/api.hpp"
#include "cx/bridge.hpp"
#include "cx/builtin.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/outbound.hpp"
#include "cx/py.hpp"
#include "cx/secrets.hpp"
#include "cx/tool.hpp"

#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace nb = nanobind;

namespace {

// Name of the request header in which request() sends ROUTER_SECRET to the router.
constexpr const char* kAuthHeader = "x-router-secret";
// Seconds. timeout_seconds() falls back to this when the variable is unset, empty, unparsable, not
// finite, zero or negative.
constexpr double kDefaultTimeout = 30.0;
// What an error detail may hold and how much of an answer is read at all.
constexpr Py_ssize_t kDetailLimit = 500;
// 1,048,576 bytes, counted after any content encoding has been undone, because request() adds up
// the chunks of aiter_bytes(). A body of exactly this size still passes; one byte more marks the
// answer as oversize.
constexpr size_t kBodyLimit = 1u << 20;

// ----- result texts --------------------------------------------------------------------------

// json.dumps(value, ensure_ascii=...) with its other defaults, through encoders made once
// (json.dumps builds a new encoder on every call that sets ensure_ascii=False).
nb::handle make_encoder(bool ensure_ascii) {
    nb::object enc = cx::call_kw(cx::mod_attr<"json", "JSONEncoder">(), {},
                                 {{cx::id<"ensure_ascii">(), nb::bool_(ensure_ascii)}});
    return enc.release();  // kept for the life of the interpreter
}

nb::object dumps(nb::handle value, bool ensure_ascii) {
    // One slot for each setting of ensure_ascii, because an encoder's setting is fixed when it is
    // made.
    static PyObject* unicode = nullptr;
    static PyObject* ascii = nullptr;
    PyObject* encoder = ensure_ascii ? cx::kept(ascii, [] { return make_encoder(true).ptr(); })
                                     : cx::kept(unicode, [] { return make_encoder(false).ptr(); });
    return cx::call_method(encoder, cx::id<"encode">(), value);
}

// Later members with the name of an earlier one replace its value in place.
void merge(nb::dict& into, nb::handle members) {
    // An invalid handle is the default of the `extras` parameters and means that there is nothing
    // to add, just as None does.
    if (!members.is_valid() || members.is_none()) return;
    if (PyDict_Update(into.ptr(), members.ptr()) < 0) throw nb::python_error();
}

// "status" is set before the merge so that it leads the JSON text. A field that is itself named
// "status" would replace "ok", which is why success_fields() nests the router's answer under "job"
// instead of spreading its members.
nb::object ok_text(nb::handle fields) {
    nb::dict d;
    d["status"] = "ok";
    merge(d, fields);
    return dumps(d, false);
}

// The shape of an error: status, error and detail first, then the extras in their own order.
// `code` is the word an agent can branch on, `detail` the sentence it can read.
nb::object error_text(nb::handle code, nb::handle detail, nb::handle extras = nb::handle()) {
    nb::dict d;
    d["status"] = "error";
    d["error"] = code;
    d["detail"] = detail;
    merge(d, extras);
    return dumps(d, false);
}

nb::object error_text(const char* code, nb::handle detail, nb::handle extras = nb::handle()) {
    return error_text(nb::str(code), detail, extras);
}

nb::object error_text(const char* code, const char* detail) { return error_text(nb::str(code), nb::str(detail)); }

// Folds HTTP statuses into the few words an agent has to tell apart: 422 becomes
// "invalid_request", 500 "http_error". The exact number is not lost, since judge() adds it as
// http_status. The module's _ERROR_CODES is filled from a separate list of statuses, so a new case
// here has to be added there too.
const char* error_code(long status) {
    switch (status) {
        case 400: case 422: return "invalid_request";
        case 401: case 403: return "unauthorized";
        case 404: return "not_found";
        case 503: return "unavailable";
        default: return "http_error";
    }
}

// ----- settings ------------------------------------------------------------------------------

nb::object env_stripped(const char* name) {
    nb::object raw = cx::env_text(name);
    // An unset variable and one holding nothing but whitespace both come out as "", so callers
    // need to test the length and nothing else.
    if (raw.is_none()) return nb::str("");
    return cx::call_method(raw, cx::id<"strip">());
}

// Base URL and secret, or the reason the router is not configured (the secret is not read
// when the URL is missing).
const char* read_settings(nb::object& base, nb::object& secret) {
    // The paths passed in start with "/", so trailing slashes go: a base ending in "//" joined
    // with "/jobs" has one slash between them. A value of "/" alone ends up empty and counts as
    // not set.
    base = cx::call_method(env_stripped("ROUTER_URL"), cx::id<"rstrip">(), nb::str("/"));
    if (nb::len(base) == 0) return "ROUTER_URL is not set";
    secret = env_stripped("ROUTER_SECRET");
    if (nb::len(secret) == 0) return "ROUTER_SECRET is not set";
    // Null means success, with both out-parameters filled. On a non-null return `secret` may still
    // be an invalid object, so callers must look at the result before using either.
    return nullptr;
}

// The raising form, for Python callers. request() calls read_settings() itself, because there a
// missing setting has to become a result text.
nb::tuple settings() {
    nb::object base, secret;
    if (const char* missing = read_settings(base, secret)) cx::raise(PyExc_LookupError, "%s", missing);
    return nb::make_tuple(base, secret);
}

double timeout_seconds() {
    nb::object raw = cx::env_text("ROUTER_TIMEOUT_S");
    if (raw.is_none() || nb::len(raw) == 0) return kDefaultTimeout;
    // Accepts what Python's float() accepts, "inf" and "nan" included, which is why the result is
    // tested for being finite below.
    PyObject* number = PyFloat_FromString(raw.ptr());
    if (!number) {
        // A ValueError means that the text is no number. Other errors say nothing about the
        // setting and go up.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
    }
    // Unparsable text becomes NaN so that it shares the branch for infinite and NaN values: "abc"
    // and "inf" both log the warning and give 30.
    const double value = number ? PyFloat_AS_DOUBLE(number) : NAN;
    Py_XDECREF(number);
    // An infinite or not-a-number time-out would let a request hang for ever.
    if (!std::isfinite(value)) {
        cx::log(cx::here::logger(), cx::WARNING, "ROUTER_TIMEOUT_S=%r is not a number; using default", raw);
        return kDefaultTimeout;
    }
    // Zero and negative numbers take the default too, but without a warning: "0" gives 30, "2.5"
    // gives 2.5.
    return value > 0 ? value : kDefaultTimeout;
}

// The time-out as Python's format(t, "g") writes it: 30, 2.5, 1e-05.
std::string general_number(double t) {
    // Six significant digits, and no ".0" added to whole numbers: 1234567.0 would read
    // 1.23457e+06.
    char* text = PyOS_double_to_string(t, 'g', 6, 0, nullptr);
    if (!text) throw nb::python_error();
    std::string out(text);
    // The buffer comes from Python's allocator and has to go back to it; `out` already holds its
    // own copy.
    PyMem_Free(text);
    return out;
}

// ----- reading an answer ---------------------------------------------------------------------

// The router's own words for the agent, without any secret it may quote (an error reply that
// echoes the request headers), hidden before the cut so that no part of one survives it.
nb::object cut(nb::handle text) {
    nb::object clean = cx::without_secrets(text);
    // The limit counts characters, not bytes, and nothing marks the cut: a text of 501 characters
    // just loses its last one.
    if (PyUnicode_GET_LENGTH(clean.ptr()) <= kDetailLimit) return clean;
    return cx::checked(PyUnicode_Substring(clean.ptr(), 0, kDetailLimit));
}

// response.json(), or an invalid object when the body is not JSON (a nesting too deep to
// decode counts as not JSON as well).
nb::object json_or_nothing(nb::handle response) {
    // Decoding errors of both kinds, malformed JSON and bytes that are not valid text, derive from
    // ValueError. A body of `null` is valid JSON and gives None, which callers can tell apart from
    // the invalid object returned for a failure.
    try {
        return cx::call_method(response, cx::id<"json">());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
    }
    return nb::object();
}

nb::object retry_after(nb::handle response) {
    nb::object headers = cx::attr(response, cx::id<"headers">());
    // httpx looks header names up without regard to case.
    nb::object value = cx::call_method(headers, cx::id<"get">(), nb::str("Retry-After"));
    if (value.is_none() || !cx::truthy(value)) return nb::none();
    // Reads a count of seconds, so "120" gives 120. The header's other form, an HTTP date, raises
    // ValueError and ends as None, as does a fraction such as "2.5".
    PyObject* n = PyNumber_Long(value.ptr());
    if (!n) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    return nb::steal(n);
}

// Picks the most telling part of an error answer. A body that is not JSON gives its stripped text;
// an object gives its "detail" member, or the whole object when it has none; other JSON gives its
// Python text. So {"detail": "busy"} reads busy, while {"error": 1} is passed on whole.
nb::object detail_of(nb::handle response) {
    nb::object decoded = json_or_nothing(response);
    if (!decoded.is_valid()) {
        nb::object text = cx::attr(response, cx::id<"text">());
        if (text.is_none()) text = nb::str("");
        return cut(cx::call_method(text, cx::id<"strip">()));
    }
    if (PyDict_Check(decoded.ptr())) {
        PyObject* member = PyDict_GetItemWithError(decoded.ptr(), cx::id<"detail">().ptr());
        // A null pointer stands for a missing key as well as for a failed lookup; the error
        // indicator tells them apart.
        if (!member && PyErr_Occurred()) throw nb::python_error();
        nb::object detail = member ? nb::borrow(member) : decoded;
        // A string is used as it is; dumping it would wrap it in quotes and escape it once more
        // than the result text does anyway.
        if (PyUnicode_Check(detail.ptr())) return cut(detail);
        return cut(dumps(detail, true));
    }
    return cut(nb::str(decoded));
}

// Expects a response with its request attached, since the request's method decides which member is
// returned. Throws when the body is not JSON; judge() turns that into a result text.
nb::dict success_fields(nb::handle response) {
    nb::object decoded = cx::call_method(response, cx::id<"json">());
    nb::object method = cx::attr(cx::attr(response, cx::id<"request">()), cx::id<"method">());
    nb::dict fields;
    if (nb::str("POST").equal(method)) {
        // A POST answer without a job_id, or one that is not an object, still gets the member, as
        // None. That lets judge() tell an accepted job without an id from a GET answer, which has
        // no such member at all.
        nb::object id = nb::none();
        if (PyDict_Check(decoded.ptr())) {
            PyObject* member = PyDict_GetItemWithError(decoded.ptr(), cx::id<"job_id">().ptr());
            if (!member && PyErr_Occurred()) throw nb::python_error();
            if (member) id = nb::borrow(member);
        }
        fields["job_id"] = id;
    } else {
        fields["job"] = decoded;
    }
    return fields;
}

// Turns a complete answer into the result text. `oversize` says that the body was cut at
// kBodyLimit. It matters just for a success, where a cut document cannot be reported as the job;
// an error answer still yields a status and whatever detail the kept part gives.
nb::object judge(nb::handle response, bool oversize) {
    if (cx::truthy(cx::attr(response, cx::id<"is_success">()))) {
        if (oversize) return error_text("bad_response", "job service returned a body over 1 MB");
        nb::dict fields;
        try {
            fields = success_fields(response);
        } catch (nb::python_error& e) {
            // Other exceptions are left to request(), which answers them as an unusable body.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
            return error_text("bad_response", "job service returned a non-JSON body");
        }
        // Finds nothing for a GET, whose fields hold "job", so the test for an empty id applies to
        // dispatches alone. None, "" and 0 are all refused, because the agent could not poll with
        // them.
        PyObject* id = PyDict_GetItemWithError(fields.ptr(), cx::id<"job_id">().ptr());
        if (!id && PyErr_Occurred()) throw nb::python_error();
        if (id && !cx::truthy(id)) return error_text("bad_response", "job service accepted the job without an id");
        return ok_text(fields);
    }
    nb::object status = cx::attr(response, cx::id<"status_code">());
    const long code = PyLong_AsLong(status.ptr());
    if (code == -1 && PyErr_Occurred()) throw nb::python_error();
    // Extras follow the three fixed members. A 503 with Retry-After: 30 gives error "unavailable",
    // the detail, http_status 503 and retry_after 30; without a usable header retry_after is left
    // out rather than sent as null.
    nb::dict extras;
    extras["http_status"] = status;
    nb::object after = retry_after(response);
    if (!after.is_none()) extras["retry_after"] = after;
    return error_text(error_code(code), detail_of(response), extras);
}

// ----- logging a failed exchange -------------------------------------------------------------

// Logs a failed exchange with its traceback but without the exception's text: messages of the
// HTTP stack can quote a header value or a part of the URL, and neither may reach the log.
void log_failure(const char* message, nb::handle method, nb::handle path, nb::handle exc) {
    nb::handle lg = cx::here::logger();
    if (!cx::log_enabled(lg, cx::ERROR)) return;
    PyTypeObject* type = Py_TYPE(exc.ptr());
    nb::object info;
    nb::object empty = nb::steal(PyTuple_New(0));
    // Makes an empty exception of the same class through tp_new, bypassing __init__, which may
    // demand a message. Logged in place of the original, it shows the class and no text. It has no
    // cause or context either, so the messages of chained exceptions stay out of the log as well.
    PyObject* blank = empty.is_valid() && type->tp_new ? type->tp_new(type, empty.ptr(), nullptr) : nullptr;
    if (blank && PyExceptionInstance_Check(blank)) {
        // The traceback is taken from the original, so the log still shows where the exchange
        // failed.
        nb::object traceback = nb::steal(PyException_GetTraceback(exc.ptr()));
        info = nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(type)), nb::steal(blank),
                              traceback.is_valid() ? traceback : nb::none());
    } else {
        Py_XDECREF(blank);
        // A failed tp_new leaves a Python error set, which would upset the logging call that
        // follows. The record is then written without exception information.
        PyErr_Clear();
    }
    cx::log_call(lg, cx::ERROR, message, nb::make_tuple(method, path), info);
}

// True for Python exceptions derived from Exception. Cancellation, KeyboardInterrupt and C++
// exceptions give false: they are interruptions, not outcomes of the exchange. The stored
// exception has to be rethrown for its type to be seen.
bool is_plain_exception(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (nb::python_error& e) {
        return e.matches(PyExc_Exception);
    } catch (...) {
        return false;
    }
}

// ----- one request ---------------------------------------------------------------------------

nb::object rebuilt_response(nb::handle httpx, nb::handle response, const std::string& body) {
    // The body was decoded while it was read; the copy must not be decoded again.
    nb::object headers = cx::call_method(cx::attr(response, cx::id<"headers">()), cx::id<"copy">());
    // The None is pop's default, so an answer that was not encoded raises no KeyError.
    cx::call_method(headers, cx::id<"pop">(), nb::str("content-encoding"), nb::none());
    nb::object content = nb::bytes(body.data(), body.size());
    // Unlike the streamed original, this response holds its whole body, so json() and text work
    // after the connection is closed. The request is carried over because success_fields() reads
    // its method.
    return cx::call_kw(cx::attr(httpx, cx::id<"Response">()), {cx::attr(response, cx::id<"status_code">())},
                       {{cx::id<"headers">(), headers},
                        {cx::id<"content">(), content},
                        {cx::id<"request">(), cx::attr(response, cx::id<"request">())}});
}

void append_chunk(std::string& body, nb::handle chunk) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    // `data` points into the chunk, so the bytes are copied while the chunk is alive. The explicit
    // size keeps zero bytes intact.
    if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) < 0) throw nb::python_error();
    body.append(data, static_cast<size_t>(size));
}

// A clean-up that fails after the answer was read changes nothing, but an interruption
// (cancellation) raised while closing always goes on.
void keep_failure(std::exception_ptr& kept, std::exception_ptr next) {
    // An interruption takes the place of an earlier failure too: if the request timed out and the
    // task is cancelled during the closing, the cancellation goes up and no timeout text is
    // returned.
    if (!is_plain_exception(next)) kept = next;
}

// Works in stages: settings and URL check, the exchange, closing, then judging. Outcomes of the
// first two stages that need no network return before a client exists. Ordinary exceptions from
// the exchange or from judging become result texts, while interruptions leave the coroutine as
// exceptions.
cx::Coro request(nb::object method, nb::object path, nb::object payload) {
    nb::handle httpx = cx::mod<"httpx">();
    nb::object base, secret;
    if (const char* missing = read_settings(base, secret)) co_return error_text("not_configured", missing);
    // The shared secret and the task text never cross the network in clear: the rule is checked
    // on the URL as it is sent (a path can change where "base + path" points).
    nb::object url = cx::concat({base, path});
    if (nb::object refusal = cx::plain_http_refusal(url, "ROUTER_URL"); refusal.is_valid()) {
        cx::log(cx::here::logger(), cx::ERROR, "%s; the job service is not called", refusal);
        co_return error_text(nb::str("not_configured"), refusal);
    }
    // Read once, so that the timeout message below quotes the value the client was really given.
    const double timeout = timeout_seconds();

    // Declared outside the try so that the closing loop can reach whatever was opened before a
    // failure. The failure is stored, not handled in place, because C++ does not allow co_await
    // inside a catch handler and closing has to await.
    nb::object client, response, chunks, answer;
    std::string body;
    bool oversize = false;
    std::exception_ptr failure;
    try {
        // With trust_env on, httpx takes proxy settings from the environment; it is turned off for
        // a URL that cx::goes_direct() accepts.
        client = cx::call_kw(cx::attr(httpx, cx::id<"AsyncClient">()), {},
                             {{cx::id<"timeout">(), nb::float_(timeout)},
                              {cx::id<"trust_env">(), nb::bool_(!cx::goes_direct(url))}});
        nb::dict headers;
        headers[kAuthHeader] = secret;
        // A payload of None, as poll() passes it, makes httpx build the request without a body.
        nb::object built = cx::call_method_kw(client, cx::id<"build_request">(), {method, url},
                                              {{cx::id<"json">(), payload}, {cx::id<"headers">(), headers}});
        // Streaming makes send() return once the headers are in. Without it httpx would load the
        // whole body first, and the size limit below would come too late.
        nb::object sent = cx::call_method_kw(client, cx::id<"send">(), {built}, {{cx::id<"stream">(), nb::bool_(true)}});
        response = co_await cx::py_await(std::move(sent));
        chunks = cx::aiter(cx::call_method(response, cx::id<"aiter_bytes">()));
        while (true) {
            nb::object chunk = co_await cx::py_anext(chunks);
            // An invalid chunk marks the end of the stream.
            if (!chunk.is_valid()) break;
            append_chunk(body, chunk);
            // Checked after each chunk, so the buffer can exceed the limit by at most one chunk
            // before it is trimmed. With 1,048,000 bytes held and 1,000 more arriving, the
            // 1,049,000 are cut back to 1,048,576 and reading stops.
            if (body.size() > kBodyLimit) {
                body.resize(kBodyLimit);
                oversize = true;
                break;
            }
        }
        answer = rebuilt_response(httpx, response, body);
    } catch (...) {
        failure = std::current_exception();
    }
    body.clear();

    // Close whatever was opened, whatever happened: the answer is judged with the client closed.
    for (nb::handle opened : {chunks, response, client}) {
        // Goes from the innermost object to the client. An invalid one was not reached before the
        // failure.
        if (!opened.is_valid()) continue;
        try {
            // Each close has its own try, so one that fails does not keep the others from being
            // closed.
            co_await cx::py_await(cx::call_method(opened, cx::id<"aclose">()));
        } catch (...) {
            keep_failure(failure, std::current_exception());
        }
    }
    chunks.reset();
    response.reset();
    client.reset();

    if (failure) {
        nb::object exc;
        try {
            std::rethrow_exception(failure);
        } catch (nb::python_error& e) {
            // Cancellation and other interruptions leave here, after the closing is done.
            if (!e.matches(PyExc_Exception)) throw;
            exc = nb::borrow(e.value());
        }
        // The common base class of httpx's connect, read, write and pool time-outs.
        const int timed_out = PyObject_IsInstance(exc.ptr(), cx::attr(httpx, cx::id<"TimeoutException">()).ptr());
        if (timed_out < 0) throw nb::python_error();
        if (timed_out) {
            log_failure("job service timed out on %s %s", method, path, exc);
            // With the default setting this reads "did not answer in 30s".
            std::string detail = "job service did not answer in " + general_number(timeout) + "s";
            co_return error_text("timeout", nb::str(detail.c_str()));
        }
        log_failure("job service unreachable on %s %s", method, path, exc);
        // Names just the exception's type, as in "job service unreachable (ConnectError)", because
        // its message can quote the URL.
        co_return error_text("unreachable", cx::concat({nb::str("job service unreachable ("), cx::type_name(exc),
                                                        nb::str(")")}));
    }

    // Judged in a try of its own: the exchange has succeeded by now, so an error here means a bad
    // answer, not an unreachable service.
    nb::object result;
    try {
        result = judge(answer, oversize);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_failure("job service answer unreadable on %s %s", method, path, e.value());
    }
    if (!result.is_valid()) result = error_text("bad_response", "job service returned an unusable body");
    // Covers the success texts too, whose job fields do not pass through cut().
    co_return cx::without_secrets(result);
}

// The type checks run at the call, so a wrong argument raises there and not when the coroutine is
// awaited.
nb::object request_py(nb::object method, nb::object path, nb::object payload) {
    cx::check_str(method, "method");
    cx::check_str(path, "path");
    cx::check_exact_or_none(payload, &PyDict_Type, "payload");
    return cx::to_python(request(std::move(method), std::move(path), std::move(payload)), "_request");
}

// ----- the job tools -------------------------------------------------------------------------

constexpr const char* kDispatchDescription =
    "Hand a long-running task to the job service and get its id back.\n"
    "\n"
    "The call returns as soon as the job is accepted; it does not wait for the work to finish.\n"
    "Poll ``get_job`` with the returned id to follow it.";

constexpr const char* kGetJobDescription =
    "Report the current state of a dispatched job.\n"
    "\n"
    "Answers the job as the service holds it: ``status`` (``created``, ``routed``,\n"
    "``awaiting_approval``, ``running``, ``judged``, ``done`` or ``failed``), plus routing,\n"
    "results and evaluation once they exist. A job that finished badly is still a successful\n"
    "poll: the failure is in ``job.status``, not in the tool.";

// One row for each tool parameter. The same tables feed docstring() and params_schema(), which
// keeps the Python help and the schema the model sees in step.
struct Param {
    const char* name;
    const char* title;
    const char* type;  // JSON schema type
    // Means that null is accepted; params_schema() still lists the parameter as required.
    bool optional;
    const char* doc;
};

constexpr Param kDispatchParams[] = {
    {"task", "Task", "string", false, "What to do, in plain language."},
    {"job_type", "Job Type", "string", false, "``coding`` for work on a repository, ``text`` otherwise."},
    {"repo_url", "Repo Url", "string", true, "Repository the task applies to, for ``coding`` jobs."},
    {"branch", "Branch", "string", true, "Branch to work on, when it is not the default one."},
    {"max_agents", "Max Agents", "integer", true, "How many agents may run the task (the service caps this)."},
    {"deadline_s", "Deadline S", "integer", true, "Per-agent execution timeout, in seconds."},
};

constexpr Param kGetJobParams[] = {
    {"job_id", "Job Id", "string", false, "The id returned by ``dispatch_job``."},
};

// Appends an "Args:" section with one indented "name: text" line for each parameter. The tools
// themselves get the bare description, since their schema already carries the parameter texts.
std::string docstring(const char* description, const Param* params, size_t n) {
    std::string doc = std::string(description) + "\n\nArgs:\n";
    for (size_t i = 0; i < n; ++i) doc += std::string("    ") + params[i].name + ": " + params[i].doc + "\n";
    return doc;
}

// The strict schema the SDK derives from the documented signature.
nb::dict params_schema(const char* tool, const Param* params, size_t n) {
    nb::dict properties;
    nb::list required;
    for (size_t i = 0; i < n; ++i) {
        const Param& p = params[i];
        nb::dict prop;
        // An optional parameter becomes anyOf of its own type and null: max_agents accepts an
        // integer or null.
        if (p.optional) {
            nb::dict some, none;
            some["type"] = p.type;
            none["type"] = "null";
            nb::list any_of;
            any_of.append(some);
            any_of.append(none);
            prop["anyOf"] = any_of;
        }
        prop["description"] = p.doc;
        prop["title"] = p.title;
        if (!p.optional) prop["type"] = p.type;
        properties[p.name] = prop;
        // Strict schemas demand that every property is listed as required. The model therefore
        // sends null for a value it leaves open, and that arrives as None.
        required.append(p.name);
    }
    nb::dict schema;
    schema["properties"] = properties;
    schema["required"] = required;
    schema["title"] = std::string(tool) + "_args";
    schema["type"] = "object";
    // Also demanded by strict schemas.
    schema["additionalProperties"] = false;
    return schema;
}


// Owns its references, because the coroutine that takes it runs on after the Python call has
// returned.
struct DispatchArgs {
    nb::object task, job_type, repo_url, branch, max_agents, deadline_s;
};

// Shared by both ways in: dispatch_job() lets a misfit raise, while dispatch_tool() turns it into
// an error text. Whether job_type is a known word is left to dispatch().
DispatchArgs checked_dispatch_args(nb::handle task, nb::handle job_type, nb::handle repo_url, nb::handle branch,
                                   nb::handle max_agents, nb::handle deadline_s) {
    cx::check_str(task, "task");
    cx::check_str(job_type, "job_type");
    cx::check_exact_or_none(repo_url, &PyUnicode_Type, "repo_url");
    cx::check_exact_or_none(branch, &PyUnicode_Type, "branch");
    return {nb::borrow(task), nb::borrow(job_type), nb::borrow(repo_url), nb::borrow(branch),
            cx::optional_int(max_agents, "max_agents"), cx::optional_int(deadline_s, "deadline_s")};
}

// Leaves out None, so the service sees an absent key instead of null. Zero is not None and is
// sent.
nb::dict members_not_none(std::initializer_list<std::pair<const char*, nb::handle>> members) {
    nb::dict d;
    for (auto& [name, value] : members)
        if (!value.is_none()) d[name] = value;
    return d;
}

cx::Coro dispatch(DispatchArgs a) {
    // Compared exactly, so "Coding" is refused. This happens before any request is made and
    // answers a text, not an exception.
    const bool known = nb::str("coding").equal(a.job_type) || nb::str("text").equal(a.job_type);
    if (!known) {
        nb::object detail = cx::concat({nb::str("job_type must be one of coding, text; got "),
                                        cx::checked(PyObject_Repr(a.job_type.ptr()))});
        co_return error_text("invalid_request", detail);
    }
    // The smallest payload is {"task": ..., "type": ...}. Giving max_agents as 3 adds
    // "constraints": {"max_agents": 3}; a group without values is left out entirely.
    nb::dict payload;
    payload["task"] = a.task;
    payload["type"] = a.job_type;
    nb::dict context = members_not_none({{"repo_url", a.repo_url}, {"branch", a.branch}});
    if (nb::len(context)) payload["context"] = context;
    nb::dict constraints = members_not_none({{"max_agents", a.max_agents}, {"deadline_s", a.deadline_s}});
    if (nb::len(constraints)) payload["constraints"] = constraints;
    nb::object text = co_await request(nb::str("POST"), nb::str("/jobs"), std::move(payload));
    co_return text;
}

// The characters a URL may carry unescaped. Plain ASCII ranges are used because isalnum() depends
// on the locale.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// "/jobs/" and the id as exactly one path segment: no "/", "?" or "#" survives.
nb::object job_path(std::string_view id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string path = "/jobs/";
    // Works on UTF-8 bytes: "a/b" gives "/jobs/a%2Fb" and "é" gives "/jobs/%C3%A9". "%" is escaped
    // as well, so an id holding "%2F" is not read as a slash. Bytes are unsigned so that c >> 4
    // stays within 0 to 15. Dots pass unchanged, hence the refusals in poll().
    for (unsigned char c : id) {
        if (is_unreserved(c)) {
            path += static_cast<char>(c);
        } else {
            path += '%';
            path += hex[c >> 4];
            path += hex[c & 15];
        }
    }
    return nb::str(path.data(), path.size());
}

cx::Coro poll(nb::object job_id) {
    // ".", ".." and "" would address other paths of the router, with the secret attached.
    for (const char* refused : {"", ".", ".."})
        if (nb::str(refused).equal(job_id))
            co_return error_text("invalid_request", "job_id must not be empty, \".\" or \"..\"");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(job_id.ptr(), &size);
    // A str with a lone surrogate has no UTF-8 form. That is the caller's input, so it answers a
    // text; other errors, such as lack of memory, go up.
    if (!utf8) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw nb::python_error();
        PyErr_Clear();
        co_return error_text("invalid_request", "job_id is not valid Unicode text");
    }
    // `utf8` points into job_id, which this coroutine keeps alive; job_path() copies what it
    // needs.
    nb::object path = job_path(std::string_view(utf8, static_cast<size_t>(size)));
    nb::object text = co_await request(nb::str("GET"), std::move(path), nb::none());
    co_return text;
}

// For Python callers: arguments of the wrong type raise at the call, while an unknown job_type
// shows up in the awaited result text.
nb::object dispatch_job(nb::object task, nb::object job_type, nb::object repo_url, nb::object branch,
                        nb::object max_agents, nb::object deadline_s) {
    DispatchArgs args = checked_dispatch_args(task, job_type, repo_url, branch, max_agents, deadline_s);
    return cx::to_python(dispatch(std::move(args)), "dispatch_job");
}

nb::object get_job(nb::object job_id) {
    cx::check_str(job_id, "job_id");
    return cx::to_python(poll(std::move(job_id)), "get_job");
}

// A missing argument reads as None, so an omitted optional one counts as not given and an omitted
// required one meets the same type check as a wrong value.
nb::object arg_of(const nb::dict& args, const char* name) {
    PyObject* v = PyDict_GetItemString(args.ptr(), name);
    return v ? nb::borrow(v) : nb::none();
}

// Arguments the model sent that do not fit the signature answer an error text too.
nb::object invalid_arguments(nb::python_error& e) {
    // The bare throw rethrows the exception being handled, so this function may be called from
    // inside a catch block and nowhere else.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    return error_text("invalid_request", nb::str(e.value()));
}

// The tool form of dispatch_job(): the same checks and the same dispatch(), but a misfit becomes
// the tool's answer instead of an exception that would end the agent's turn.
cx::Coro dispatch_tool(nb::dict args) {
    DispatchArgs checked;
    nb::object refused;
    try {
        checked = checked_dispatch_args(arg_of(args, "task"), arg_of(args, "job_type"), arg_of(args, "repo_url"),
                                        arg_of(args, "branch"), arg_of(args, "max_agents"),
                                        arg_of(args, "deadline_s"));
    } catch (nb::python_error& e) {
        refused = invalid_arguments(e);
    }
    if (refused.is_valid()) co_return refused;
    nb::object text = co_await dispatch(std::move(checked));
    co_return text;
}

// Relates to get_job() as dispatch_tool() does to dispatch_job().
cx::Coro get_job_tool(nb::dict args) {
    nb::object job_id = arg_of(args, "job_id");
    nb::object refused;
    try {
        cx::check_str(job_id, "job_id");
    } catch (nb::python_error& e) {
        refused = invalid_arguments(e);
    }
    if (refused.is_valid()) co_return refused;
    nb::object text = co_await poll(std::move(job_id));
    co_return text;
}

}  // namespace

CX_MODULE_INIT(taskferry, m) {
    m.doc() = "Agent tools that submit background jobs to the job router and read their state.";

    m.attr("_AUTH_HEADER") = kAuthHeader;
    m.attr("_DEFAULT_TIMEOUT_S") = kDefaultTimeout;
    nb::dict codes;
    // Lists the statuses that have a case of their own in error_code(); the rest are "http_error"
    // and are not in the table.
    for (long status : {400, 401, 403, 404, 422, 503}) codes[nb::int_(status)] = error_code(status);
    m.attr("_ERROR_CODES") = codes;
    m.attr("_JOB_TYPES") = nb::make_tuple("coding", "text");
    m.attr("_MAX_BODY_BYTES") = kBodyLimit;
    m.attr("_DETAIL_LIMIT") = kDetailLimit;
    m.attr("logger") = cx::here::logger();

    m.def("_settings", &settings, nb::sig("def _settings() -> tuple[str, str]"),
          "Base URL and shared secret of the job router, read from the environment now.");
    m.def("_timeout", &timeout_seconds, nb::sig("def _timeout() -> float"),
          "Time-out of one request in seconds, read from the environment now.");
    m.def("_retry_after", [](nb::object response) { return retry_after(response); }, nb::arg("response"),
          nb::sig("def _retry_after(response: httpx.Response) -> int | None"),
          "Whole seconds of the answer's Retry-After header, or None.");
    m.def("_detail_of", [](nb::object response) { return detail_of(response); }, nb::arg("response"),
          nb::sig("def _detail_of(response: httpx.Response) -> str"),
          "The job router's own message in an error answer, for the agent to read.");
    m.def("_success_fields", [](nb::object response) { return success_fields(response); }, nb::arg("response"),
          nb::sig("def _success_fields(response: httpx.Response) -> dict[str, Any]"),
          "The success members of a 2xx answer: job_id for a POST, job otherwise.");
    m.def("_ok", [](nb::kwargs fields) { return ok_text(fields); }, nb::sig("def _ok(**fields: Any) -> str"),
          "A success result text.");
    m.def(
        "_error",
        [](nb::object code, nb::object detail, nb::kwargs extras) {
            cx::check_str(code, "code");
            cx::check_str(detail, "detail");
            return error_text(code, detail, extras);
        },
        nb::arg("code").none(), nb::arg("detail").none(), nb::arg("extras"),
        nb::sig("def _error(code: str, detail: str, **extras: Any) -> str"), "An error result text.");
    m.def("_request", &request_py, nb::arg("method").none(), nb::arg("path").none(),
          nb::arg("payload").none() = nb::none(),
          nb::sig("def _request(method: str, path: str, payload: dict[str, Any] | None = None) -> "
                  "Coroutine[Any, Any, str]"),
          "One request to the job router, answered as a result text; never raises for its outcomes.");

    const std::string dispatch_doc = docstring(kDispatchDescription, kDispatchParams, std::size(kDispatchParams));
    const std::string get_job_doc = docstring(kGetJobDescription, kGetJobParams, std::size(kGetJobParams));
    m.def("dispatch_job", &dispatch_job, nb::arg("task").none(), nb::arg("job_type").none(),
          nb::arg("repo_url").none() = nb::none(), nb::arg("branch").none() = nb::none(),
          nb::arg("max_agents").none() = nb::none(), nb::arg("deadline_s").none() = nb::none(),
          nb::sig("def dispatch_job(task: str, job_type: str, repo_url: str | None = None, branch: str | None = None, "
                  "max_agents: int | None = None, deadline_s: int | None = None) -> Coroutine[Any, Any, str]"),
          dispatch_doc.c_str());
    m.def("get_job", &get_job, nb::arg("job_id").none(),
          nb::sig("def get_job(job_id: str) -> Coroutine[Any, Any, str]"), get_job_doc.c_str());

    cx::publish_builtins(m, {"_settings", "_timeout", "_retry_after", "_detail_of", "_success_fields", "_ok",
                             "_error", "_request", "dispatch_job", "get_job"});

    // The tools run the *_tool coroutines, not the module's Python functions, so that arguments of
    // the wrong type are answered in JSON. The first lambda parameter is not used.
    nb::list tools;
    // Arguments that are not a JSON object answer a JSON error text too, like any other misfit.
    auto refuse = [](nb::object reason) { return error_text("invalid_request", reason); };
    tools.append(cx::make_function_tool("dispatch_job", kDispatchDescription,
                                        params_schema("dispatch_job", kDispatchParams, std::size(kDispatchParams)),
                                        [](nb::object, nb::dict args) { return dispatch_tool(std::move(args)); },
                                        refuse));
    tools.append(cx::make_function_tool("get_job", kGetJobDescription,
                                        params_schema("get_job", kGetJobParams, std::size(kGetJobParams)),
                                        [](nb::object, nb::dict args) { return get_job_tool(std::move(args)); },
                                        refuse));
    m.attr("TASKFERRY_TOOLS") = tools;
}
