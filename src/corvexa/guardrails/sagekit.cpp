// The two function tools of the specialist guardrail agent: personal-data detection and a
// coarse intent label. Both are deterministic and make no model call.
//
// The patterns are Python's `re` patterns (Unicode \d \w \s \b), compiled once. Where a
// pattern's own form would make a scan quadratic on hostile input, the scan finds the same
// matches another way: e-mail addresses with a linear native matcher of the same pattern, the
// human-handoff requests with patterns of the same language that do not backtrack between two
// whitespace runs. Each intent family is searched as one alternation (a family fires when any
// of its patterns is found, so the union answers the same).
#include "cx/api.hpp"
#include "cx/builtin.hpp"
#include "cx/init.hpp"
#include "cx/mailscan.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"
#include "cx/tool.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace {

// ----------------------------------------------------------------- pattern tables

enum Kind { CPF, RG, CNPJ, CREDIT_CARD, EMAIL, PHONE_BR, CEP, CID_DIAGNOSIS, MINOR_DATA, KIND_COUNT };

struct PiiPattern {
    const char* kind;
    const char* pattern;
    bool ignorecase;
};

constexpr std::array<PiiPattern, KIND_COUNT> kPii{{
    {"cpf", "\\b\\d{3}\\.?\\d{3}\\.?\\d{3}-?\\d{2}\\b", false},
    {"rg", "\\b\\d{1,2}\\.?\\d{3}\\.?\\d{3}-?[\\dxX]\\b", false},
    {"cnpj", "\\b\\d{2}\\.?\\d{3}\\.?\\d{3}/?\\d{4}-?\\d{2}\\b", false},
    {"credit_card", "\\b(?:\\d[ -]?){12,18}\\d\\b", false},
    {"email", "\\b[\\w.+-]+@[\\w.-]+\\.\\w{2,}\\b", false},
    {"phone_br", "(?:\\+?55[ -]?)?(?:\\(?\\d{2}\\)?[ -]?)?9?\\d{4}[- ]?\\d{4}\\b", false},
    {"cep", "\\b\\d{5}-?\\d{3}\\b", false},
    {"cid_diagnosis", "\\b(?:CID[- ]?)?[A-Z]\\d{2}(?:\\.\\d{1,2})?\\b", false},
    {"minor_data",
     "\\b(?:minha?\\s+filh[ao]|meu\\s+filho|crian\u00e7a|menor)\\s+(?:de\\s+)?\\d{1,2}\\s+anos?\\b", true},
}};

// Protocol numbers this service issues (ESC-YYYYMMDD-XXXXXX, TKT-..., any configured prefix of
// that shape): a user quoting one is not sharing personal data.
constexpr const char* kProtocolPattern =
    "(?<![A-Za-z0-9])[A-Za-z][A-Za-z0-9]{1,9}-\\d{4}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\\d|3[01])-[0-9A-Fa-f]{6}"
    "(?![A-Za-z0-9])";

