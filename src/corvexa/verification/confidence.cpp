// Token log-probability functions for the groundedness verifier: pure extractors plus a
// duck-typed client wrapper. The agent SDK drops each choice's log-probabilities when it
// converts a chat completion into its own response record, so capture has to happen at
// the client boundary, before that conversion.
#include "cx/api.hpp"
#include "cx/bridge.hpp"
#include "cx/init.hpp"
#include "cx/items.hpp"
#include "cx/module.hpp"
#include "cx/numtext.hpp"
#include "cx/py.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

namespace nb = nanobind;

namespace {

using cx::id;

// The class starts with a docstring and no methods; the module initialiser attaches methods
// afterwards with cx::add_method.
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

// PySequence_Contains answers 1, 0 or -1, and -1 means a Python error is already set, so it is
// thrown on rather than read as "not found".
bool contains(nb::handle text, const char* word) {
    int r = PySequence_Contains(text.ptr(), nb::str(word).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// A back-end that refuses the log-probability keywords says so in its error text, or
// answers 400 naming an unsupported or unknown parameter.
bool is_logprob_refusal(nb::handle exc) {
    // The text is lower-cased first, so the words searched for here must be written in lower case.
    // "logprob" also matches "top_logprobs", and that word alone decides, whatever the status.
    nb::object message = cx::call_method(cx::checked(PyObject_Str(exc.ptr())), id<"lower">());
    if (contains(message, "logprob")) return true;
    nb::object status = cx::attr_or(exc, id<"status_code">(), nb::none());
    nb::object four_hundred = nb::int_(400);
    // A status_code that is absent becomes None, which does not equal 400, so an exception without
    // a status counts as a refusal only through the word "logprob" above.
    int eq = PyObject_RichCompareBool(status.ptr(), four_hundred.ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    return eq == 1 && (contains(message, "unsupported") || contains(message, "unknown parameter"));
}

// choices[0].logprobs.content, or an invalid object when the path is absent.
nb::object first_choice_content(nb::handle response) {
    // An invalid object means "no content to record", which is different from a Python None stored
    // under `content`; capture_create tests for both.
    nb::object choices = cx::attr_opt(response, id<"choices">());
    if (!choices.is_valid()) return {};
    nb::object zero = nb::int_(0);
    PyObject* first = PyObject_GetItem(choices.ptr(), zero.ptr());
    if (!first) {
        // Only an empty `choices` is treated as an absent path. Another failure of the lookup,
        // such as indexing an object that has no items, is thrown to the caller. Clearing the
        // IndexError matters because returning with it still set would make a later, unrelated
        // call appear to fail.
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw nb::python_error();
        PyErr_Clear();
        return {};
    }
    nb::object logprobs = cx::attr_or(nb::steal(first), id<"logprobs">(), nb::none());
    if (logprobs.is_none()) return {};
    return cx::attr_opt(logprobs, id<"content">());
}

// Nothing is awaited here: the result is whatever `create` returns, which capture_create hands to
// cx::py_await. PyObject_Call needs a real tuple even when there are no positional arguments.
nb::object call_with(nb::handle fn, nb::handle kwargs) {
    nb::object no_args = nb::steal(PyTuple_New(0));
    return cx::checked(PyObject_Call(fn.ptr(), no_args.ptr(), kwargs.ptr()));
}

// Sends the request with log-probabilities switched on, records the first choice's entries on the
// owner and returns the response object itself. The parameters are held by value because the
// coroutine frame is still alive after the call that created it has returned.
cx::Coro capture_create(nb::object owner, nb::dict caller_kwargs) {
    // The additions go into a copy so that caller_kwargs stays as the caller gave it; the retry
    // below sends that dictionary again.
    nb::dict request = nb::borrow<nb::dict>(cx::checked(PyDict_Copy(caller_kwargs.ptr())));
    request[id<"logprobs">()] = nb::bool_(true);
    nb::object top = cx::attr(owner, id<"_top_logprobs">());
    // The configured value replaces a top_logprobs passed by the caller. With None configured, the
    // caller's own value, if there is one, stays in the request.
    if (!top.is_none()) request[id<"top_logprobs">()] = top;

    nb::object response;
    // C++ does not allow co_await inside a catch handler, so the handler only records the refusal
    // and the retry runs after the try block has ended.
    bool refused = false;
    try {
        response = co_await cx::py_await(call_with(inner_create(owner), request));
    } catch (nb::python_error& e) {
        // Exceptions outside Exception, such as asyncio's CancelledError, pass straight through
        // and leave last_logprobs as it was. For the rest it is reset first, so that entries from
        // an earlier completion are not taken for those of the failed one.
        if (!e.matches(PyExc_Exception)) throw;
        cx::set_attr(owner, id<"last_logprobs">(), nb::none());
        if (!is_logprob_refusal(e.value())) throw;
        refused = true;
    }
    // The retry stands outside the try block, so its own failure reaches the caller and there is
    // no third attempt. Its response is returned without being inspected, and last_logprobs keeps
    // the None set in the handler.
    if (refused) {
        // One plain retry with exactly what the caller asked for.
        nb::object plain = co_await cx::py_await(call_with(inner_create(owner), caller_kwargs));
        co_return plain;
    }

    nb::object content = first_choice_content(response);
    nb::object entries = nb::none();
    if (content.is_valid() && !content.is_none()) {
        // Copying into a fresh list gives last_logprobs just two forms, a non-empty list or None.
        // The extractors below accept exactly a list or None for `entries`, so the value can be
        // passed to them directly.
        nb::object listed = cx::checked(PySequence_List(content.ptr()));
        if (PyList_GET_SIZE(listed.ptr()) > 0) entries = listed;
    }
    cx::set_attr(owner, id<"last_logprobs">(), entries);
    co_return response;
}

// Only keyword arguments are accepted. `_owner` leads back to the client built by client_init,
// which is where the coroutine finds the inner client and stores what it captured.
nb::object completions_create(nb::object self, nb::kwargs kwargs) {
    return cx::to_python(capture_create(cx::attr(self, id<"_owner">()), nb::dict(kwargs)), "create");
}

// Builds the chain that makes `client.chat.completions.create` land in completions_create. The
// client holds chat, chat holds completions, and completions points back through `_owner`, which
// forms a reference cycle.
void client_init(nb::object self, nb::object inner, nb::object top_logprobs) {
    cx::check_exact_or_none(top_logprobs, &PyLong_Type, "top_logprobs");
    cx::set_attr(self, id<"_inner">(), inner);
    cx::set_attr(self, id<"_top_logprobs">(), top_logprobs);
    // This must exist from the start: were it missing, reading it before the first completion
    // would fall through to client_getattr and ask the wrapped client for it.
    cx::set_attr(self, id<"last_logprobs">(), nb::none());
    nb::handle m = cx::here::module();
    // Both helper classes are looked up on the module by name at each construction, so the module
    // initialiser must have stored them under these names before a client is created.
    nb::object chat = cx::call(cx::attr(m, id<"_CaptureChat">()));
    nb::object completions = cx::call(cx::attr(m, id<"_CaptureCompletions">()));
    cx::set_attr(completions, id<"_owner">(), self);
    cx::set_attr(chat, id<"completions">(), completions);
    // Setting `chat` on the instance is what diverts calls to the capture path. Without it,
    // client_getattr would return the wrapped client's own `chat` and nothing would be recorded.
    cx::set_attr(self, id<"chat">(), chat);
}

// Reached only for names the wrapper lacks: they answer as the wrapped client's.
nb::object client_getattr(nb::object self, nb::str name) {
    // `_inner` is read from the instance dictionary rather than as an attribute. On a half-built
    // object an attribute lookup would miss, call __getattr__ again for `_inner`, and recurse
    // without end.
    nb::object own = cx::checked(PyObject_GenericGetDict(self.ptr(), nullptr));
    nb::object inner = cx::dict_get(own, id<"_inner">());
    if (!inner.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        // Not constructed yet (copying, unpickling): nothing to forward to.
        PyErr_SetObject(PyExc_AttributeError, name.ptr());
        throw nb::python_error();
    }
    return cx::attr(inner, name);
}


// ================================================================ signals for the verifier
namespace signals {

namespace nt = cx::numtext;

// Matches an optional sign, a digit, a run of digits, dots and commas, then an optional space and
// percent sign: in "about 12,5 % of" it takes "12,5 %". The run is greedy, so a full stop right
// after a number is part of the match, as in "2024.".
constexpr const char* kCanonNumPattern = R"([+-]?\d[\d.,]*\s?%?)";
constexpr const char* kPTrueSystem = "You are a strict fact-checker. Answer with exactly one word: True or False.";
constexpr const char* kPTrueUser =
    "Statement by an assistant:\n{draft}\n\nIs every factual assertion in this statement true? Answer True or False.";
// Nesting deeper than this is not a context payload but a runaway structure.
constexpr int kMaxContextDepth = 500;

// ----- numbers

nb::object canonical_number(nb::object token) {
    cx::check_str(token, "token");
    nt::Text text = nt::from_str(token);
    return nt::to_str(nt::canonical_number(text));
}

nb::object canonical_numbers_in(nb::object text) {
    cx::check_str(text, "text");
    nt::Text t = nt::from_str(text);
    nb::object found = cx::checked(PySet_New(nullptr));
    // The callback receives a half-open range, hence the length e - b. A token whose canonical
    // text is empty is skipped, and tokens written differently but with the same canonical text
    // become one member of the set.
    nt::scan_numeric_tokens(t, [&](size_t b, size_t e) {
        nt::Text value = nt::canonical_number(nt::View(t).substr(b, e - b));
        if (value.empty()) return;
        if (PySet_Add(found.ptr(), nt::to_str(value).ptr()) < 0) throw nb::python_error();
    });
    return found;
}

// Surrounding space is ignored, then one or two characters must remain and each must be a digit.
// So " 7 " and "12" pass, while "100", "5%", "-3" and a blank string do not.
bool is_tiny_prose_int(nb::object token) {
    cx::check_str(token, "token");
    nt::Text t = nt::from_str(token);
    size_t b = 0, e = t.size();
    while (b < e && nt::is_space(t[b])) ++b;
    while (e > b && nt::is_space(t[e - 1])) --e;
    if (e == b || e - b > 2) return false;
    for (size_t i = b; i < e; ++i)
        if (!nt::is_digit(t[i])) return false;
    return true;
}

// ----- token entries

nb::object field(nb::handle entry, nb::handle name) {
    // Entries may be dictionaries or SDK objects. In both forms the extractors below see a missing
    // field as None, so they need only one test for it.
    if (PyDict_Check(entry.ptr())) return cx::mapping_get(entry, name);
    PyObject* name_str = name.ptr();
    if (!PyUnicode_Check(name_str)) return cx::attr(entry, name);  // getattr's own TypeError
    nb::object v = cx::attr_opt(entry, name);
    return v.is_valid() ? v : nb::none();
}

nb::object field_py(nb::object entry, nb::object name) {
    cx::check_str(name, "name");
    return field(entry, name);
}

// PyNumber_Float converts as Python's float() does, numeric strings included, and raises for what
// cannot be converted. Callers that must refuse strings run check_real first.
double as_real(nb::handle v) {
    nb::object f = cx::checked(PyNumber_Float(v.ptr()));
    return PyFloat_AS_DOUBLE(f.ptr());
}

// The default covers only a missing key. A label present with the value None becomes the text
// "None" under either flag, because str() is applied last. With missing_as_empty false, a missing
// label becomes "None" as well.
nb::object claim_label_text(nb::handle claim, bool missing_as_empty) {
    if (claim.is_none()) cx::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
    nb::object label;
    // An exact dict is read directly and the borrowed reference is turned into an owned one. Other
    // claims go through their own `get`, so a subclass that overrides it is respected.
    if (PyDict_CheckExact(claim.ptr())) {
        PyObject* v = PyDict_GetItemWithError(claim.ptr(), cx::id<"label">().ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        label = v ? nb::borrow(v) : (missing_as_empty ? nb::object(nb::str("")) : nb::none());
    } else {
        label = cx::call_method(claim, cx::id<"get">(), cx::id<"label">(),
                                missing_as_empty ? nb::object(nb::str("")) : nb::none());
    }
    return cx::checked(PyObject_Str(label.ptr()));
}

// Joins the tokens back into the generated text, finds each claim's label in it, and maps the
// character position back to the token that produced it. Claims must be in the order in which the
// text states them, because the search only moves forward.
nb::object extract_label_confidences(nb::object entries, nb::object claims) {
    cx::check_exact_or_none(entries, &PyList_Type, "entries");
    cx::check_list(claims, "claims");
    if (entries.is_none() || PyList_GET_SIZE(entries.ptr()) == 0 || PyList_GET_SIZE(claims.ptr()) == 0)
        return nb::none();
    nb::list tokens;
    std::vector<double> logprobs;
    std::vector<Py_ssize_t> ends;
    Py_ssize_t length = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        nb::object entry = nb::borrow(PyList_GET_ITEM(entries.ptr(), i));
        nb::object token = field(entry, cx::id<"token">());
        nb::object lp = field(entry, cx::id<"logprob">());
        // One incomplete entry gives up the whole result: without its token text the positions of
        // later tokens would be wrong, and without its log-probability there is nothing to report
        // for it.
        if (token.is_none() || lp.is_none()) return nb::none();
        nb::object text = cx::checked(PyObject_Str(token.ptr()));
        logprobs.push_back(as_real(lp));
        length += PyUnicode_GET_LENGTH(text.ptr());
        // ends[i] is the position just past token i, counted in characters, the same unit
        // PyUnicode_Find returns. Tokens of 11, 9 and 2 characters give 11, 20, 22.
        ends.push_back(length);
        tokens.append(text);
    }
    nb::object output = cx::checked(PyUnicode_Join(nb::str("").ptr(), tokens.ptr()));
    nb::list slots;
    Py_ssize_t search_from = 0;
    constexpr Py_ssize_t kPrefix = 10;  // "label": "
    for (Py_ssize_t c = 0;; ++c) {
        nb::object claim = cx::item_at(claims, c);  // read again each time: a claim's code may change the list
        if (!claim.is_valid()) break;
        if (!claim.is_none() && !PyDict_Check(claim.ptr()))
            cx::raise(PyExc_TypeError, "claims[%zd] must be a dict, not %s", c, Py_TYPE(claim.ptr())->tp_name);
        nb::object label = claim_label_text(claim, true);
        if (PyUnicode_GET_LENGTH(label.ptr()) == 0) {
            slots.append(nb::none());
            continue;
        }
        // The needle carries the key and both quotes, so "Supported" is not found inside a longer
        // label or in free text. It matches only JSON written with exactly one space after the
        // colon.
        nb::object needle = cx::concat({nb::str("\"label\": \""), label, nb::str("\"")});
        Py_ssize_t at = PyUnicode_Find(output.ptr(), needle.ptr(), search_from, PY_SSIZE_T_MAX, 1);
        if (at == -2) throw nb::python_error();
        // A miss leaves search_from where it was, so one label that is not found does not spoil
        // the search for the claims after it.
        if (at < 0) {
            slots.append(nb::none());
            continue;
        }
        const Py_ssize_t value_at = at + kPrefix;
        // upper_bound finds the first token that ends after the label's first character. With
        // tokens `{"label": "`, `Supported` and `"}`, the ends are 11, 20, 22; the needle is found
        // at 1, value_at is 11, and the first end above 11 is 20, so token 1 is chosen.
        // lower_bound would stop at 11 and pick the token before the label.
        auto hit = std::upper_bound(ends.begin(), ends.end(), value_at);
        if (hit == ends.end()) slots.append(nb::none());
        else slots.append(nb::float_(std::exp(logprobs[static_cast<size_t>(hit - ends.begin())])));
        // Moving past the match lets two claims with the same label take successive occurrences
        // instead of both reading the first one.
        search_from = at + PyUnicode_GET_LENGTH(needle.ptr());
    }
    return slots;
}

nb::object generation_min_logprob(nb::object entries) {
    cx::check_exact_or_none(entries, &PyList_Type, "entries");
    if (entries.is_none()) return nb::none();
    // The flag separates "no value seen" from a real lowest value of 0.0, which is the
    // log-probability of a certain token. Entries without a log-probability are skipped here,
    // whereas extract_label_confidences gives up on them.
    bool any = false;
    double lowest = 0.0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        nb::object lp = field(nb::borrow(PyList_GET_ITEM(entries.ptr(), i)), cx::id<"logprob">());
        if (lp.is_none()) continue;
        const double v = as_real(lp);
        if (!any || v < lowest) lowest = v;
        any = true;
    }
    return any ? nb::object(nb::float_(lowest)) : nb::none();
}

// Accepts float and int with their subclasses, so bool passes too. It refuses numeric strings,
// which as_real on its own would convert.
void check_real(nb::handle v, const char* param) {
    if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr()))
        cx::raise(PyExc_TypeError, "%s must be a real number, not %s", param, Py_TYPE(v.ptr())->tp_name);
}

// Pairs claims with confidences by index, the layout extract_label_confidences returns, and edits
// the claim dictionaries in place, so the caller's list shows the change.
bool harden_low_confidence_supported(nb::object claims, nb::object confidences, nb::object floor) {
    cx::check_list(claims, "claims");
    cx::check_exact_or_none(confidences, &PyList_Type, "confidences");
    check_real(floor, "floor");
    if (confidences.is_none()) return false;
    const Py_ssize_t n = PyList_GET_SIZE(confidences.ptr());
    // Lists of different lengths cannot be paired reliably, so nothing is changed and the answer
    // is false.
    if (n == 0 || n != PyList_GET_SIZE(claims.ptr())) return false;
    nb::object limit = nb::float_(as_real(floor));
    bool changed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Both lists read again each time, as zip() would: a claim's code may change either.
        nb::object claim = cx::item_at(claims, i), conf = cx::item_at(confidences, i);
        if (!claim.is_valid() || !conf.is_valid()) break;
        if (!PyDict_CheckExact(claim.ptr()) && claim.is_none())
            cx::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
        nb::object label = PyDict_CheckExact(claim.ptr()) ? claim_label_text(claim, false)
                                                           : cx::checked(PyObject_Str(cx::call_method(
                                                                 claim, cx::id<"get">(), cx::id<"label">()).ptr()));
        // Only the exact text "Supported" qualifies, and a claim without a confidence keeps its
        // label. A second run over the same claims changes nothing more, because a demoted claim
        // now reads "Insufficient".
        if (!label.equal(cx::id<"Supported">()) || conf.is_none()) continue;
        // The comparison is strict: with a floor of 0.6, a confidence of 0.55 is demoted and one
        // of exactly 0.6 stays.
        int below = PyObject_RichCompareBool(conf.ptr(), limit.ptr(), Py_LT);
        if (below < 0) throw nb::python_error();
        if (!below) continue;
        if (PyObject_SetItem(claim.ptr(), cx::id<"label">().ptr(), cx::id<"Insufficient">().ptr()) < 0 ||
            PyObject_SetItem(claim.ptr(), cx::id<"lp_hardened">().ptr(), Py_True) < 0)
            throw nb::python_error();
        changed = true;
    }
    return changed;
}

// ----- context flattening

struct Flattener {
    nb::list parts;
    // Membership lasts only while a container is being walked. A list that appears twice side by
    // side is therefore written out twice without complaint, while one that contains itself is met
    // again while still open and raises.
    std::unordered_set<PyObject*> open;  // containers on the current path

