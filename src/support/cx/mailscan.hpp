// E-mail addresses in running text, in time linear in the text. A scanner here finds exactly
// the matches a backtracking regular expression of the shape
//
//   \b[L]+@[D]+\.[T]{2,}\b         (L, D and T character classes, \b Python's Unicode boundary)
//
// finds, where "@" is in neither L nor D, "." is in both L and D, T lies within D and T holds
// only word characters. A regex engine tries every start and backtracks over every split of the
// domain, which is quadratic on texts like "a.a.a.a...". Here, the local part cannot hold "@",
// so from a start it always runs to the end of its run of L characters, which must be followed
// by "@": every start in one run shares that "@", and the domain after one "@" is read once. The
// domain part backtracks from the end of its run to the last "." followed by at least two T
// characters that end at a word boundary; the match ends there.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace cx::mailscan {

// Code points of a str, read in place.
struct Chars {
    int kind;
    const void* data;
    Py_ssize_t n;
    explicit Chars(nanobind::handle s) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(s.ptr()) < 0) throw nanobind::python_error();
#endif
        kind = PyUnicode_KIND(s.ptr());
        data = PyUnicode_DATA(s.ptr());
        n = PyUnicode_GET_LENGTH(s.ptr());
    }
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

// Python's `re` word character for str patterns: alphanumeric (str.isalnum) or underscore.
inline bool is_word(Py_UCS4 c) {
    if (c < 128) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return Py_UNICODE_ISALNUM(c);
}

// The end of the match whose "@" is at `at_sign`, or -1 when the domain after it does not match.
template <class Text, class Domain, class Tld>
Py_ssize_t domain_end(const Text& t, Py_ssize_t at_sign, Domain domain_char, Tld tld_char) {
    const Py_ssize_t first = at_sign + 1;
    Py_ssize_t run_end = first;
    while (run_end < t.n && domain_char(t.at(run_end))) ++run_end;
    Py_ssize_t tld_run = 0;  // length of the run of T characters starting right after position e
    for (Py_ssize_t e = run_end - 1; e >= first + 1; --e) {
        const Py_UCS4 c = t.at(e);
        if (c == '.' && tld_run >= 2) {
            const Py_ssize_t end = e + 1 + tld_run;
            if (end == t.n || !is_word(t.at(end))) return end;
        }
        tld_run = tld_char(c) ? tld_run + 1 : 0;
    }
    return -1;
}

// Calls on_match(begin, end) for each match from left to right, as re.finditer finds them;
// stops when on_match returns false.
template <class Text, class Local, class Domain, class Tld, class OnMatch>
void scan(const Text& t, Local local_char, Domain domain_char, Tld tld_char, OnMatch on_match) {
    Py_ssize_t run_end = -1, memo_at = -1, memo_end = -1;
    auto word_at = [&](Py_ssize_t i) { return i >= 0 && i < t.n && is_word(t.at(i)); };
    Py_ssize_t p = 0;
    while (p < t.n) {
        if (!local_char(t.at(p)) || word_at(p - 1) == word_at(p)) {
            ++p;
            continue;
        }
        if (p >= run_end) {
            run_end = p;
            while (run_end < t.n && local_char(t.at(run_end))) ++run_end;
        }
        if (run_end < t.n && t.at(run_end) == '@') {
            if (memo_at != run_end) {
                memo_at = run_end;
                memo_end = domain_end(t, run_end, domain_char, tld_char);
            }
            if (memo_end >= 0) {
                if (!on_match(p, memo_end)) return;
                p = memo_end;
                continue;
            }
        }
        ++p;
    }
}

}  // namespace cx::mailscan