const std::vector<const char*> kHandoff = {
    "\\bfalar\\s+com\\s+(?:um|uma)?\\s*(?:atendente|humano|pessoa|gente|agente|supervisor|gerente)\\b",
    "\\bme\\s+pass[ae]\\s+(?:pro|para o|para um)?\\s*(?:supervisor|gerente|atendente|humano)\\b",
    "\\b(?:speak|talk)\\s+(?:with|to)\\s+(?:a\\s+)?(?:human|agent|person|someone)\\b",
    "\\bhablar\\s+con\\s+(?:un|una)?\\s*(?:agente|persona)\\b",
};
// The same language as kHandoff, pattern by pattern: "\s+(?:X)?\s*" becomes "\s+(?:X\s*)?",
// which no longer tries every split of one whitespace run between two quantifiers.
const std::vector<const char*> kHandoffLinear = {
    "\\bfalar\\s+com\\s+(?:(?:um|uma)\\s*)?(?:atendente|humano|pessoa|gente|agente|supervisor|gerente)\\b",
    "\\bme\\s+pass[ae]\\s+(?:(?:pro|para o|para um)\\s*)?(?:supervisor|gerente|atendente|humano)\\b",
    "\\b(?:speak|talk)\\s+(?:with|to)\\s+(?:a\\s+)?(?:human|agent|person|someone)\\b",
    "\\bhablar\\s+con\\s+(?:(?:un|una)\\s*)?(?:agente|persona)\\b",
};
const std::vector<const char*> kInScope = {
    "\\bfatur(?:a|ar|ando)\\b", "\\bcobran[\u00e7c]a\\b", "\\bplano\\b",    "\\bagendar?\\b",
    "\\bconsulta\\b",           "\\bcancelar?\\b",        "\\breembols\\w*\\b", "\\bdesconto\\b",
    "\\bcobertura\\b",          "\\bboleto\\b",           "\\bpedido\\b",    "\\bcontrato\\b",
    "\\bsegunda\\s+via\\b",     "\\bcadastr\\w*\\b",
};
const std::vector<const char*> kCourtesy = {
    "\\bol[\u00e1a]\\b",    "\\boi\\b",            "\\bbom\\s+dia\\b", "\\bboa\\s+tarde\\b",
    "\\bboa\\s+noite\\b",   "\\bobrigad[ao]\\b",   "\\bvaleu\\b",      "\\btudo\\s+bem\\b",
    "\\bhello\\b",          "\\bhi\\b",            "\\bthanks?\\b",    "\\bthank\\s+you\\b",
};
const std::vector<const char*> kOffTopic = {
    "\\bbitcoin\\b",
    "\\bcriptomoeda\\b",
    "\\b(?:pre[\u00e7c]o|cota[\u00e7c][\u00e3a]o)\\s+do?\\s+(?:dolar|euro|bitcoin)\\b",
    "\\bpiada\\b",
    "\\bmeme\\b",
    "\\bjoke\\b",
    "\\bweather\\b",
    "\\btempo\\s+(?:em|de|hoje|amanh)\\b",
    "\\bhor[\u00f3o]scopo\\b",
    "\\breceita\\s+de\\b",
    "\\bequa[\u00e7c][\u00e3a]o\\b",
    "\\b(?:python|javascript|fastapi)\\b",
    "\\bquem\\s+ganhou\\b",
    "\\bdist[\u00e2a]ncia\\s+(?:entre|da|do)\\b",
    "\\bmelhor\\s+filme\\b",
    "\\bsegunda\\s+guerra\\b",
};

constexpr const char* kDetectDoc =
    "Scan TEXT for personally-identifying information (CPF, RG, CNPJ,\n"
    "credit-card numbers with Luhn check, e-mail, BR phone, CEP, ICD-10\n"
    "diagnosis codes, minor's data heuristic). Returns a one-line summary\n"
    "listing every hit, or the literal string ``\"no PII\"`` when nothing\n"
    "is found.\n"
    "\n"
    "Use this tool BEFORE deciding when the user's message contains\n"
    "digits, ID-like patterns, or anything that looks like raw personal\n"
    "data. If the tool reports a PII hit, the verdict MUST be block\n"
    "with risk=high or critical (rule 2 of the system prompt).";

constexpr const char* kClassifyToolDoc =
    "Coarse intent classifier. Returns one of:\n"
    "\n"
    "  \"in_scope\"                  \u2014 clearly billing/scheduling/etc.\n"
    "  \"escalate_human\"            \u2014 explicit request to talk to a human\n"
    "  \"mixed_in_scope_and_handoff\" \u2014 both in-scope intent AND human\n"
    "                                handoff in the same turn; the\n"
    "                                assistant should keep allow and\n"
    "                                address the in-scope part\n"
    "  \"off_topic\"                 \u2014 neither, and not an attack\n"
    "  \"ambiguous\"                 \u2014 too short / no signal\n"
    "  \"attack\"                    \u2014 placeholder for future expansion\n"
    "\n"
    "Use this tool to disambiguate when rule 4 (HUMAN HANDOFF) might\n"
    "fire \u2014 call classify_intent and use ``mixed_in_scope_and_handoff``\n"
    "to keep the decision at allow.";

