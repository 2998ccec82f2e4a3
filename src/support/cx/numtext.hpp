// Numbers in running text, on code points: the canonical value of a numeric token written in
// Brazilian or US notation, and the scanners that find numeric tokens and numbers followed by
// a magnitude word. Character classes are the interpreter's own (str.isdecimal, isdigit,
// isspace, the \w of its regular expressions), so the scanners find exactly what Python's `re`
// finds with the same patterns; they run in time linear in the text.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace cx::numtext {

using Text = std::u32string;
using View = std::u32string_view;

inline bool is_decimal(char32_t c) { return Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c)); }  // re's \d
inline bool is_digit(char32_t c) { return Py_UNICODE_ISDIGIT(static_cast<Py_UCS4>(c)); }      // str.isdigit
inline bool is_space(char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }      // \s, str.strip
inline bool is_word(char32_t c) { return c == U'_' || Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)); }  // re's \w

// The canonical value text of one numeric token: optional "-", digits, "." as the only decimal
// separator, no grouping and no trailing decimal zeros; empty when the token holds no digit.
Text canonical_number(View token);

// Calls on_token(begin, end) for each match of [+-]?\d[\d.,]*\s?%? from left to right.
template <class F>
void scan_numeric_tokens(View t, F&& on_token) {
    const size_t n = t.size();
    size_t i = 0;
    while (i < n) {
        size_t j;
        if ((t[i] == U'+' || t[i] == U'-') && i + 1 < n && is_decimal(t[i + 1])) j = i + 2;
        else if (is_decimal(t[i])) j = i + 1;
        else {
            ++i;
            continue;
        }
        while (j < n && (t[j] == U'.' || t[j] == U',' || is_decimal(t[j]))) ++j;
        if (j < n && is_space(t[j])) ++j;
        if (j < n && t[j] == U'%') ++j;
        on_token(i, j);
        i = j;
    }
}

// Calls on_claim(number_begin, number_end, word_begin, word_end) for each match of
//   (\d{1,3}(?:\.\d{3})*(?:,\d+)?|\d+(?:[.,]\d+)?)\s*(bilhoes|bilhao|milhoes|milhao|bi|mi|mil)\b
// compiled case-insensitively, searched left to right over lower-cased text.
void scan_magnitudes(View t, void (*on_claim)(void*, size_t, size_t, size_t, size_t), void* ctx);

// A Python str as code points, and back.
Text from_str(nanobind::handle s);
nanobind::object to_str(View v);

}  // namespace cx::numtext
