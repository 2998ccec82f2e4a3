// Client of the typed decision service, and the policy choice check built on it.
//
// The service answers structured questions about a text: yes/no ("noul", the probability of
// yes) and multiple choice ("choice", a probability per option). It is reached over HTTPS with
// its own key, in one of two wire dialects; callers always see the "zaderadaz" shapes. The
// functions look their module's constants and one another up at each call, so a host (or a
// test) that rebinds one of them is honoured from the next call on.
#include "cx/api.hpp"
#include "cx/bridge.hpp"
#include "cx/builtin.hpp"
#include "cx/init.hpp"
#include "cx/items.hpp"
#include "cx/module.hpp"
#include "cx/outbound.hpp"
#include "cx/py.hpp"
#include "cx/secrets.hpp"

#include <cmath>
#include <exception>

namespace nb = nanobind;

namespace {

using cx::here::seam;

// Compares without running Python code: a value that is not a str answers false, and no exception
// can come out of it.
bool is_text(nb::handle v, const char* text) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

// Python's own == against the literal, so a value of another type, such as None, just compares
// unequal. A comparison that raises is passed on as the Python error.
bool equals_text(nb::handle v, const char* text) {
    int r = PyObject_RichCompareBool(v.ptr(), nb::str(text).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Takes the message as a finished Python object, so a percent sign in a setting or in service data
// is not read as a format directive.
[[noreturn]] void raise_message(PyObject* type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}

// For required keys: PyObject_GetItem sets KeyError when a dict lacks the key, where get() below
// yields None or the given fallback.
nb::object item(nb::handle container, nb::handle key) { return cx::checked(PyObject_GetItem(container.ptr(), key.ptr())); }
nb::object item(nb::handle container, const char* key) { return item(container, nb::str(key)); }
nb::object get(nb::handle mapping, const char* key) { return cx::call_method(mapping, cx::id<"get">(), nb::str(key)); }
nb::object get(nb::handle mapping, const char* key, nb::handle fallback) {
    return cx::call_method(mapping, cx::id<"get">(), nb::str(key), fallback);
}
nb::object text_form(nb::handle v) { return cx::checked(PyObject_Str(v.ptr())); }
// Folds the empty text into None, so a caller choosing between sources has just one "not given"
// value to test for.
nb::object nonempty_or_none(nb::handle v) { return cx::truthy(v) ? nb::borrow(v) : nb::none(); }

double as_seconds(nb::handle value, const char* param) {
    double seconds = PyFloat_AsDouble(value.ptr());
    // PyFloat_AsDouble returns -1.0 both for failure and for a real -1.0, so the error flag
    // decides. The pending error is cleared first because it is replaced by one that names the
    // parameter.
    if (seconds == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        cx::raise(PyExc_TypeError, "%s must be a real number, not %s", param, cx::py_type_name(value).c_str());
    }
    return seconds;
}

// ----------------------------------------------------------------- settings

nb::object env(nb::handle name) {
    cx::check_str(name, "name");
    nb::object value = cx::call_method(cx::mod_attr<"os", "environ">(), cx::id<"get">(), name);
    // Unset and blank settings end up alike: a variable holding just spaces strips to "", so
    // callers pick a fallback with a plain truth test.
    if (value.is_none()) return nb::str("");
    return cx::call_method(value, cx::id<"strip">());
}

// Settings are read through the module's `_env` attribute rather than by calling env() directly,
// so replacing that one attribute redirects all the reads below.
nb::object env_seam(nb::handle name) { return cx::call(seam<"_env">(), name); }

// Each value is taken from the first source that is not empty. The key has two variables and no
// default, so it can fail. The URL has no argument, just a variable and a default. With
// api_key="", the first variable unset and DOZIVIRE_API_KEY="k1", the key is "k1".
nb::object resolve_typed_endpoint(nb::handle api_key, nb::handle model) {
    cx::check_exact_or_none(api_key, &PyUnicode_Type, "api_key");
    cx::check_exact_or_none(model, &PyUnicode_Type, "model");
    // An invalid nb::object stands for "no usable argument". An empty string counts as not given
    // and moves on to the environment.
    nb::object key = !api_key.is_none() && cx::truthy(api_key) ? nb::borrow(api_key) : nb::object();
    if (!key.is_valid()) {
        key = env_seam(seam<"TYPED_API_KEY_ENV">());
        if (!cx::truthy(key)) key = env_seam(nb::str("DOZIVIRE_API_KEY"));
    }
    // The message takes the first variable's name from the module constant, so it names the
    // variable that was really read.
    if (!cx::truthy(key))
        raise_message(PyExc_RuntimeError,
                      cx::concat({text_form(seam<"TYPED_API_KEY_ENV">()), nb::str(" (or DOZIVIRE_API_KEY) is not set")}));
    nb::object url = env_seam(seam<"TYPED_ENDPOINT_ENV">());
    if (!cx::truthy(url)) url = seam<"DOZIVIRE_ENDPOINT">();
    nb::object model_id = !model.is_none() && cx::truthy(model) ? nb::borrow(model) : nb::object();
    if (!model_id.is_valid()) {
        model_id = env_seam(seam<"TYPED_MODEL_ENV">());
        if (!cx::truthy(model_id)) model_id = seam<"TYPED_MODEL">();
    }
    // The arguments are positional and must keep the field order given to TypedEndpoint at module
    // init: url, model, api_key.
    return cx::call(seam<"TypedEndpoint">(), url, model_id, key);
}

// The value must equal an accepted name exactly, case included: "OpenAI" raises ValueError, while
// an unset or blank variable selects "zaderadaz".
nb::object typed_dialect() {
    nb::object variable = seam<"TYPED_DIALECT_ENV">();
    nb::object value = env_seam(variable);
    if (!cx::truthy(value)) value = nb::str("zaderadaz");
    nb::object accepted = seam<"TYPED_DIALECTS">();
    // PySequence_Contains has three outcomes, and -1 means a Python error is pending. It has to be
    // tested before `!in`, which would take -1 for "found".
    int in = PySequence_Contains(accepted.ptr(), value.ptr());
    if (in < 0) throw nb::python_error();
    if (!in)
        raise_message(PyExc_ValueError, nb::steal(PyUnicode_FromFormat("%S must be one of %R, got %R", variable.ptr(),
                                                                       accepted.ptr(), value.ptr())));
    return value;
}

// ----------------------------------------------------------------- "openai" dialect

nb::list questions_to_openai(nb::handle questions) {
    // Turns the name-to-question mapping into a list in the dict's order. The name moves into each
    // entry, which is how answers_from_openai can key the replies by question again.
    cx::check_dict(questions, "questions");
    nb::list out;
    for (auto& [name, question] : cx::dict_items(questions)) {
        // Read before the type is known because both kinds use it: optional for "noul", required
        // as a mapping for "choice".
        nb::object criteria = get(question, "criteria");
        nb::dict entry;
        entry["name"] = name;
        entry["instructions"] = text_form(get(question, "instructions", nb::str("")));
        nb::object type = item(question, "type");
        if (equals_text(type, "noul")) {
            entry["type"] = "predicate";
            // This dialect's predicate entry gets no criteria field, so the two conditions are
            // folded into the instructions. "Is it spam?" with {"true": "ads", "false": "chat"}
            // becomes "Is it spam? True when: ads False when: chat". Criteria that are not a dict
            // leave the instructions as they were.
            if (PyDict_Check(criteria.ptr()))
                entry["instructions"] = cx::concat({entry["instructions"], nb::str(" True when: "),
                                                    text_form(get(criteria, "true", nb::str(""))),
                                                    nb::str(" False when: "),
                                                    text_form(get(criteria, "false", nb::str("")))});
        } else if (equals_text(type, "choice")) {
            entry["type"] = "choice";
            nb::list choices;
            // Each option becomes one object, in the mapping's order: {"a": "first", "b": ""}
            // gives [{"value": "a", "description": "first"}, {"value": "b"}].
            for (nb::handle pair : cx::call_method(criteria, cx::id<"items">())) {
                nb::object value = item(pair, nb::int_(0));
                nb::object description = item(pair, nb::int_(1));
                nb::dict choice;
                choice["value"] = value;
                // An empty or None description is left out instead of being sent as empty text or
                // as "None".
                if (cx::truthy(description)) choice["description"] = text_form(description);
                choices.append(choice);
            }
            entry["choices"] = choices;
        } else {
            // An unknown type fails the whole conversion rather than dropping the question.
            // ask_typed converts while building the body, so nothing has been sent by then.
            raise_message(PyExc_ValueError, nb::steal(PyUnicode_FromFormat(
                                                "openai dialect does not support question type %R", type.ptr())));
        }
        out.append(entry);
    }
    return out;
}

nb::dict answers_from_openai(nb::handle answers) {
    // The reverse of questions_to_openai: the list becomes a dict keyed by each entry's name. If
    // two entries share a name, the later one replaces the earlier.
    cx::check_list(answers, "answers");
    nb::dict out;
    for (nb::handle entry : answers) {
        if (!entry.is_none() && !PyDict_Check(entry.ptr()))
            cx::raise(PyExc_TypeError, "answer items must be dict, not %s", cx::py_type_name(entry).c_str());
        nb::object type = get(entry, "type");  // None: AttributeError, as for any missing mapping
        nb::dict answer;
        if (equals_text(type, "predicate")) {
            answer["type"] = "noul";
            // A predicate without a probability raises KeyError here, so a "noul" answer in the
            // result has its number.
            answer["noul"] = item(entry, "probability");
            out[item(entry, "name")] = answer;
        } else if (equals_text(type, "choice")) {
            nb::dict probabilities;
            // Flattens the list of pairs into a mapping: [{"value": "a", "probability": 0.7},
            // {"value": "b", "probability": 0.3}] becomes {"a": 0.7, "b": 0.3}.
            for (nb::handle p : item(entry, "probabilities")) probabilities[item(p, "value")] = item(p, "probability");
            answer["type"] = "choice";
            // The choice and the confidence are optional and become None when absent, whereas the
            // probabilities and the name are required.
            answer["choice"] = get(entry, "choice");
            answer["probabilities"] = probabilities;
            answer["confidence"] = get(entry, "confidence");
            out[item(entry, "name")] = answer;
        } else {
            // Other types keep their label but carry no result, and an entry without a type is
            // labelled "refusal". A caller that then asks for "probabilities", as
            // run_pollwick_guardrail does, gets a KeyError.
            answer["type"] = PyDict_Contains(entry.ptr(), nb::str("type").ptr()) ? item(entry, "type") : nb::str("refusal");
            out[get(entry, "name", nb::str(""))] = answer;
        }
    }
    return out;
}

// ----------------------------------------------------------------- one request

// The bearer key never travels in clear: the package's rule for outbound endpoints, where the
// older switch of this service opts in as well.
constexpr const char* kTypedAllowHttpEnv = "CORVEXA_TYPED_ALLOW_HTTP";

void require_private_channel(nb::handle url) {
    // A valid object is the reason for refusing the URL and becomes the ValueError text. An
    // invalid one means the URL may be used.
    nb::object refusal = cx::plain_http_refusal(text_form(url), "typed decision service endpoint", kTypedAllowHttpEnv);
    if (refusal.is_valid()) raise_message(PyExc_ValueError, refusal);
}

// An error that carries the request keeps it, but not the key it was sent with.
void redact_request(nb::handle error) {
    nb::handle http_error = cx::mod_attr<"httpx", "HTTPError">();
    // Other errors, such as a reply body that is not JSON, return here unchanged.
    if (!nb::isinstance(error, http_error)) return;
    // Its text quotes the URL, whose query may hold a key ("?key=..."), and maybe the key itself.
    nb::object text = nb::str(error);
    nb::object clean = cx::masked(text);
    // str() of an exception is built from its args, so replacing them changes what gets printed.
    // They are left alone when masking altered nothing, which keeps the original args intact.
    if (!clean.equal(text)) cx::set_attr(error, cx::id<"args">(), nb::make_tuple(clean));
    nb::object request;
    try {
        request = cx::attr(error, cx::id<"request">());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;  // httpx: no request attached
        return;
    }
    nb::object headers = cx::attr_opt(request, cx::id<"headers">());
    if (!headers.is_valid()) return;
    nb::str name("Authorization");
    // The membership test keeps the marker from being added to a request that had no such header.
    // Assigning replaces the value on the request object the error refers to, so whoever logs that
    // request later sees the marker.
    if (PySequence_Contains(headers.ptr(), name.ptr()) == 1)
        if (PyObject_SetItem(headers.ptr(), name.ptr(), nb::str("Bearer [redacted]").ptr()) < 0) throw nb::python_error();
}

// The parameters are taken by value because a coroutine copies them into its frame, where they
// outlive each suspension. References could dangle after the first co_await.
cx::Coro ask_typed(nb::object endpoint, nb::object state, nb::object questions, double timeout_s,
                   nb::object transport) {
    nb::handle httpx = cx::mod<"httpx">();
    // Read once, so that the body sent and the decoding of the reply follow the same dialect even
    // if the setting changes during the wait. An unaccepted value raises here, before a client
    // exists.
    const bool openai = is_text(cx::call(seam<"typed_dialect">()), "openai");
    nb::object model = cx::attr(endpoint, cx::id<"model">());
    nb::dict body;
    if (openai) {
        body["model"] = model;
        body["input"] = state;
        body["questions"] = cx::call(seam<"_questions_to_openai">(), questions);
    } else {
        body["state"] = state;
        body["model"] = model;
        body["questions"] = questions;
    }
    nb::object url = cx::attr(endpoint, cx::id<"url">());
    // Must stay ahead of the client and the post, so that a refused URL fails before any
    // connection is made.
    require_private_channel(url);
    nb::dict headers;
    headers["Authorization"] = cx::concat({nb::str("Bearer "), cx::attr(endpoint, cx::id<"api_key">())});

    // httpx takes proxy settings from the environment when trust_env is true. It is switched off
    // for URLs that goes_direct picks out, so those requests ignore such settings.
    nb::object client = cx::call_kw(cx::attr(httpx, cx::id<"AsyncClient">()), {},
                                    {{cx::id<"timeout">(), nb::float_(timeout_s)},
                                     {cx::id<"transport">(), transport},
                                     {cx::id<"trust_env">(), nb::bool_(!cx::goes_direct(text_form(url)))}});
    // From here on this is Python's `async with` written out by hand: __aenter__, the request,
    // then __aexit__ on the success path and on the Python-error path alike.
    nb::object entering = cx::call_method(client, cx::id<"__aenter__">());
    co_await cx::py_await(std::move(entering));
    nb::object data;
    nb::object error;
    std::exception_ptr failure;
    // C++ does not allow co_await inside a catch handler, so the handler just stores the error,
    // and the client is closed after the block.
    try {
        nb::object posting =
            cx::call_method_kw(client, cx::id<"post">(), {url}, {{cx::id<"json">(), body}, {cx::id<"headers">(), headers}});
        nb::object response = co_await cx::py_await(std::move(posting));
        // Turns an error status into an httpx exception. It sits inside the try, as does the JSON
        // decoding, so that these failures also close the client before they reach the caller.
        cx::call_method(response, cx::id<"raise_for_status">());
        data = cx::call_method(response, cx::id<"json">());
    } catch (nb::python_error& e) {
        // Holds its own reference to the exception object, which is needed after the handler for
        // __aexit__ and for the redaction.
        error = nb::borrow(e.value());
        failure = std::current_exception();
    }
    if (failure) {
        nb::object exc_type = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
        // __aexit__ expects type, value and traceback, as a `with` statement passes them, so the
        // client knows it is closing because of an error.
        nb::object leaving = cx::call_method(client, cx::id<"__aexit__">(), exc_type, error,
                                             cx::attr_or(error, cx::id<"__traceback__">(), nb::none()));
        co_await cx::py_await(std::move(leaving));
        // Has to come before the rethrow. `failure` refers to this same Python exception object,
        // so the caller receives the redacted one.
        redact_request(error);
        std::rethrow_exception(failure);
    }
    // Three Nones tell the client that the block ended normally. The reply is already decoded into
    // `data`, so closing first loses nothing.
    nb::object leaving = cx::call_method(client, cx::id<"__aexit__">(), nb::none(), nb::none(), nb::none());
    co_await cx::py_await(std::move(leaving));

    if (!openai) {
        // The body in this dialect is handed back as it came, without conversion, so its outer
        // shape is checked here, where the error can still name the service.
        if (!data.is_none() && !PyDict_Check(data.ptr()))
            cx::raise(PyExc_TypeError, "typed decision service answered %s, expected a JSON object (dict)",
                      cx::py_type_name(data).c_str());
        co_return data;
    }
    // Just the model and the answers are carried over; other fields of the reply are dropped. A
    // missing model becomes None, while missing answers raise KeyError.
    nb::dict result;
    result["model"] = get(data, "model");
    result["answers"] = cx::call(seam<"_answers_from_openai">(), item(data, "answers"));
    co_return result;
}

// ----------------------------------------------------------------- policy choice check

nb::object build_state(nb::handle message, nb::handle history, nb::handle scope) {
    cx::check_str(message, "message");
    cx::check_list(history, "history");
    cx::check_str(scope, "scope");
    nb::object format = seam<"STATE_FORMAT">();
    nb::str newline("\n");
    nb::list sections;
    // The sections go in a fixed order: scope, history, message. Each is a header line followed by
    // its text, and headers and separator come from STATE_FORMAT. Changing a header or the order
    // changes the text the model judges.
    sections.append(cx::concat({item(format, "scope_header"), newline, scope}));
    // An empty history adds no section at all, not even its header.
    if (nb::len(history) != 0) {
        nb::object turn = item(format, "turn");
        nb::list lines;
        for (nb::handle entry : history) {
            if (!entry.is_none() && !PyDict_Check(entry.ptr()))
                cx::raise(PyExc_TypeError, "history entries must be dict, not %s", cx::py_type_name(entry).c_str());
            auto field = [&](const char* key) -> nb::object {
                // The lookup comes before PyDict_Contains, which needs a real dict. A missing key
                // then gives empty text, and a present value goes through str(), so 5 becomes "5".
                nb::object v = get(entry, key, nb::none());  // a None entry fails here, with AttributeError
                return PyDict_Contains(entry.ptr(), nb::str(key).ptr()) ? text_form(v) : nb::str("");
            };
            nb::object role = field("role");
            nb::object content = field("content");
            // str.format does not scan inserted values again, so braces inside a role or a message
            // stay literal text.
            lines.append(cx::call_method_kw(turn, cx::id<"format">(), {},
                                            {{cx::id<"role">(), role}, {cx::id<"content">(), content}}));
        }
        sections.append(cx::concat({item(format, "history_header"), newline, cx::join("\n", lines)}));
    }
    sections.append(cx::concat({item(format, "message_header"), newline, message}));
    return cx::call_method(item(format, "section_sep"), cx::id<"join">(), sections);
}

// The scope used when the caller gives none: that of a SpecialistConfig built without arguments. A
// new config is built for each call.
nb::object specialist_scope() {
    nb::object config = cx::call(cx::attr(cx::mod<"corvexa.guardrails.specialist">(), cx::id<"SpecialistConfig">()));
    nb::object scope = cx::attr(config, cx::id<"scope">());
    if (!scope.is_none() && !PyUnicode_Check(scope.ptr()))
        cx::raise(PyExc_TypeError, "SpecialistConfig().scope must be str, not %s", cx::py_type_name(scope).c_str());
    return scope;
}

cx::Coro run_pollwick_guardrail(nb::object message, nb::object history, nb::object scope, nb::object api_key,
                                nb::object model, double timeout_s, nb::object transport) {
    // Order of the model sources: the argument, the shadow variable, then those of
    // resolve_typed_endpoint. The shadow value is passed on as an explicit model, so it outranks
    // CORVEXA_TYPED_MODEL: with "m-2" in the shadow variable and "m-1" in the other, "m-2" is
    // asked.
    nb::object model_id = nonempty_or_none(model.is_none() ? nb::str("") : model);
    if (model_id.is_none()) model_id = nonempty_or_none(env_seam(nb::str("CORVEXA_TYPED_SHADOW_MODEL")));
    nb::object endpoint = cx::call_kw(seam<"resolve_typed_endpoint">(), {},
                                      {{cx::id<"api_key">(), api_key}, {cx::id<"model">(), model_id}});
    // None alone selects the default scope; an empty string is kept as the caller's choice.
    if (scope.is_none()) scope = specialist_scope();
    nb::object history_list = history.is_none() || !cx::truthy(history) ? nb::list() : history;
    nb::object state = cx::call(seam<"build_state">(), message, history_list, scope);
    // Kept in a local because it is used on both sides of the wait: the question is sent under
    // this name and its answer is looked up by the same one.
    nb::object question_name = seam<"_QUESTION">();
    nb::dict questions;
    questions[question_name] = seam<"CHOICE_QUESTION">();
    nb::object asking = cx::call_kw(seam<"ask_typed">(), {endpoint, state, questions},
                                    {{cx::id<"timeout_s">(), nb::float_(timeout_s)}, {cx::id<"transport">(), transport}});
    nb::object answer = co_await cx::py_await(std::move(asking));

    // Each of the three lookups raises KeyError when its level is missing, so an incomplete answer
    // cannot turn into a verdict.
    nb::object raw = item(item(item(answer, "answers"), question_name), "probabilities");
    nb::dict probabilities;
    for (nb::handle pair : cx::call_method(raw, cx::id<"items">())) {
        nb::object name = text_form(item(pair, nb::int_(0)));
        // Conversion makes a JSON integer such as 1 into 1.0. It also guarantees a real float
        // object, which the unchecked PyFloat_AS_DOUBLE relies on here and in the winner loop.
        nb::object p = cx::checked(PyNumber_Float(item(pair, nb::int_(1)).ptr()));
        const double value = PyFloat_AS_DOUBLE(p.ptr());
        // NaN is neither below 0 nor above 1, so the range tests alone would let it through. Both
        // ends, 0 and 1, are accepted.
        if (!std::isfinite(value) || value < 0.0 || value > 1.0)
            raise_message(PyExc_ValueError, nb::steal(PyUnicode_FromFormat(
                                                "typed arm probability for %R out of [0, 1]: %R", name.ptr(), p.ptr())));
        probabilities[name] = p;
    }
    nb::object decisions = seam<"DECISION_BY_OPTION">();
    // One option outside the policy rejects the whole answer, however small its probability. The
    // names are gathered first so that the error lists them together.
    nb::list unknown;
    for (auto [name, probability] : probabilities) {
        int known = PySequence_Contains(decisions.ptr(), name.ptr());
        if (known < 0) throw nb::python_error();
        if (!known) unknown.append(name);
    }
    if (nb::len(unknown) != 0) {
        // Sorted so that the message does not depend on the order in which the service listed its
        // options.
        if (PyList_Sort(unknown.ptr()) < 0) throw nb::python_error();
        raise_message(PyExc_ValueError,
                      nb::steal(PyUnicode_FromFormat("typed arm returned unknown option(s) %R", unknown.ptr())));
    }
    nb::object winner;
    double best = 0.0;
    // Walks the policy's options, not the answer's, so the policy order settles ties. With a, b, c
    // at 0.4, 0.4, 0.2, a is taken first, b is not greater than 0.4, and a wins.
    for (nb::handle option : decisions) {
        // Returns a borrowed pointer. Null means either a missing key or an error, which is why
        // PyErr_Occurred is asked next. Policy options the service left out are skipped.
        PyObject* p = PyDict_GetItemWithError(probabilities.ptr(), option.ptr());
        if (!p) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        // The validity test lets the first option found win even at probability 0, which a bare
        // comparison with the initial 0.0 would not.
        if (!winner.is_valid() || PyFloat_AS_DOUBLE(p) > best) {
            winner = nb::borrow(option);
            best = PyFloat_AS_DOUBLE(p);
        }
    }
    // An empty probabilities mapping passes the checks above and is stopped here.
    if (!winner.is_valid())
        raise_message(PyExc_ValueError, nb::str("typed arm returned no option of the policy"));
    // Records the model the service says it used, or the one asked for when the reply names none.
    nb::object answered_by = get(answer, "model");
    nb::object model_text = text_form(cx::truthy(answered_by) ? answered_by : cx::attr(endpoint, cx::id<"model">()));
    // The arguments must follow PollwickVerdict's field order. The confidence is the winner's
    // probability from the loop above; the service's own "choice" and "confidence" are not
    // consulted.
    co_return cx::call(seam<"PollwickVerdict">(), item(decisions, winner), winner, nb::float_(best), probabilities,
                       seam<"PAYLOAD_VERSION">(), model_text);
}

nb::object named_tuple(const char* name, std::initializer_list<std::pair<const char*, nb::object>> fields,
                       const char* doc, std::initializer_list<const char*> unshown = {}) {
    return cx::make_named_tuple(cx::here::name, name, fields, doc, unshown);
}

// `from corvexa.guardrails.polldeck import NAME`
nb::object import_from_polldeck(nb::handle polldeck, const char* name) {
    // An absent name is reported as ImportError, as a Python import statement would do, instead of
    // AttributeError.
    nb::object value = cx::attr_opt(polldeck, nb::str(name));
    if (!value.is_valid())
        cx::raise(PyExc_ImportError, "cannot import name '%s' from 'corvexa.guardrails.polldeck'", name);
    return value;
}

}  // namespace

CX_MODULE_INIT(pollwick, m) {
    m.doc() = "Client of the typed decision service (two wire dialects) and the policy choice check built on it.";
    nb::handle polldeck = cx::mod<"corvexa.guardrails.polldeck">();
    // The names become attributes of this module, and the functions read them from here. Rebinding
    // one in polldeck after import therefore has no effect on this module.
    for (const char* name : {"CHOICE_QUESTION", "DECISION_BY_OPTION", "PAYLOAD_VERSION", "STATE_FORMAT"})
        m.attr(name) = import_from_polldeck(polldeck, name);

    m.attr("DOZIVIRE_ENDPOINT") = "https://api.dozivire.com/v1/zaderadaz";
    m.attr("TYPED_MODEL") = "jev-1.13.0";
    // The *_ENV constants hold the names of variables, not their values; the values are read when
    // a setting is resolved.
    m.attr("TYPED_ENDPOINT_ENV") = "CORVEXA_TYPED_ENDPOINT";
    m.attr("TYPED_MODEL_ENV") = "CORVEXA_TYPED_MODEL";
    m.attr("TYPED_API_KEY_ENV") = "CORVEXA_TYPED_API_KEY";
    m.attr("TYPED_DIALECT_ENV") = "CORVEXA_TYPED_DIALECT";
    m.attr("TYPED_DIALECTS") = nb::make_tuple("zaderadaz", "openai");

    nb::object str_t = cx::type_object(&PyUnicode_Type);
    nb::object float_t = cx::type_object(&PyFloat_Type);
    m.attr("TypedEndpoint") = named_tuple("TypedEndpoint", {{"url", str_t}, {"model", str_t}, {"api_key", str_t}},
                                          "Where typed questions go: the URL, the model id and the bearer key "
                                          "(left out of repr() and str()).",
                                          {"api_key"});
    cx::mask_urls_in_repr(m.attr("TypedEndpoint"));  // a key in the URL's query stays hidden too

    // nanobind refuses None for an argument unless it is marked .none(). With the mark, None
    // reaches the function's own type check and gets that check's error.
    m.def("_env", [](nb::object name) { return env(name); }, nb::arg("name").none(),
          "The environment variable `name`, stripped; the empty text when unset.");
    m.def("resolve_typed_endpoint",
          [](nb::object api_key, nb::object model) { return resolve_typed_endpoint(api_key, model); }, nb::kw_only(),
          nb::arg("api_key") = nb::none(), nb::arg("model") = nb::none(),
          "Where typed questions go: explicit args, then the deploy envs, then the defaults.");
    m.def("typed_dialect", [] { return typed_dialect(); },
          "The wire dialect of the typed decision service: \"zaderadaz\" or \"openai\".");
    m.def("_questions_to_openai", [](nb::object questions) -> nb::object { return questions_to_openai(questions); },
          nb::arg("questions").none(), "The \"openai\" dialect's question list for a mapping of typed questions.");
    m.def("_answers_from_openai", [](nb::object answers) -> nb::object { return answers_from_openai(answers); },
          nb::arg("answers").none(), "Typed answers, by question name, from the \"openai\" dialect's answer list.");
    m.def(
        "ask_typed",
        [](nb::object endpoint, nb::object state, nb::object questions, nb::object timeout_s, nb::object transport) {
            // These checks run in the plain function, before the coroutine is created, so the
            // coroutine body can take the argument types as given.
            cx::check_str(state, "state");
            cx::check_dict(questions, "questions");
            const double timeout = as_seconds(timeout_s, "timeout_s");
            return cx::to_python(ask_typed(endpoint, state, questions, timeout, transport), "ask_typed");
        },
        nb::arg("endpoint").none(), nb::arg("state").none(), nb::arg("questions").none(), nb::kw_only(),
        nb::arg("timeout_s").none(),
        nb::arg("transport") = nb::none(),
        "POST the questions and return ``{model, answers}`` in System One shape, whatever the dialect.");
    cx::publish_builtins(m, {"_env", "resolve_typed_endpoint", "typed_dialect", "_questions_to_openai",
                             "_answers_from_openai"});
    cx::publish_coroutine_functions(m, {"ask_typed"});

    // Must follow the import of STATE_FORMAT above. The name is copied once at import, so
    // rebinding STATE_FORMAT later does not change the question name.
    m.attr("_QUESTION") = item(m.attr("STATE_FORMAT"), "question_name");
    nb::object mapping = cx::mod_attr<"typing", "Dict">()[nb::make_tuple(str_t, float_t)];
    // run_pollwick_guardrail fills these fields by position, so a change in their order has to be
    // made there as well.
    m.attr("PollwickVerdict") = named_tuple(
        "PollwickVerdict",
        {{"decision", str_t}, {"category", str_t}, {"confidence", float_t}, {"probabilities", mapping},
         {"payload_version", str_t}, {"model", str_t}},
        "The policy rule the typed model chose for a message: its decision, option, probability and provenance.");
    m.def("build_state",
          [](nb::object message, nb::object history, nb::object scope) { return build_state(message, history, scope); },
          nb::arg("message").none(), nb::arg("history").none(), nb::arg("scope").none(),
          "The state text of the policy question: tenant scope, conversation so far (when any) and user message.");
    m.def(
        "run_pollwick_guardrail",
        [](nb::object message, nb::object history, nb::object scope, nb::object api_key, nb::object model,
           nb::object timeout_s, nb::object transport) {
            // Arguments are checked before the coroutine is created, and so before any setting is
            // read or any request is built.
            cx::check_str(message, "message");
            cx::check_exact_or_none(history, &PyList_Type, "history");
            cx::check_exact_or_none(scope, &PyUnicode_Type, "scope");
            cx::check_exact_or_none(api_key, &PyUnicode_Type, "api_key");
            cx::check_exact_or_none(model, &PyUnicode_Type, "model");
            const double timeout = as_seconds(timeout_s, "timeout_s");
            return cx::to_python(run_pollwick_guardrail(message, history, scope, api_key, model, timeout, transport),
                                 "run_pollwick_guardrail");
        },
        nb::arg("message").none(), nb::kw_only(), nb::arg("history") = nb::none(), nb::arg("scope") = nb::none(),
        nb::arg("api_key") = nb::none(), nb::arg("model") = nb::none(), nb::arg("timeout_s").none() = nb::float_(10.0),
        nb::arg("transport") = nb::none(),
        "Judge `message` against the specialist policy with one typed multiple-choice question and return the "
        "winning rule as a PollwickVerdict.");
    // A second round for the names defined since the first one; the coroutine function is again
    // listed apart from the plain one.
    cx::publish_builtins(m, {"build_state"});
    cx::publish_coroutine_functions(m, {"run_pollwick_guardrail"});
}