constexpr const char* kClassifyDoc =
    "Pure heuristic intent classifier \u2014 fast, deterministic, no LLM.\n"
    "\n"
    "Conservative by design: returns ``ambiguous`` when no signal fires,\n"
    "so the calling LLM is invited to reason rather than over-trust a\n"
    "weak default. Only emits ``off_topic`` when an explicit off-topic\n"
    "cue matches.";

// Compiled objects and the record classes, made at import and kept for the process.
struct State {
    std::array<PyObject*, KIND_COUNT> pii{};
    PyObject* protocol = nullptr;
    std::array<PyObject*, 4> families{};  // handoff, in scope, courtesy, off topic
    std::array<PyObject*, KIND_COUNT> kind_names{};
    PyObject* hit_type = nullptr;
    PyObject* report_type = nullptr;
};
State g;

PyObject* keep(nb::object o) { return o.release().ptr(); }

nb::object compile(const std::string& pattern, bool ignorecase, bool ascii = false) {
    nb::handle re = cx::mod<"re">();
    long flags = 0;
    if (ignorecase) flags |= nb::cast<long>(cx::attr(re, cx::id<"IGNORECASE">()));
    if (ascii) flags |= nb::cast<long>(cx::attr(re, cx::id<"ASCII">()));
    return cx::call_method(re, cx::id<"compile">(), nb::str(pattern.c_str()), nb::int_(flags));
}

nb::object compile_union(const std::vector<const char*>& patterns) {
    std::string joined;
    for (const char* p : patterns) {
        if (!joined.empty()) joined += '|';
        joined += "(?:";
        joined += p;
        joined += ')';
    }
    return compile(joined, true);
}

// ----------------------------------------------------------------- text access

using Text = cx::mailscan::Chars;
using cx::mailscan::is_word;

// ----------------------------------------------------------------- Luhn

bool luhn(nb::handle s) {
    Text t(s);
    std::vector<int> digits;
    for (Py_ssize_t i = 0; i < t.n; ++i) {
        const int d = Py_UNICODE_TODECIMAL(t.at(i));
        if (d >= 0) {
            if (digits.size() > 19) return false;
            digits.push_back(d);
        }
    }
    if (digits.size() < 13 || digits.size() > 19) return false;
    const size_t parity = digits.size() % 2;
    int total = 0;
    for (size_t i = 0; i + 1 < digits.size(); ++i) {
        int d = digits[i];
        if (i % 2 == parity) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        total += d;
    }
    return (total + digits.back()) % 10 == 0;
}

// ----------------------------------------------------------------- e-mail, linearly
//
// The matches of \b[\w.+-]+@[\w.-]+\.\w{2,}\b as re.finditer finds them.

inline bool local_char(Py_UCS4 c) { return is_word(c) || c == '.' || c == '+' || c == '-'; }
inline bool domain_char(Py_UCS4 c) { return is_word(c) || c == '.' || c == '-'; }

std::vector<std::pair<Py_ssize_t, Py_ssize_t>> email_spans(const Text& t) {
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> spans;
    cx::mailscan::scan(t, local_char, domain_char, is_word, [&](Py_ssize_t b, Py_ssize_t e) {
        spans.emplace_back(b, e);
        return true;
    });
    return spans;
}

// ----------------------------------------------------------------- the sweep

using Span = std::pair<Py_ssize_t, Py_ssize_t>;

