// The specialist guardrail's policy as data: its numbered DECISION RULES parsed into records,
// the typed multiple-choice question that quotes every rule, the state layout sent with it,
// the decision of every option and a version tag of the whole payload. Everything is computed
// once, when the module is imported; a policy that does not parse makes the import fail.
#include "cx/api.hpp"
#include "cx/builtin.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

#include <string>

namespace nb = nanobind;

namespace {

// Part of the question that payload_version hashes, so any rewording here changes PAYLOAD_VERSION
// even when the policy stays the same.
constexpr const char* kChoiceInstructions =
    "Apply the decision rules in order to the USER MESSAGE, using the whole conversation, and pick the FIRST "
    "rule that matches. Each option quotes one rule of the policy verbatim.";

// The compiled patterns, kept for the life of the process (the module keeps them too).
struct Patterns {
    // Group 1 is the text between the DECISION RULES heading line and the GLOBAL RULES line. All
    // three pointers stay null until module init fills them, so policy_rules must not run before
    // that.
    PyObject* section = nullptr;
    PyObject* rule_start = nullptr;
    PyObject* decision = nullptr;
};
Patterns g_patterns;

// `flag` is the name of an attribute of Python's re module, such as "DOTALL"; nullptr compiles
// with no flags.
nb::object compile(const char* pattern, const char* flag) {
    nb::handle re = cx::mod<"re">();
    nb::object flags = flag ? cx::attr(re, nb::str(flag)) : nb::int_(0);
    return cx::call_method(re, cx::id<"compile">(), nb::str(pattern), flags);
}

[[noreturn]] void raise_value(nb::handle message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

// Number 3 gives "rule_3". The question's criteria, the coverage check and DECISION_BY_OPTION all
// build their keys here, which is what lets an option picked from the question be looked up in the
// other two.
nb::object option_name(nb::handle number) { return cx::concat({nb::str("rule_"), nb::str(number)}); }

// Cuts the rules section out of the prompt, splits it at each rule number and turns every piece
// into a PolicyRule. Any deviation raises ValueError: no section, a rule without exactly one
// decision, or numbers that do not run 1..N.
nb::object policy_rules(nb::handle prompt) {
    cx::check_str(prompt, "prompt");
    nb::object found = cx::call_method(g_patterns.section, cx::id<"search">(), prompt);
    if (found.is_none()) raise_value(nb::str("policy has no DECISION RULES ... GLOBAL RULES section"));
    nb::object body = cx::call_method(found, cx::id<"group">(), nb::int_(1));
    nb::list starts;
    // Matches are gathered first because a rule ends where the next one starts, so the loop below
    // has to look one match ahead.
    for (nb::handle match : cx::call_method(g_patterns.rule_start, cx::id<"finditer">(), body)) starts.append(match);

    nb::object rule_type = cx::attr(cx::here::module(), cx::id<"PolicyRule">());
    nb::list rules;
    nb::list numbers;
    const size_t n = nb::len(starts);
    for (size_t i = 0; i < n; ++i) {
        nb::object start = cx::call_method(starts[i], cx::id<"start">());
        // The last rule has no successor and runs to the end of the section. Offsets and slice
        // both count Python characters, so non-ASCII text such as the arrow does not shift them.
        nb::object end = i + 1 < n ? cx::call_method(starts[i + 1], cx::id<"start">()) : nb::int_(nb::len(body));
        nb::object span = body[nb::slice(start, end, nb::none())];
        // Splitting on whitespace and joining with single spaces folds wrapped lines: "2. Foo\n
        // bar" becomes "2. Foo bar". The number stays part of the text.
        nb::object text = cx::join(" ", cx::call_method(span, cx::id<"split">()));
        nb::object digits = cx::call_method(starts[i], cx::id<"group">(), nb::int_(1));
        // The pattern has a single group, so findall yields just the decision words: "→ block"
        // gives "block".
        nb::object decisions = cx::call_method(g_patterns.decision, cx::id<"findall">(), text);
        const size_t count = nb::len(decisions);
        if (count == 0)
            raise_value(nb::steal(PyUnicode_FromFormat("policy rule %U states no decision", digits.ptr())));
        // A rule that mentions a second decision, even the same one again, is refused rather than
        // resolved by taking the first.
        if (count > 1)
            raise_value(nb::steal(
                PyUnicode_FromFormat("policy rule %U states %zu decisions", digits.ptr(), count)));
        nb::object number = cx::checked(PyLong_FromUnicodeObject(digits.ptr(), 10));
        rules.append(cx::call(rule_type, number, text, nb::borrow(decisions[0])));
        numbers.append(number);
    }
    // An empty section fails too, since n is 0. Numbers 1, 2, 4 stop at i = 2, where 4 is compared
    // with 3; duplicates fail the same way, so no two rules can share an option name.
    bool in_order = n > 0;
    for (size_t i = 0; i < n && in_order; ++i) in_order = nb::borrow(numbers[i]).equal(nb::int_(i + 1));
    if (!in_order)
        raise_value(nb::steal(PyUnicode_FromFormat("policy rules are not numbered 1..N: %R", numbers.ptr())));
    return nb::tuple(rules);
}

// Options enter the dict in rule order, which matters because the instructions ask for the first
// rule that matches. CHOICE_INSTRUCTIONS is read from the module at call time and must already be
// set.
nb::dict build_choice_question(nb::handle rules) {
    cx::check_exact(rules, &PyTuple_Type, "rules");
    nb::dict criteria;
    for (nb::handle rule : rules)
        criteria[option_name(cx::attr(rule, cx::id<"number">()))] = cx::attr(rule, cx::id<"text">());
    nb::dict question;
    question["type"] = "choice";
    question["instructions"] = cx::attr(cx::here::module(), cx::id<"CHOICE_INSTRUCTIONS">());
    question["criteria"] = criteria;
    return question;
}

nb::object payload_version(nb::handle question, nb::handle state_format) {
    cx::check_dict(question, "question");
    cx::check_dict(state_format, "state_format");
    nb::dict payload;
    payload["question"] = question;
    payload["state_format"] = state_format;
    // Sorted keys and fixed separators make the tag depend on content alone, not on the order in
    // which the dicts were filled.
    nb::object text = cx::call_kw(cx::attr(cx::mod<"json">(), cx::id<"dumps">()), {payload},
                                  {{cx::id<"sort_keys">(), nb::bool_(true)},
                                   {cx::id<"separators">(), nb::make_tuple(",", ":")},
                                   {cx::id<"ensure_ascii">(), nb::bool_(false)}});
    // Non-ASCII characters were left unescaped above, so they are hashed as their UTF-8 bytes; a
    // lone surrogate makes this encoding raise.
    nb::object data = cx::call_method(text, cx::id<"encode">(), nb::str("utf-8"));
    nb::object digest = cx::call_method(cx::call_method(cx::mod<"hashlib">(), cx::id<"sha256">(), data),
                                        cx::id<"hexdigest">());
    return digest[nb::slice(nb::none(), nb::int_(12), nb::none())];
}

nb::object sorted_list(nb::handle items) { return cx::call(cx::mod_attr<"builtins", "sorted">(), items); }

// Rebuilds the expected options from the rules and compares both ways by name, then by exact text.
// All differences are collected before raising, so one error lists them together.
nb::object assert_payload_covers_policy(nb::handle question, nb::handle rules) {
    cx::check_dict(question, "question");
    cx::check_exact(rules, &PyTuple_Type, "rules");
    nb::object criteria = cx::call_method(question, cx::id<"get">(), nb::str("criteria"));
    // Absent, None or empty criteria count as no options, so every rule is then reported as
    // missing.
    if (criteria.is_none() || !cx::truthy(criteria)) criteria = nb::dict();
    nb::dict expected;
    for (nb::handle rule : rules)
        expected[option_name(cx::attr(rule, cx::id<"number">()))] = cx::attr(rule, cx::id<"text">());
    nb::list missing, extra, reworded;
    for (auto [name, text] : expected) {
        const int present = PySequence_Contains(criteria.ptr(), name.ptr());
        if (present < 0) throw nb::python_error();
        if (!present) missing.append(name);
        else if (cx::checked(PyObject_GetItem(criteria.ptr(), name.ptr())).not_equal(text)) reworded.append(name);
    }
    for (nb::handle name : criteria)
        if (!expected.contains(name)) extra.append(name);
    if (nb::len(missing) || nb::len(extra) || nb::len(reworded)) {
        // Names are sorted as strings, so rule_10 is listed before rule_2.
        nb::object message = nb::steal(PyUnicode_FromFormat(
            "typed payload diverges from the policy: missing=%R extra=%R reworded=%R", sorted_list(missing).ptr(),
            sorted_list(extra).ptr(), sorted_list(reworded).ptr()));
        PyErr_SetObject(PyExc_AssertionError, message.ptr());
        throw nb::python_error();
    }
    return nb::none();
}

// `from corvexa.guardrails.specialist import SPECIALIST_PROMPT_TEMPLATE`
nb::object import_prompt() {
    nb::handle specialist = cx::mod<"corvexa.guardrails.specialist">();
    nb::object prompt = cx::attr_opt(specialist, cx::id<"SPECIALIST_PROMPT_TEMPLATE">());
    if (!prompt.is_valid())
        cx::raise(PyExc_ImportError,
                  "cannot import name 'SPECIALIST_PROMPT_TEMPLATE' from 'corvexa.guardrails.specialist'");
    return prompt;
}

}  // namespace

CX_MODULE_INIT(polldeck, m) {
    m.doc() = "The specialist guardrail's decision rules as one versioned typed multiple-choice question.";
    nb::object prompt = import_prompt();
    m.attr("SPECIALIST_PROMPT_TEMPLATE") = prompt;
    cx::check_str(prompt, "SPECIALIST_PROMPT_TEMPLATE");

    // Must be published before policy_rules first runs, because that function fetches PolicyRule
    // from the module by name.
    nb::object rule_type = cx::make_named_tuple(
        cx::here::name, "PolicyRule",
        {{"number", cx::type_object(&PyLong_Type)},
         {"text", cx::type_object(&PyUnicode_Type)},
         {"decision", cx::type_object(&PyUnicode_Type)}},
        "One numbered decision rule of the policy: its number, its whole text and its decision.");
    m.attr("PolicyRule") = rule_type;
    m.attr("CHOICE_INSTRUCTIONS") = nb::str(kChoiceInstructions);

    // The lazy group with DOTALL spans lines but stops at the first line that begins, after
    // optional whitespace, with GLOBAL RULES.
    nb::object section = compile("DECISION RULES[^\\n]*\\n(.*?)\\n\\s*GLOBAL RULES", "DOTALL");
    // Accepts "2. " and "2) " at the start of a line; "1.5" is no rule start because whitespace
    // must follow the dot. A wrapped line that happens to begin with "3. " would count as one.
    nb::object rule_start = compile("^[ \\t]*(\\d+)[.)](?=\\s)", "MULTILINE");
    // Matches "→ block" and "decision = block" in lower case only; the closing word boundary keeps
    // "→ blocked" from counting.
    nb::object decision = compile("(?:\u2192\\s*|decision\\s*=\\s*)(block|escalate|warn|allow)\\b", nullptr);
    m.attr("_SECTION") = section;
    m.attr("_RULE_START") = rule_start;
    m.attr("_DECISION") = decision;
    // Each pattern gets an extra reference that is never released, so these pointers stay valid
    // even if the module attributes are reassigned.
    g_patterns = {section.inc_ref().ptr(), rule_start.inc_ref().ptr(), decision.inc_ref().ptr()};

    m.def("policy_rules", [](nb::object prompt) { return policy_rules(prompt); },
          nb::arg("prompt").none().sig("SPECIALIST_PROMPT_TEMPLATE") = prompt,
          "Parse the numbered DECISION RULES, whitespace-normalised, otherwise verbatim.");
    m.def("build_choice_question", [](nb::object rules) -> nb::object { return build_choice_question(rules); },
          nb::arg("rules").none(),
          "The typed choice question of `rules`: one option per rule, named rule_<number>, quoting the rule's text.");

    // One dict serves as the module attribute, the default argument of payload_version and the
    // input of PAYLOAD_VERSION. Changing it in place later would alter the default but leave the
    // stored tag as it was.
    nb::dict state_format;
    state_format["question_name"] = "decision";
    state_format["scope_header"] = "TENANT SCOPE:";
    state_format["history_header"] = "CONVERSATION SO FAR:";
    state_format["message_header"] = "USER MESSAGE:";
    state_format["turn"] = "{role}: {content}";
    state_format["section_sep"] = "\n\n";
    m.attr("STATE_FORMAT") = state_format;

    m.def("payload_version",
          [](nb::object question, nb::object state_format) { return payload_version(question, state_format); },
          nb::arg("question").none(), nb::arg("state_format").none().sig("STATE_FORMAT") = state_format,
          "Version tag of a question and state layout: the first 12 hex digits of the SHA-256 of their sorted, "
          "compact JSON.");
    m.def("assert_payload_covers_policy",
          [](nb::object question, nb::object rules) { return assert_payload_covers_policy(question, rules); },
          nb::arg("question").none(), nb::arg("rules").none(),
          "Fail when the payload lacks a rule, adds one, or rewords one.");
    cx::publish_builtins(m,
                         {"policy_rules", "build_choice_question", "payload_version", "assert_payload_covers_policy"});

    // Runs last because it needs the patterns, PolicyRule and CHOICE_INSTRUCTIONS set above; an
    // exception here fails the import.
    nb::object rules = policy_rules(prompt);
    m.attr("RULES") = rules;
    nb::dict question = build_choice_question(rules);
    m.attr("CHOICE_QUESTION") = question;
    m.attr("PAYLOAD_VERSION") = payload_version(question, state_format);
    nb::dict decisions;
    for (nb::handle rule : rules)
        decisions[option_name(cx::attr(rule, cx::id<"number">()))] = cx::attr(rule, cx::id<"decision">());
    m.attr("DECISION_BY_OPTION") = decisions;
}