    void add_text(nb::handle v) { parts.append(cx::checked(PyObject_Str(v.ptr()))); }

    void enter(nb::handle container, int depth) {
        // The outermost container has depth 1, so 500 nested containers are accepted and the 501st
        // raises. The walk is recursive, and the limit keeps deep data from using up the native
        // stack.
        if (depth > kMaxContextDepth)
            cx::raise(PyExc_ValueError, "context value is nested more than %d levels deep", kMaxContextDepth);
        if (!open.insert(container.ptr()).second) cx::raise(PyExc_ValueError, "context value contains itself");
    }

    void walk(nb::handle v, int depth) {
        PyObject* o = v.ptr();
        // None adds no part at all, so it leaves no extra space in the joined text: [1, None, "a"]
        // becomes "1 a".
        if (o == Py_None) return;
        if (PyUnicode_Check(o) || PyLong_Check(o) || PyFloat_Check(o)) {
            add_text(v);
            return;
        }
        const bool is_dict = PyDict_Check(o);
        if (!is_dict && !PyList_Check(o) && !PyTuple_Check(o) && !PySet_Check(o)) {
            add_text(v);
            return;
        }
        enter(v, depth);
        // Dictionary keys are dropped and only values are walked: {"a": 1, "b": [2, "x"]} becomes
        // "1 2 x". PyDict_Values returns a separate list, so code run by an item's str() may
        // change the dictionary without upsetting the iteration.
        nb::object items = is_dict ? (PyDict_CheckExact(o) ? cx::checked(PyDict_Values(o))
                                                           : cx::call_method(v, cx::id<"values">()))
                                   : nb::borrow(v);
        nb::object it = cx::checked(PyObject_GetIter(items.ptr()));
        while (PyObject* item = PyIter_Next(it.ptr())) walk(nb::steal(item), depth + 1);
        // PyIter_Next returns null both at the end and on failure; only the error indicator tells
        // them apart.
        if (PyErr_Occurred()) throw nb::python_error();
        open.erase(o);
    }
};

nb::object flatten_context_text(nb::object value) {
    // A string is returned as the same object, and None stays None. An empty container, by
    // contrast, yields an empty string.
    if (value.is_none() || PyUnicode_Check(value.ptr())) return value;
    Flattener f;
    f.walk(value, 1);
    return cx::checked(PyUnicode_Join(nb::str(" ").ptr(), f.parts.ptr()));
}

// ----- true/false probe

// The first generated token's entry, or an invalid object when the response has none.
nb::object first_token_entry(nb::handle response) {
    // A response of an unexpected shape counts as "no signal": a missing attribute, an empty list,
    // or None where a sequence is needed ends in an invalid object. Other exceptions still reach
    // the caller.
    try {
        nb::object choices = cx::attr(response, cx::id<"choices">());
        nb::object choice = cx::checked(PySequence_GetItem(choices.ptr(), 0));
        nb::object logprobs = cx::attr(choice, cx::id<"logprobs">());
        if (logprobs.is_none()) return {};
        nb::object content = cx::attr(logprobs, cx::id<"content">());
        if (content.is_none()) return {};
        nb::object first = cx::checked(PySequence_GetItem(content.ptr(), 0));
        if (first.is_none()) return {};
        return first;
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_AttributeError) || e.matches(PyExc_IndexError) || e.matches(PyExc_TypeError)) return {};
        throw;
    }
}