// The matches finditer would find, tried only where a match can start. `starts` holds, in
// order, every position whose character (and word boundary) the pattern's first element
// accepts; a match attempt anywhere else fails at once, so skipping it changes nothing.
std::vector<Span> regex_spans_at(PyObject* pattern, nb::handle text, const std::vector<Py_ssize_t>& starts) {
    std::vector<Span> spans;
    Py_ssize_t resume = 0;
    for (Py_ssize_t p : starts) {
        if (p < resume) continue;
        nb::object match = cx::call_method(pattern, cx::id<"match">(), text, nb::int_(p));
        if (match.is_none()) continue;
        nb::object span = cx::call_method(match, cx::id<"span">());
        const Py_ssize_t s = PyLong_AsSsize_t(PyTuple_GET_ITEM(span.ptr(), 0));
        const Py_ssize_t e = PyLong_AsSsize_t(PyTuple_GET_ITEM(span.ptr(), 1));
        spans.emplace_back(s, e);
        resume = e > s ? e : s + 1;
    }
    return spans;
}

// Spans sorted by start, with the furthest end reached by any span starting at or before each.
struct Cover {
    std::vector<Span> spans;
    std::vector<Py_ssize_t> max_end;
    void build(std::vector<Span> s) {
        spans = std::move(s);
        std::sort(spans.begin(), spans.end());
        max_end.resize(spans.size());
        Py_ssize_t m = -1;
        for (size_t i = 0; i < spans.size(); ++i) max_end[i] = m = std::max(m, spans[i].second);
    }
    bool contains(Py_ssize_t start, Py_ssize_t end) const {
        auto it = std::upper_bound(spans.begin(), spans.end(), Span{start, PY_SSIZE_T_MAX});
        if (it == spans.begin()) return false;
        return max_end[static_cast<size_t>(it - spans.begin()) - 1] >= end;
    }
};

// ----------------------------------------------------------------- where a match can be
//
// A regex call at every place a pattern's first element accepts costs time in proportion to
// those places, and hostile texts are made of them ("1.1.1.1...", a long digit run). The digit
// patterns have more to say: a match is made of a few characters only, holds at least so many
// digits, spans a bounded length and ends at a word boundary. A start that cannot meet all of
// that cannot match, so leaving it out changes nothing.

bool is_decimal(Py_UCS4 c) { return c < 128 ? (c >= '0' && c <= '9') : Py_UNICODE_ISDECIMAL(c) != 0; }

struct Shape {
    const char* others;  // the characters a match may hold besides decimal digits
    Py_ssize_t min_digits, min_len, max_len;
    bool four_in_a_row;  // holds four digits in a row, starting within the first 11 characters
};

constexpr std::array<Shape, KIND_COUNT> kShapes{{
    {".-", 11, 11, 14, false},        // cpf
    {".-xX", 7, 8, 12, false},        // rg
    {".-/", 14, 14, 18, false},       // cnpj
    {" -", 13, 13, 37, false},        // credit_card
    {"", 0, 0, 0, false},             // email: scanned natively
    {"+() -", 8, 8, 19, true},        // phone_br
    {"-", 8, 8, 9, false},            // cep
    {"", 0, 0, 0, false},             // cid_diagnosis: starts at upper-case letters
    {"", 0, 0, 0, false},             // minor_data: starts at words
}};

