// First, heuristic phase of tuning: terms taken from the feedback description and from the
// user's last message become routing keywords for the triage configuration, trigger phrases for
// the escalation configuration and a complaint marker for the feedback configuration. A pure
// function of its input and of the agent-to-file table; nothing is caught, so a malformed record
// ends the call without a partial result.
#include "cx/api.hpp"
#include "cx/init.hpp"
#include "cx/items.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

#include <climits>

namespace nb = nanobind;

namespace {

using cx::id;

// Holds no capitals, so text has to be lowercased before matching. Characters outside these ranges
// separate words: "falar-com" gives "falar" and "com".
constexpr const char* kWordPattern = "[a-zà-ú0-9]+";
// is_stop_word relies on these being ASCII and two to four characters long; a longer or shorter
// entry would never match unless its length bounds change too.
constexpr const char* kStopWords[] = {"nao", "na", "que", "com", "para", "uma", "por", "dos", "das"};
// Looked up as substrings of a lowercased description, so entries must be lowercase, and "pessoa"
// also hits "pessoal".
constexpr const char* kEscalationWords[] = {"humano", "atendente", "pessoa", "reclamação", "reclamacao", "falar com"};
constexpr const char* kComplaintWords[] = {"reclamação", "reclamacao"};
// Counts words before deduplication, so a repeated word uses up a place.
constexpr Py_ssize_t kKeywordWindow = 5;
constexpr Py_ssize_t kReasonExcerpt = 80;
constexpr Py_ssize_t kTriggerLength = 100;

// Compiled once and kept for the interpreter's life, like the interned names.
nb::handle word_re() {
    static PyObject* p = nullptr;
    return cx::kept(p, [] { return cx::call_method(cx::mod<"re">(), id<"compile">(), nb::str(kWordPattern)).release().ptr(); });
}

// Callers pass only literals or entries of the tables above, which bounds how many strings are
// kept. The result is a borrowed handle.
nb::handle text_const(const char* s) { return cx::intern_forever(s); }

using cx::is_mapping;

nb::object get(nb::handle mapping, nb::handle key) { return cx::mapping_get(mapping, key); }

// `mapping.get(key) or default`
nb::object get_or(nb::handle mapping, nb::handle key, nb::handle fallback) {
    // Truthiness decides, not presence: None, zero or an empty string stored under the key gives
    // the fallback too.
    nb::object v = get(mapping, key);
    return cx::truthy(v) ? v : nb::borrow(fallback);
}

// Compares as Python's == does, so a None or numeric role is simply unequal, while an exception
// raised by a custom comparison propagates.
bool equals(nb::handle a, const char* text) {
    int r = PyObject_RichCompareBool(a.ptr(), text_const(text).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool contains(nb::handle text, const char* needle) {
    int r = PyUnicode_Contains(text.ptr(), text_const(needle).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Guards the unchecked PyUnicode macros used later, which are undefined on anything but str.
// Subclasses of str pass.
void require_text(nb::handle v, const char* what) {
    if (!PyUnicode_Check(v.ptr()))
        cx::raise(PyExc_TypeError, "%s must be str, not %s", what, cx::py_type_name(v).c_str());
}

// Turns a Python number into a usable minimum length by clamping instead of failing: a negative
// value becomes 0 and lets every length pass, and a huge one becomes the maximum, which no word
// reaches.
Py_ssize_t word_length_floor(nb::handle min_len) {
    nb::object n;
    if (PyLong_Check(min_len.ptr())) {
        n = nb::borrow(min_len);
    } else {
        // PyNumber_Long would parse a string such as "3", so non-numbers are refused first. A
        // float is truncated: 2.9 becomes 2.
        if (!PyNumber_Check(min_len.ptr()))
            cx::raise(PyExc_TypeError, "min_len must be an integer, not %s", cx::py_type_name(min_len).c_str());
        n = cx::checked(PyNumber_Long(min_len.ptr()));
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    // -1 is also a legitimate value and the overflow result, so only a pending exception marks a
    // real failure.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return PY_SSIZE_T_MAX;
    if (overflow < 0 || v < 0) return 0;
    return v > PY_SSIZE_T_MAX ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(v);
}

bool is_stop_word(PyObject* word) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(word);
    // Cheap rejection before the table scan: no entry is outside these lengths, and a string
    // needing wider storage cannot equal an ASCII one.
    if (n < 2 || n > 4 || PyUnicode_KIND(word) != PyUnicode_1BYTE_KIND) return false;
    for (const char* s : kStopWords)
        if (PyUnicode_CompareWithASCIIString(word, s) == 0) return true;
    return false;
}

// Appends to `out` without clearing it, so several texts can feed one list, in order and with
// duplicates kept. `text` must already be known to be str. With a floor of 2, "Quero cancelar a
// conta, nao pagar" adds quero, cancelar, conta and pagar: "a" is too short and "nao" is a stop
// word.
void extract_words_into(nb::handle text, Py_ssize_t floor, nb::list& out) {
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return;
    nb::object lowered = cx::call_method(cx::call_method(text, id<"lower">()), id<"strip">());
    nb::object found = cx::call_method(word_re(), id<"findall">(), lowered);
    Py_ssize_t n = PyList_GET_SIZE(found.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A borrowed reference; PyList_Append takes its own, so the word outlives `found`.
        PyObject* w = PyList_GET_ITEM(found.ptr(), i);
        if (PyUnicode_GET_LENGTH(w) >= floor && !is_stop_word(w) && PyList_Append(out.ptr(), w) < 0)
            throw nb::python_error();
    }
}

nb::list extract_words(nb::handle text, nb::handle min_len) {
    cx::check_str(text, "text");
    Py_ssize_t floor = word_length_floor(min_len);
    nb::list out;
    extract_words_into(text, floor, out);
    return out;
}

// Text of the latest user message; earlier user messages are never consulted.
nb::object last_user_message(nb::handle record) {
    nb::object messages = get(record, id<"messages">());
    // An empty or missing "messages" falls back to "message". Either may be a plain string, which
    // is returned whole with no role check.
    if (!cx::truthy(messages)) messages = get(record, id<"message">());
    if (!cx::truthy(messages)) return nb::str("");
    if (PyUnicode_Check(messages.ptr())) return messages;

    nb::object latest;
    // Walking backwards lets the loop stop at the first user entry it meets; entries that are not
    // mappings are passed over.
    nb::object walk = cx::call(cx::mod_attr<"builtins", "reversed">(), messages);
    for (nb::handle item : walk) {
        if (!is_mapping(item)) continue;
        if (equals(get(item, id<"role">()), "user")) {
            latest = nb::borrow(item);
            break;
        }
    }
    if (!latest.is_valid()) return nb::str("");
    nb::object content = get(latest, id<"content">());
    if (PyUnicode_Check(content.ptr())) return content;
    if (!PyList_Check(content.ptr())) return nb::str("");
    for (nb::handle part : cx::seq_items(content)) {
        // The first text part settles the result: for an image, then "oi", then "tudo", the answer
        // is "oi". If that first text is empty, the result is empty and later parts are not tried.
        if (!is_mapping(part) || !equals(get(part, id<"type">()), "text")) continue;
        nb::object text = get(part, id<"text">());
        if (!cx::truthy(text)) return nb::str("");
        require_text(text, "the text of a content part");
        return text;
    }
    return nb::str("");
}

// Python entry point; it adds the mapping check that run_analysis performs itself before calling
// last_user_message.
nb::object last_user_message_py(nb::handle record) {
    if (!is_mapping(record))
        cx::raise(PyExc_TypeError, "record must be a mapping, not %s", cx::py_type_name(record).c_str());
    return last_user_message(record);
}

nb::object make_suggestion(nb::handle file, nb::handle agent, const char* change_type, nb::handle payload,
                           nb::handle reason) {
    // Arguments go by keyword, so the Python class must accept these five names, in whatever order
    // it declares them.
    return cx::call_kw(cx::mod_attr<"corvexa.tuning.suggestions", "Suggestion">(), {},
                       {{id<"yaml_file">(), file},
                        {id<"agent_name">(), agent},
                        {id<"change_type">(), text_const(change_type)},
                        {id<"payload">(), payload},
                        {id<"reason">(), reason}});
}

// Adds `key` to `seen` unless present; false when it was already there.
bool first_time(nb::handle seen, nb::handle key) {
    // Hashing a tuple hashes its elements, so an unhashable one ends the call with TypeError.
    int r = PySet_Contains(seen.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    if (r == 1) return false;
    if (PySet_Add(seen.ptr(), key.ptr()) < 0) throw nb::python_error();
    return true;
}

// Makes one pass over the records, choosing a rule by the file the agent maps to. Suggestions come
// out in record order, and within a triage record in word order. `seen` spans the whole call, so
// the earliest record supplies the agent and reason of a suggestion that later ones repeat.
nb::list run_analysis(nb::handle records, nb::handle deduplicate_arg) {
    cx::check_list(records, "enriched_records");
    const bool deduplicate = cx::truthy(deduplicate_arg);
    nb::list result;
    nb::object seen = cx::checked(PySet_New(nullptr));
    nb::handle empty = text_const("");

    // The body calls Python code that could change the list, so the size is read again each round
    // and the record is held by a strong reference.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.ptr()); ++i) {
        nb::object record = nb::borrow(PyList_GET_ITEM(records.ptr(), i));
        // None gets the exception type that calling .get on it in Python would give; other
        // non-mappings get TypeError.
        if (record.is_none())
            cx::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'get' (enriched_records[%zd])", i);
        if (!is_mapping(record))
            cx::raise(PyExc_TypeError, "enriched_records[%zd] must be a mapping, not %s", i,
                      cx::py_type_name(record).c_str());

        nb::object agent = get_or(record, id<"agent_name">(), empty);
        // strip is called by name, so a value lacking it fails here. One that has it, such as
        // bytes, is refused only by require_text inside a matching branch.
        nb::object description = cx::call_method(get_or(record, id<"description">(), empty), id<"strip">());
        nb::object file = cx::call(cx::mod_attr<"corvexa.tuning.mapping", "get_yaml_for_agent">(), agent);
        // An agent without a file yields nothing, and neither does a file name that none of the
        // branches below recognises.
        if (!cx::truthy(file)) continue;

        if (equals(file, "triage_config.yaml")) {
            require_text(description, "description");
            nb::object user_text = last_user_message(record);
            require_text(user_text, "the latest user message");
            nb::list words;
            // Description words go first and so have priority in the window: with three from the
            // description and four from the message, the message contributes only its first two.
            extract_words_into(description, 2, words);
            extract_words_into(user_text, 2, words);
            nb::object reason = description;
            // Keywords can then come only from the message, so its first 80 characters, in
            // original case, stand as the reason. If both texts are empty there are no words and
            // the reason goes unused.
            if (PyUnicode_GET_LENGTH(description.ptr()) == 0)
                reason = cx::concat({text_const("From user message: "),
                                     cx::checked(PyUnicode_Substring(user_text.ptr(), 0, kReasonExcerpt))});
            Py_ssize_t n = PyList_GET_SIZE(words.ptr());
            if (n > kKeywordWindow) n = kKeywordWindow;
            for (Py_ssize_t w = 0; w < n; ++w) {
                nb::handle word = PyList_GET_ITEM(words.ptr(), w);
                // The agent is part of this key, so one word can be suggested for two agents
                // sharing the file. With deduplication off, the short circuit leaves `seen`
                // untouched.
                if (deduplicate &&
                    !first_time(seen, nb::make_tuple(file, text_const("add_triage_keyword"), word, agent)))
                    continue;
                nb::dict payload;
                payload[id<"target_agent">()] = agent;
                payload[id<"keyword">()] = word;
                result.append(make_suggestion(file, agent, "add_triage_keyword", payload, reason));
            }
        } else if (equals(file, "escalation_config.yaml")) {
            require_text(description, "description");
            nb::object lowered = cx::call_method(description, id<"lower">());
            bool asks = false;
            for (const char* w : kEscalationWords) asks = asks || contains(lowered, w);
            if (!asks) continue;
            // Cut from the original, not the lowercased, text, so descriptions differing only in
            // case count as different. Two that share their first 100 characters count as one. The
            // full description still travels as the reason.
            nb::object phrase = cx::checked(PyUnicode_Substring(description.ptr(), 0, kTriggerLength));
            // Unlike the triage key, this one omits the agent, so the same phrase from two agents
            // is suggested once.
            if (deduplicate && !first_time(seen, nb::make_tuple(file, text_const("add_escalation_trigger"), phrase)))
                continue;
            nb::dict payload;
            payload[id<"trigger_phrase">()] = phrase;
            result.append(make_suggestion(file, agent, "add_escalation_trigger", payload, description));
        } else if (equals(file, "feedback_config.yaml")) {
            require_text(description, "description");
            nb::object lowered = cx::call_method(description, id<"lower">());
            bool complains = false;
            for (const char* w : kComplaintWords) complains = complains || contains(lowered, w);
            if (!complains) continue;
            // Without deduplication every complaint record is suggested, as the other rules do.
            if (deduplicate &&
                !first_time(seen, nb::make_tuple(file, text_const("feedback_ensure_reclamacao"), text_const("reclamacao"))))
                continue;
            nb::dict payload;
            payload[id<"suggestion">()] = text_const("ensure reclamacao ticket type and high priority");
            result.append(make_suggestion(file, agent, "feedback_ensure_reclamacao", payload, description));
        }
    }
    return result;
}

}  // namespace

CX_MODULE_INIT(analyzer, m) {
    m.doc() =
        "Heuristic analysis of user feedback, the first phase of tuning: extracts terms from the feedback "
        "description and from the user's last message and proposes routing keywords for the triage "
        "configuration, trigger phrases for the escalation configuration and a complaint marker for the feedback "
        "configuration.";
    // Re-exports for Python importers. The functions above look both names up in their home
    // modules, so rebinding them here does not affect run_analysis.
    m.attr("get_yaml_for_agent") = cx::mod_attr<"corvexa.tuning.mapping", "get_yaml_for_agent">();
    m.attr("Suggestion") = cx::mod_attr<"corvexa.tuning.suggestions", "Suggestion">();
    // Compiling during import makes a failure surface there instead of at the first extraction.
    word_re();

    // .none() lets None past the binding layer, so the functions' own checks answer it; for
    // `deduplicate`, None simply counts as false.
    m.def("_extract_words", &extract_words, nb::arg("text").none(), nb::arg("min_len").none() = 2,
          nb::sig("def _extract_words(text: str, min_len: int = 2) -> list[str]"),
          "Extract normalized words from text for keyword suggestions.");
    m.def("_last_user_message", &last_user_message_py, nb::arg("record").none(),
          nb::sig("def _last_user_message(record: collections.abc.Mapping[str, typing.Any]) -> str"),
          "Get last user message content from record messages.");
    m.def("run_analysis", &run_analysis, nb::arg("enriched_records").none(), nb::arg("deduplicate").none() = true,
          nb::sig("def run_analysis(enriched_records: list[dict[str, typing.Any]], deduplicate: object = True) "
                  "-> list[corvexa.tuning.suggestions.Suggestion]"),
          "Run heuristic analysis on enriched records and return list of Suggestion.\n\n"
          "enriched_records: List from merge_feedback_with_records.\n"
          "deduplicate: drop a suggestion whose file, change type and value were already suggested in this call.");
}