cx::Coro run_p_true_probe(nb::object client, nb::object model, nb::object draft, nb::object timeout_s) {
    nb::dict system, user;
    system["role"] = "system";
    system["content"] = kPTrueSystem;
    user["role"] = "user";
    // str.replace is used rather than format, so braces inside the draft are kept as plain text
    // and cannot be read as placeholders.
    user["content"] = cx::call_method(nb::str(kPTrueUser), cx::id<"replace">(), nb::str("{draft}"), draft);
    nb::list messages;
    messages.append(system);
    messages.append(user);
    nb::object create = cx::attr(cx::attr(cx::attr(client, cx::id<"chat">()), cx::id<"completions">()),
                                 cx::id<"create">());
    nb::object call = cx::call_kw(create, {}, {{cx::id<"model">(), model}, {cx::id<"messages">(), messages},
                                              {cx::id<"max_tokens">(), nb::int_(1)},
                                              {cx::id<"logprobs">(), nb::bool_(true)},
                                              {cx::id<"top_logprobs">(), nb::int_(8)}});
    // wait_for bounds the whole request. Neither a timeout nor an error from the client is caught
    // here, so both reach whoever awaits the probe; None is returned only for an answer that
    // carries no usable signal.
    nb::object waiting = cx::call_kw(cx::attr(cx::mod<"asyncio">(), cx::id<"wait_for">()), {call},
                                     {{cx::id<"timeout">(), nb::float_(as_real(timeout_s))}});
    nb::object response = co_await cx::py_await(waiting);

    nb::object first = first_token_entry(response);
    if (!first.is_valid()) co_return nb::none();
    nb::object alternatives = field(first, cx::id<"top_logprobs">());
    if (alternatives.is_none() || !cx::truthy(alternatives)) co_return nb::none();
    // Sums the probability of the spellings of each answer among the alternatives. With " True" at
    // -0.1, "true" at -3 and "False" at -2.5, p_true is about 0.905 + 0.050 = 0.955 and p_false
    // about 0.082, so the result is about 0.92.
    double p_true = 0.0, p_false = 0.0;
    nb::object it = cx::checked(PyObject_GetIter(alternatives.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object alt = nb::steal(raw);
        nb::object token = field(alt, cx::id<"token">());
        if (token.is_none() || !cx::truthy(token)) token = nb::str("");
        // Stripping and lower-casing make " True" and "TRUE" count as the same word. A missing
        // token was replaced by empty text above, which matches neither prefix.
        nb::object word = cx::call_method(cx::call_method(cx::checked(PyObject_Str(token.ptr())), cx::id<"strip">()),
                                          cx::id<"lower">());
        nb::object lp = field(alt, cx::id<"logprob">());
        if (lp.is_none()) continue;
        const bool is_true = cx::truthy(cx::call_method(word, cx::id<"startswith">(), nb::str("true")));
        const bool is_false = !is_true && cx::truthy(cx::call_method(word, cx::id<"startswith">(), nb::str("false")));
        if (!is_true && !is_false) continue;
        (is_true ? p_true : p_false) += std::exp(as_real(lp));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    const double total = p_true + p_false;
    // When neither word is among the alternatives both sums are zero, and this return prevents the
    // division 0/0.
    if (total <= 0.0) co_return nb::none();
    co_return nb::float_(p_true / total);
}

// The argument checks run before the coroutine is created, so a wrong type raises at the call
// itself and not when the result is awaited.
nb::object run_p_true_probe_py(nb::object client, nb::object model, nb::object draft, nb::object timeout_s) {
    cx::check_str(model, "model");
    cx::check_str(draft, "draft");
    check_real(timeout_s, "timeout_s");
    return cx::to_python(run_p_true_probe(std::move(client), std::move(model), std::move(draft), std::move(timeout_s)),
                         "run_p_true_probe");
}

void define(nb::module_& m) {
    // Exported for Python callers. canonical_numbers_in finds its tokens through
    // nt::scan_numeric_tokens, so editing this pattern does not change what that function returns.
    m.attr("_CANON_NUM_RE") = cx::call_method(cx::mod<"re">(), cx::id<"compile">(), nb::str(kCanonNumPattern));
    m.attr("_P_TRUE_SYSTEM") = kPTrueSystem;
    m.attr("_P_TRUE_USER") = kPTrueUser;
    m.def("canonical_number", &canonical_number, nb::arg("token").none(),
          nb::sig("def canonical_number(token: str) -> str"),
          "The canonical value text of one numeric token (Brazilian or US notation): optional '-', digits, '.' "
          "as the only decimal separator, no grouping, no trailing decimal zeros; '' when it holds no digit.");
    m.def("canonical_numbers_in", &canonical_numbers_in, nb::arg("text").none(),
          nb::sig("def canonical_numbers_in(text: str) -> set[str]"),
          "The set of canonical values of every numeric token of the text.");
    m.def("is_tiny_prose_int", &is_tiny_prose_int, nb::arg("token").none(),
          nb::sig("def is_tiny_prose_int(token: str) -> bool"),
          "True for a bare integer of one or two digits, the kind prose states without a source.");
    m.def("_field", &field_py, nb::arg("entry").none(), nb::arg("name").none(),
          nb::sig("def _field(entry: object, name: str) -> typing.Any"),
          "One field of a token entry, whether a mapping or an object with attributes; None when absent.");
    m.def("extract_label_confidences", &extract_label_confidences, nb::arg("entries").none(), nb::arg("claims").none(),
          nb::sig("def extract_label_confidences(entries: list[typing.Any] | None, claims: list[dict[str, typing.Any]]) "
                  "-> list[float | None] | None"),
          "For each claim, the probability of the first token of its label in the generated JSON; None where "
          "the label is not found, and None for the whole when an entry lacks its token or log-probability.");
    m.def("generation_min_logprob", &generation_min_logprob, nb::arg("entries").none(),
          nb::sig("def generation_min_logprob(entries: list[typing.Any] | None) -> float | None"),
          "The smallest token log-probability of a generation, or None.");
    m.def("harden_low_confidence_supported", &harden_low_confidence_supported, nb::arg("claims").none(),
          nb::arg("confidences").none(), nb::kw_only(), nb::arg("floor").none(),
          nb::sig("def harden_low_confidence_supported(claims: list[dict[str, typing.Any]], "
                  "confidences: list[float | None] | None, *, floor: float) -> bool"),
          "Demotes 'Supported' claims whose label confidence is below the floor to 'Insufficient' (marking "
          "them lp_hardened); True when any claim changed.");
    m.def("flatten_context_text", &flatten_context_text, nb::arg("value").none(),
          nb::sig("def flatten_context_text(value: object) -> str | None"),
          "Text and None pass through; structured context becomes the text forms of its scalars joined by spaces.");
    m.def("run_p_true_probe", &run_p_true_probe_py, nb::kw_only(), nb::arg("client").none(), nb::arg("model").none(),
          nb::arg("draft").none(), nb::arg("timeout_s").none(),
          nb::sig("def run_p_true_probe(*, client: typing.Any, model: str, draft: str, timeout_s: float) "
                  "-> typing.Awaitable[float | None]"),
          "Asks the model, in one single-token call, whether every factual assertion of the draft is true; the "
          "probability of True normalised against False, or None when the answer carries no such signal.");
}

}  // namespace signals

}  // namespace

CX_MODULE_INIT(confidence, m) {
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
    // Python calls __getattr__ only after normal lookup has failed, so `chat`, `last_logprobs` and
    // the private fields set in client_init take precedence over attributes of the same name on
    // the wrapped client.
    cx::add_method(client, "__getattr__", nb::cpp_function(&client_getattr, nb::arg("self"), nb::arg("name")));
    m.attr("LogprobCaptureClient") = client;

    signals::define(m);
}