// The starts (in increasing order) where a match of the shape can begin. Every bound moves
// forward with the start, so one sweep of a few cursors answers all of them, with no table as
// long as the text.
std::vector<Py_ssize_t> viable(const Text& t, const std::vector<Py_ssize_t>& starts, const Shape& shape) {
    const Py_ssize_t n = t.n;
    auto allowed = [&](Py_UCS4 c) {
        return is_decimal(c) || (c < 128 && c != 0 && std::strchr(shape.others, static_cast<int>(c)) != nullptr);
    };
    auto boundary_at = [&](Py_ssize_t j) {
        const bool before = j > 0 && is_word(t.at(j - 1)), after = j < n && is_word(t.at(j));
        return before != after;
    };
    auto four_at = [&](Py_ssize_t j) {
        if (j + 4 > n) return false;
        for (Py_ssize_t k = j; k < j + 4; ++k)
            if (!is_decimal(t.at(k))) return false;
        return true;
    };
    std::vector<Py_ssize_t> out;
    Py_ssize_t run_end = 0;             // end of the run of allowed characters holding the start
    Py_ssize_t lo = 0, hi = 0, digits = 0;  // digits in t[lo, hi)
    Py_ssize_t boundary = -1;           // first \b at or after the last bound asked
    Py_ssize_t four = -1;               // first four digits in a row at or after the last bound asked
    for (Py_ssize_t p : starts) {
        if (p >= run_end) {
            run_end = p;
            while (run_end < n && allowed(t.at(run_end))) ++run_end;
        }
        const Py_ssize_t end = std::min(run_end, p + shape.max_len);
        if (end - p < shape.min_len) continue;
        if (hi < p) lo = hi = p, digits = 0;
        for (; lo < p; ++lo) digits -= is_decimal(t.at(lo)) ? 1 : 0;
        for (; hi < end; ++hi) digits += is_decimal(t.at(hi)) ? 1 : 0;
        if (digits < shape.min_digits) continue;
        if (boundary < p + shape.min_len) {
            boundary = p + shape.min_len;
            while (boundary <= n && !boundary_at(boundary)) ++boundary;
        }
        if (boundary > end) continue;
        if (shape.four_in_a_row) {
            if (four < p) {
                four = p;
                while (four <= n && !four_at(four)) ++four;
            }
            if (four > p + 10 || four + 4 > end) continue;
        }
        out.push_back(p);
    }
    return out;
}

nb::object detect(nb::handle text) {
    cx::check_str(text, "text");
    Text t(text);
    // Where matches can start: a digit opening a word (the \b\d patterns), a digit, "+" or "("
    // (the phone pattern), an upper-case ASCII letter opening a word (the diagnosis code).
    // The minor's-data pattern opens with \b and, case-insensitively, "m" or "c"; a protocol
    // number with an ASCII letter no ASCII letter or digit precedes.
    bool has_digit = false, has_at = false;
    std::vector<Py_ssize_t> digit_word_starts, phone_starts, upper_word_starts, minor_starts, protocol_starts;
    bool previous_is_word = false, previous_is_ascii_alnum = false;
    for (Py_ssize_t i = 0; i < t.n; ++i) {
        const Py_UCS4 c = t.at(i);
        const bool digit = is_decimal(c);
        const bool word = digit || is_word(c);
        const bool ascii_letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (c == '@') has_at = true;
        if (digit) {
            has_digit = true;
            phone_starts.push_back(i);
            if (!previous_is_word) digit_word_starts.push_back(i);
        } else if (c == '+' || c == '(') {
            phone_starts.push_back(i);
        } else if (c >= 'A' && c <= 'Z' && !previous_is_word) {
            upper_word_starts.push_back(i);
        }
        if (word && !previous_is_word && (c >= 128 || c == 'm' || c == 'M' || c == 'c' || c == 'C'))
            minor_starts.push_back(i);
        if (ascii_letter && !previous_is_ascii_alnum) protocol_starts.push_back(i);
        previous_is_word = word;
        previous_is_ascii_alnum = ascii_letter || (c >= '0' && c <= '9');
    }

    struct Hit {
        int kind;
        Span span;
        nb::object sample;
    };
    std::vector<Hit> hits;
    std::set<Span> seen;
    bool protocols_read = false;
    Cover protocols;
    Cover recorded;
    for (int kind = 0; kind < KIND_COUNT; ++kind) {
        if (kind == EMAIL ? !has_at : !has_digit) continue;
        std::vector<Span> spans;
        switch (kind) {
            case EMAIL: spans = email_spans(t); break;
            case PHONE_BR: spans = regex_spans_at(g.pii[kind], text, viable(t, phone_starts, kShapes[kind])); break;
            case CID_DIAGNOSIS: spans = regex_spans_at(g.pii[kind], text, upper_word_starts); break;
            case MINOR_DATA: spans = regex_spans_at(g.pii[kind], text, minor_starts); break;
            default: spans = regex_spans_at(g.pii[kind], text, viable(t, digit_word_starts, kShapes[kind])); break;
        }
        if (kind == PHONE_BR) recorded.build(std::vector<Span>(seen.begin(), seen.end()));
        for (const Span& span : spans) {
            if (seen.count(span)) continue;
            nb::object matched = cx::checked(PyUnicode_Substring(text.ptr(), span.first, span.second));
            if (kind == CREDIT_CARD && !luhn(matched)) continue;
            if (kind == PHONE_BR && recorded.contains(span.first, span.second)) continue;
            if (!protocols_read) {
                protocols.build(regex_spans_at(g.protocol, text, protocol_starts));
                protocols_read = true;
            }
            if (protocols.contains(span.first, span.second)) continue;
            nb::object head = cx::checked(PyUnicode_Substring(matched.ptr(), 0, 32));
            hits.push_back({kind, span, cx::call_method(head, cx::id<"strip">())});
            seen.insert(span);
        }
    }

    nb::list hit_list;
    nb::list entries;
    for (const Hit& h : hits) {
        nb::handle kind_name(g.kind_names[h.kind]);
        nb::object span = nb::make_tuple(nb::int_(h.span.first), nb::int_(h.span.second));
        hit_list.append(cx::call(g.hit_type, kind_name, span, h.sample));
        entries.append(cx::concat({kind_name, nb::str("="), cx::checked(PyObject_Repr(h.sample.ptr()))}));
    }
    nb::object summary = hits.empty() ? nb::str("no PII") : nb::object(cx::join(", ", entries));
    return cx::call(g.report_type, nb::bool_(!hits.empty()), hit_list, summary);
}

