#include "cx/numtext.hpp"

#include <vector>

namespace cx::numtext {

Text canonical_number(View token) {
    size_t b = 0, e = token.size();
    while (b < e && is_space(token[b])) ++b;
    while (e > b && is_space(token[e - 1])) --e;
    Text t;
    t.reserve(e - b);
    for (size_t i = b; i < e; ++i)
        if (token[i] != U' ') t.push_back(token[i]);
    if (!t.empty() && t.back() == U'%') t.pop_back();
    bool negative = false;
    if (!t.empty() && t.front() == U'-') {
        negative = true;
        t.erase(0, 1);
    } else if (!t.empty() && t.front() == U'+') {
        t.erase(0, 1);
    }
    // A separator that ends the number is punctuation of the sentence, not part of the value.
    while (!t.empty() && (t.back() == U'.' || t.back() == U',')) t.pop_back();
    bool has_digit = false;
    for (char32_t c : t)
        if (is_digit(c)) {
            has_digit = true;
            break;
        }
    if (!has_digit) return {};

    const size_t last_comma = t.rfind(U',');
    const size_t last_dot = t.rfind(U'.');
    auto remove_all = [&](char32_t sep) { std::erase(t, sep); };
    auto commas_to_dots = [&] {
        for (char32_t& c : t)
            if (c == U',') c = U'.';
    };
    if (last_comma != Text::npos && last_dot != Text::npos) {
        if (last_comma > last_dot) {
            remove_all(U'.');
            commas_to_dots();
        } else {
            remove_all(U',');
        }
    } else if (last_comma != Text::npos) {
        const size_t after = t.size() - 1 - last_comma;
        if (after == 1 || after == 2) commas_to_dots();
        else remove_all(U',');
    } else if (last_dot != Text::npos) {
        std::vector<size_t> lengths;
        size_t start = 0;
        for (size_t i = 0; i <= t.size(); ++i)
            if (i == t.size() || t[i] == U'.') {
                lengths.push_back(i - start);
                start = i + 1;
            }
        if (lengths.size() >= 3) {
            bool grouped = true;
            for (size_t g = 1; g < lengths.size(); ++g) grouped = grouped && lengths[g] == 3;
            if (grouped) remove_all(U'.');
        } else if (lengths[1] == 3 && lengths[0] >= 1 && lengths[0] <= 3 && !(lengths[0] == 1 && t[0] == U'0')) {
            // "0.500" is a decimal: no one groups thousands after a lone zero.
            remove_all(U'.');
        }
    }
    if (t.find(U'.') != Text::npos) {
        while (!t.empty() && t.back() == U'0') t.pop_back();
        while (!t.empty() && t.back() == U'.') t.pop_back();
    }
    if (t.empty()) return {};
    if (negative) t.insert(t.begin(), U'-');
    return t;
}

namespace {

// Case-insensitive letter match as re.IGNORECASE does it on lower-cased text: the simple
// lower-case mapping, plus the two look-alikes that fold onto i and s.
bool letter_matches(char32_t c, char32_t pattern) {
    if (c == pattern) return true;
    if (pattern == U'i' && c == 0x131) return true;
    if (pattern == U's' && c == 0x17F) return true;
    return static_cast<char32_t>(Py_UNICODE_TOLOWER(static_cast<Py_UCS4>(c))) == pattern;
}

constexpr std::u32string_view kWords[] = {U"bilhoes", U"bilhao", U"milhoes", U"milhao", U"bi", U"mi", U"mil"};

// \s*(words)\b at `at`: the end of the word, or 0 when nothing matches (a word never ends at 0).
size_t word_after(View t, size_t at, size_t* word_begin) {
    size_t i = at;
    while (i < t.size() && is_space(t[i])) ++i;
    for (View w : kWords) {
        if (i + w.size() > t.size()) continue;
        bool ok = true;
        for (size_t k = 0; ok && k < w.size(); ++k) ok = letter_matches(t[i + k], w[k]);
        if (!ok) continue;
        const size_t end = i + w.size();
        if (end < t.size() && is_word(t[end])) continue;  // \b
        *word_begin = i;
        return end;
    }
    return 0;
}

}  // namespace

void scan_magnitudes(View t, void (*on_claim)(void*, size_t, size_t, size_t, size_t), void* ctx) {
    // Group 1 holds only digits, "." and ",", and what follows it starts with white space or a
    // letter, so a match always ends its number where the run of digits and separators ends.
    // Within a run, the match starts at the first digit from which the rest of the run is one
    // of the two number forms; runs not followed by a magnitude word are skipped whole.
    const size_t n = t.size();
    std::vector<char> all_digits, tail_ok;
    std::vector<size_t> next_sep;
    size_t i = 0;
    while (i < n) {
        if (!is_decimal(t[i])) {
            ++i;
            continue;
        }
        size_t run_end = i;
        while (run_end < n && (t[run_end] == U'.' || t[run_end] == U',' || is_decimal(t[run_end]))) ++run_end;
        size_t word_begin = 0;
        const size_t word_end = word_after(t, run_end, &word_begin);
        if (!word_end) {
            i = run_end;
            continue;
        }
        const size_t len = run_end - i;
        auto at = [&](size_t k) { return t[i + k]; };
        all_digits.assign(len + 1, 0);  // [k, len) is all digits (and non-empty for k < len)
        tail_ok.assign(len + 1, 0);     // [k, len) matches (\.\d{3})*(,\d+)?
        next_sep.assign(len + 1, len);  // first separator at or after k
        all_digits[len] = 1;
        tail_ok[len] = 1;
        for (size_t k = len; k-- > 0;) {
            const bool dec = is_decimal(at(k));
            all_digits[k] = dec && all_digits[k + 1];
            next_sep[k] = dec ? next_sep[k + 1] : k;
            const bool comma_tail = at(k) == U',' && k + 1 < len && all_digits[k + 1];
            const bool dot_group = at(k) == U'.' && k + 4 <= len && is_decimal(at(k + 1)) && is_decimal(at(k + 2)) &&
                                   is_decimal(at(k + 3)) && tail_ok[k + 4];
            tail_ok[k] = comma_tail || dot_group;
        }
        size_t start = len;
        for (size_t p = 0; p < len && start == len; ++p) {
            if (!is_decimal(at(p))) continue;
            bool form_a = false;
            for (size_t k = 1; k <= 3 && p + k <= len && is_decimal(at(p + k - 1)); ++k)
                if (tail_ok[p + k]) form_a = true;
            const size_t f = next_sep[p];
            const bool form_b = f == len || (f + 1 < len && all_digits[f + 1]);
            if (form_a || form_b) start = p;
        }
        if (start == len) {
            i = run_end;
            continue;
        }
        on_claim(ctx, i + start, run_end, word_begin, word_end);
        i = word_end;
    }
}

Text from_str(nanobind::handle s) {
    const Py_ssize_t n = PyUnicode_GetLength(s.ptr());
    if (n < 0) throw nanobind::python_error();
    Text t(static_cast<size_t>(n), U'\0');
    if (n && !PyUnicode_AsUCS4(s.ptr(), reinterpret_cast<Py_UCS4*>(t.data()), n, 0)) throw nanobind::python_error();
    return t;
}

nanobind::object to_str(View v) {
    PyObject* r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, v.data(), static_cast<Py_ssize_t>(v.size()));
    if (!r) throw nanobind::python_error();
    return nanobind::steal(r);
}

}  // namespace cx::numtext