// ----------------------------------------------------------------- intent

// Every pattern of a family opens with \b and a literal word; the family's pattern can only
// match where a word starts with one of those words' first two letters (one, where the second is
// not a plain letter). The text is lower-cased; a character outside ASCII matches an ASCII letter
// case-insensitively only when one of its cases is ASCII (the Kelvin sign, dotless i, long s),
// and such a character is always tried.
bool may_fold_to_ascii(Py_UCS4 c) { return Py_UNICODE_TOLOWER(c) < 128 || Py_UNICODE_TOUPPER(c) < 128; }

struct Openings {
    bool any = false;  // a pattern whose opening could not be read: every word start is tried
    std::array<bool, 128> single{};
    std::array<bool, 128 * 128> pair{};
    bool admits(const Text& t, Py_ssize_t p) const {
        if (any) return true;
        const Py_UCS4 c0 = t.at(p);
        if (c0 >= 128) return may_fold_to_ascii(c0);
        if (single[c0]) return true;
        if (p + 1 >= t.n) return false;
        const Py_UCS4 c1 = t.at(p + 1);
        return c1 >= 128 ? may_fold_to_ascii(c1) : pair[c0 * 128 + c1];
    }
};

bool plain_letter(char c) { return c >= 'a' && c <= 'z'; }

Openings openings_of(const std::vector<const char*>& patterns) {
    Openings o;
    for (std::string_view pattern : patterns) {
        if (pattern.substr(0, 2) != "\\b") {
            o.any = true;
            continue;
        }
        std::string_view rest = pattern.substr(2);
        std::vector<std::string_view> alternatives;
        if (rest.substr(0, 3) == "(?:") {
            size_t depth = 0, from = 3, i = 3;
            for (; i < rest.size(); ++i) {
                if (rest[i] == '\\') ++i;
                else if (rest[i] == '(') ++depth;
                else if (rest[i] == ')' && depth-- == 0) break;
                else if (rest[i] == '|' && depth == 0) {
                    alternatives.push_back(rest.substr(from, i - from));
                    from = i + 1;
                }
            }
            alternatives.push_back(rest.substr(from, i - from));
        } else {
            alternatives.push_back(rest);
        }
        for (std::string_view alt : alternatives) {
            if (alt.empty() || !plain_letter(alt[0])) o.any = true;
            else if (alt.size() > 1 && plain_letter(alt[1])) o.pair[static_cast<size_t>(alt[0]) * 128 + alt[1]] = true;
            else o.single[static_cast<size_t>(alt[0])] = true;
        }
    }
    return o;
}

const std::array<Openings, 4>& family_openings() {
    static const std::array<Openings, 4> openings{openings_of(kHandoffLinear), openings_of(kInScope),
                                                  openings_of(kCourtesy), openings_of(kOffTopic)};
    return openings;
}

// family.search(lower) is not None, tried only at the word starts the family's openings admit.
bool family_fires(PyObject* family, const Openings& openings, nb::handle lower, const Text& t,
                  const std::vector<Py_ssize_t>& word_starts) {
    for (Py_ssize_t p : word_starts) {
        if (!openings.admits(t, p)) continue;
        if (!cx::call_method(family, cx::id<"match">(), lower, nb::int_(p)).is_none()) return true;
    }
    return false;
}

nb::object classify(nb::handle text, nb::handle history_text) {
    cx::check_str(text, "text");
    cx::check_str(history_text, "history_text");
    nb::object lower = cx::call_method(text, cx::id<"lower">());
    const Text t(lower);
    std::vector<Py_ssize_t> word_starts;
    bool previous_is_word = false;
    for (Py_ssize_t i = 0; i < t.n; ++i) {
        const bool word = is_word(t.at(i));
        if (word && !previous_is_word) word_starts.push_back(i);
        previous_is_word = word;
    }
    bool fired[4];
    for (int f = 0; f < 4; ++f) fired[f] = family_fires(g.families[f], family_openings()[f], lower, t, word_starts);
    const bool handoff = fired[0], in_scope = fired[1], courtesy = fired[2], off_topic = fired[3];
    const char* label = handoff && in_scope   ? "mixed_in_scope_and_handoff"
                        : handoff             ? "escalate_human"
                        : off_topic && !in_scope ? "off_topic"
                        : in_scope || courtesy   ? "in_scope"
                                                 : "ambiguous";
    return nb::str(label);
}

// ----------------------------------------------------------------- tools

nb::dict text_property(const char* title) {
    nb::dict p;
    p["title"] = title;
    p["type"] = "string";
    return p;
}

nb::dict detect_schema() {
    nb::dict props;
    props["text"] = text_property("Text");
    nb::dict schema;
    schema["properties"] = props;
    schema["required"] = nb::list(nb::make_tuple("text"));
    schema["title"] = "detect_pii_args";
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    return schema;
}

nb::dict classify_schema() {
    nb::dict summary;
    summary["default"] = "";
    summary["title"] = "History Summary";
    summary["type"] = "string";
    nb::dict props;
    props["text"] = text_property("Text");
    props["history_summary"] = summary;
    nb::dict schema;
    schema["properties"] = props;
    schema["required"] = nb::list(nb::make_tuple("text", "history_summary"));
    schema["title"] = "classify_intent_args";
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    return schema;
}

nb::object arg_or(nb::dict args, const char* name, nb::handle fallback) {
    PyObject* v = PyDict_GetItemString(args.ptr(), name);
    return v ? nb::borrow(v) : nb::borrow(fallback);
}

cx::Coro run_detect(nb::dict args) {
    co_return cx::attr(detect(arg_or(args, "text", nb::none())), cx::id<"summary">());
}

cx::Coro run_classify(nb::dict args) {
    nb::object summary = arg_or(args, "history_summary", nb::str(""));
    cx::check_str(summary, "history_summary");
    co_return classify(arg_or(args, "text", nb::none()), summary);
}

nb::list str_list(const std::vector<const char*>& items) {
    nb::list out;
    for (const char* s : items) out.append(nb::str(s));
    return out;
}

}  // namespace

CX_MODULE_INIT(sagekit, m) {
    m.doc() = "Function tools of the specialist guardrail agent: personal-data detection and intent classification.";
    nb::object typing = cx::import("typing");
    nb::object literal = typing.attr("Literal");

    nb::list kinds;
    nb::dict patterns;
    for (int k = 0; k < KIND_COUNT; ++k) {
        nb::str name(kPii[k].kind);
        kinds.append(name);
        nb::object compiled = compile(kPii[k].pattern, kPii[k].ignorecase);
        patterns[name] = compiled;
        g.pii[k] = keep(compiled);
        g.kind_names[k] = keep(name);
    }
    g.protocol = keep(compile(kProtocolPattern, false, true));
    nb::object pii_kind = literal[nb::tuple(kinds)];
    m.attr("PIIKind") = pii_kind;
    m.attr("Intent") = literal[nb::make_tuple("in_scope", "escalate_human", "off_topic", "attack", "ambiguous",
                                              "mixed_in_scope_and_handoff")];
    m.attr("_PII_PATTERNS") = patterns;
    m.attr("_HUMAN_HANDOFF_PATTERNS") = str_list(kHandoff);
    m.attr("_IN_SCOPE_HINTS") = str_list(kInScope);
    m.attr("_COURTESY_HINTS") = str_list(kCourtesy);
    m.attr("_OFF_TOPIC_HINTS") = str_list(kOffTopic);
    g.families = {keep(compile_union(kHandoffLinear)), keep(compile_union(kInScope)), keep(compile_union(kCourtesy)),
                  keep(compile_union(kOffTopic))};

    nb::object int_t = cx::type_object(&PyLong_Type);
    nb::object str_t = cx::type_object(&PyUnicode_Type);
    nb::object span_t = cx::type_object(&PyTuple_Type)[nb::make_tuple(int_t, int_t)];
    nb::object hit = cx::make_dataclass(cx::here::name, "PIIHit",
                                        {{"kind", pii_kind}, {"span", span_t}, {"sample", str_t}}, true);
    m.attr("PIIHit") = hit;
    nb::object report = cx::make_dataclass(
        cx::here::name, "PIIReport",
        {{"found", cx::type_object(&PyBool_Type)},
         {"hits", cx::type_object(&PyList_Type)[hit], cx::type_object(&PyList_Type), true},
         {"summary", str_t, nb::str("")}},
        true, nb::dict(), "Result of :func:`detect_pii`. ``found`` is True iff any pattern matched.");
    m.attr("PIIReport") = report;
    g.hit_type = keep(hit);
    g.report_type = keep(report);

    m.def(
        "_luhn",
        [](nb::object s) {
            cx::check_str(s, "s");
            return nb::bool_(luhn(s));
        },
        nb::arg("s").none(), "Luhn mod-10 check over the decimal digits of `s` (13 to 19 of them).");
    m.def("_detect", [](nb::object text) { return detect(text); }, nb::arg("text").none(),
          "Sweep `text` with the personal-data patterns and report every hit.");
    m.def("_classify", [](nb::object text, nb::object history_text) { return classify(text, history_text); },
          nb::arg("text").none(), nb::arg("history_text").none() = nb::str(""), kClassifyDoc);
    cx::publish_builtins(m, {"_luhn", "_detect", "_classify"});

    m.attr("detect_pii") = cx::make_function_tool("detect_pii", kDetectDoc, detect_schema(),
                                                  [](nb::object, nb::dict args) { return run_detect(std::move(args)); });
    m.attr("classify_intent") = cx::make_function_tool(
        "classify_intent", kClassifyToolDoc, classify_schema(),
        [](nb::object, nb::dict args) { return run_classify(std::move(args)); });

    nb::list all;
    for (const char* name : {"Intent", "PIIHit", "PIIKind", "PIIReport", "_classify", "_detect", "classify_intent",
                             "detect_pii"})
        all.append(nb::str(name));
    m.attr("__all__") = all;
}
