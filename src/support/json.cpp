/*
 * Builds one JSON string in two passes. JsonText first records pieces, which point into existing
 * character data or give an offset into scratch_, and sums the exact output length and the widest
 * character; build() then allocates a single Python string and write() fills it. The measuring
 * functions and the put functions must agree on the size of each escaped character, because
 * writing has no bounds check. No reference is taken here to the strings passed in, so they must
 * stay alive until build() has run.
 */
#include "cx/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace cx {
namespace {

constexpr int kMaxDepth = 64;  // deeper trees go to the json module, which has its own guard
constexpr char kHex[] = "0123456789abcdef";

struct Source {
    const void* data;
    Py_ssize_t length;
    std::uint8_t width;
    Py_UCS4 maxchar;
};

Source source_of(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0) throw nb::python_error();
#endif
    const int kind = PyUnicode_KIND(s);
    // An upper bound from the storage class, not the widest character present, which would need a
    // scan. PyUnicode_New only has to land in the right class: a text with 0xe9 reports 0xff, and
    // both give 1-byte non-ASCII storage.
    Py_UCS4 maxchar = kind == PyUnicode_1BYTE_KIND ? (PyUnicode_IS_ASCII(s) ? 0x7f : 0xff)
                      : kind == PyUnicode_2BYTE_KIND ? 0xffff
                                                     : 0x10ffff;
    return {PyUnicode_DATA(s), PyUnicode_GET_LENGTH(s), static_cast<std::uint8_t>(kind), maxchar};
}

// How a piece's characters are written.
enum class Escape : std::uint8_t { None, String, StringAndSurrogates, Surrogates };

constexpr bool is_surrogate(std::uint32_t c) { return c >= 0xd800 && c <= 0xdfff; }

// What escaping adds: \" \\ \b \t \n \f \r take one more character, other controls five more
// (\u00XX), and so do lone surrogates when Surrogates is set (\udXXX); everything else, DEL
// included, stays as it is.
struct Extra {
    // The whole growth, with the five characters for each escaped surrogate already in it; do not
    // add surrogates again.
    Py_ssize_t chars = 0;
    Py_ssize_t surrogates = 0;
};

template <bool Surrogates, class In>
Extra escape_extra_scalar(const In* s, Py_ssize_t n) {
    Py_ssize_t extra = 0, surrogates = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const std::uint32_t c = s[i];
        const bool short_form =
            c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
        // A newline adds 1 and \x01 adds 5, so the three characters a, quote and \x01 give 0 + 1 +
        // 5 = 6 extra, hence 9 before the surrounding quotes.
        extra += short_form + 5 * (c < 0x20 && !short_form);
        if constexpr (Surrogates && sizeof(In) > 1) surrogates += is_surrogate(c);
    }
    return {extra + 5 * surrogates, surrogates};
}

// 1-byte text is looked at eight characters at a time, as one 64-bit word: nonzero when one of
// them needs escaping (a control character, '"' or '\\'). Wider text is rarer (emoji, other
// scripts) and takes the plain loop, which the compiler vectorises.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
// A byte below 0x20 gets its high bit set when 0x20 is subtracted: 0x0a becomes 0xea, while 'A'
// (0x41) becomes 0x21. The xor turns a quote or backslash into a zero byte, which subtracting 1
// exposes likewise, and the & ~ terms drop bytes that were already 0x80 or more. A borrow can mark
// the byte above a real hit, so the result tells whether the word has a hit, not where.
inline std::uint64_t has_special(const Py_UCS1* s) {
    std::uint64_t x;
    // memcpy because s may have no 8-byte alignment.
    std::memcpy(&x, s, 8);
    const std::uint64_t q = x ^ (kOnes * '"'), b = x ^ (kOnes * '\\');
    return (((x - kOnes * 0x20) & ~x) | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHigh;
}

template <bool Surrogates, class In>
Extra escape_extra(const In* s, Py_ssize_t n) {
    if constexpr (sizeof(In) == 1) {
        Py_ssize_t extra = 0, i = 0;
        for (; i + 8 <= n; i += 8)
            if (has_special(s + i)) extra += escape_extra_scalar<false>(s + i, 8).chars;
        return {extra + escape_extra_scalar<false>(s + i, n - i).chars, 0};
    } else {
        return escape_extra_scalar<Surrogates>(s, n);
    }
}

Extra escape_extra(const Source& s, bool surrogates) {
    switch (s.width) {
        case 1: return escape_extra<false>(static_cast<const Py_UCS1*>(s.data), s.length);
        case 2:
            return surrogates ? escape_extra<true>(static_cast<const Py_UCS2*>(s.data), s.length)
                              : escape_extra<false>(static_cast<const Py_UCS2*>(s.data), s.length);
        default:
            return surrogates ? escape_extra<true>(static_cast<const Py_UCS4*>(s.data), s.length)
                              : escape_extra<false>(static_cast<const Py_UCS4*>(s.data), s.length);
    }
}

// Lone surrogates of a text, and its widest other character: with its surrogates escaped the
// text may fit a narrower storage, and the result must be stored as narrow as it fits.
struct SurrogateScan {
    Py_ssize_t count = 0;
    Py_UCS4 maxchar = 0x7f;
};

template <class In>
SurrogateScan scan_surrogates(const In* s, Py_ssize_t n) {
    SurrogateScan r;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const std::uint32_t c = s[i];
        if (is_surrogate(c)) ++r.count;
        else r.maxchar = std::max<Py_UCS4>(r.maxchar, c);
    }
    return r;
}

SurrogateScan scan_surrogates(const Source& s) {
    switch (s.width) {
        case 1: return {0, s.maxchar};  // no surrogates in 1-byte text
        case 2: return scan_surrogates(static_cast<const Py_UCS2*>(s.data), s.length);
        default: return scan_surrogates(static_cast<const Py_UCS4*>(s.data), s.length);
    }
}

template <class In, class Out>
Out* put_plain(Out* d, const In* s, Py_ssize_t n) {
    if constexpr (sizeof(In) == sizeof(Out)) {
        std::memcpy(d, s, static_cast<std::size_t>(n) * sizeof(Out));
    } else {
        // Out may be narrower than In, but maxchar_ covers each character that is not escaped, so
        // the cast cuts off no bits when build() picks Out.
        for (Py_ssize_t i = 0; i < n; ++i) d[i] = static_cast<Out>(s[i]);
    }
    return d + n;
}

template <class Out>
Out* put_u_escape(Out* d, std::uint32_t c) {
    *d++ = '\\';
    *d++ = 'u';
    *d++ = static_cast<Out>(kHex[(c >> 12) & 0xf]);
    *d++ = static_cast<Out>(kHex[(c >> 8) & 0xf]);
    *d++ = static_cast<Out>(kHex[(c >> 4) & 0xf]);
    *d++ = static_cast<Out>(kHex[c & 0xf]);
    return d;
}

template <bool Surrogates, class In, class Out>
Out* put_escaped_scalar(Out* d, const In* s, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        const std::uint32_t c = s[i];
        if constexpr (Surrogates && sizeof(In) > 1) {
            if (is_surrogate(c)) {
                d = put_u_escape(d, c);
                continue;
            }
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            *d++ = static_cast<Out>(c);
            continue;
        }
        switch (c) {
            case '"': *d++ = '\\'; *d++ = '"'; break;
            case '\\': *d++ = '\\'; *d++ = '\\'; break;
            case '\b': *d++ = '\\'; *d++ = 'b'; break;
            case '\t': *d++ = '\\'; *d++ = 't'; break;
            case '\n': *d++ = '\\'; *d++ = 'n'; break;
            case '\f': *d++ = '\\'; *d++ = 'f'; break;
            case '\r': *d++ = '\\'; *d++ = 'r'; break;
            default: d = put_u_escape(d, c);
        }
    }
    return d;
}

template <bool Surrogates, class In, class Out>
Out* put_escaped(Out* d, const In* s, Py_ssize_t n) {
    if constexpr (sizeof(In) == 1) {
        Py_ssize_t i = 0;
        for (; i + 8 <= n; i += 8)
            d = has_special(s + i) ? put_escaped_scalar<false>(d, s + i, 8) : put_plain(d, s + i, 8);
        return put_escaped_scalar<false>(d, s + i, n - i);
    } else {
        return put_escaped_scalar<Surrogates>(d, s, n);
    }
}

// Text that is already JSON, with its lone surrogates (only ever inside strings) escaped.
template <class In, class Out>
Out* put_surrogates_escaped(Out* d, const In* s, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        const std::uint32_t c = s[i];
        if (sizeof(In) > 1 && is_surrogate(c)) d = put_u_escape(d, c);
        else *d++ = static_cast<Out>(c);
    }
    return d;
}

template <class Out, class In>
Out* put_source(Out* d, const void* data, Py_ssize_t n, Escape escape) {
    const In* s = static_cast<const In*>(data);
    switch (escape) {
        case Escape::None: return put_plain(d, s, n);
        case Escape::String: return put_escaped<false>(d, s, n);
        case Escape::StringAndSurrogates: return put_escaped<true>(d, s, n);
        default: return put_surrogates_escaped(d, s, n);
    }
}

template <class Out>
Out* put(Out* d, const void* data, Py_ssize_t n, std::uint8_t width, Escape escape) {
    switch (width) {
        case 1: return put_source<Out, Py_UCS1>(d, data, n, escape);
        case 2: return put_source<Out, Py_UCS2>(d, data, n, escape);
        default: return put_source<Out, Py_UCS4>(d, data, n, escape);
    }
}

}  // namespace

// p.length counts source characters and out_length the characters written, which differ for quoted
// or escaped pieces. The first pieces fill inline_; later ones go to overflow_.
void JsonText::add(const Piece& p, Py_ssize_t out_length) {
    if (count_ < inline_.size()) inline_[count_] = p;
    else overflow_.push_back(p);
    ++count_;
    length_ += out_length;
}

// Stale inline pieces may stay, as count_ hides them and add() overwrites them. overflow_ has to
// shrink, because add() appends there: a leftover entry would put later pieces out of step with
// count_.
void JsonText::rewind(const Mark& m) {
    count_ = m.pieces;
    if (count_ <= inline_.size()) overflow_.clear();
    else overflow_.resize(count_ - inline_.size());
    scratch_.resize(m.scratch);
    length_ = m.length;
    maxchar_ = m.maxchar;
}

// Keeps the pointer, so the characters must outlive build(), as string literals do. maxchar_ is
// not raised, so s must be pure ASCII.
void JsonText::ascii(std::string_view s) {
    add({Piece::Literal, 1, 0, s.data(), 0, static_cast<Py_ssize_t>(s.size())}, static_cast<Py_ssize_t>(s.size()));
}

void JsonText::text(nb::handle str) {
    const Source s = source_of(str.ptr());
    maxchar_ = std::max(maxchar_, s.maxchar);
    add({Piece::Text, s.width, static_cast<std::uint8_t>(Escape::None), s.data, 0, s.length}, s.length);
}

void JsonText::json(nb::handle str) {
    const Source s = source_of(str.ptr());
    const SurrogateScan scan = escape_surrogates_ ? scan_surrogates(s) : SurrogateScan{0, s.maxchar};
    const Escape escape = scan.count ? Escape::Surrogates : Escape::None;
    maxchar_ = std::max(maxchar_, scan.maxchar);
    add({Piece::Text, s.width, static_cast<std::uint8_t>(escape), s.data, 0, s.length}, s.length + 5 * scan.count);
}

void JsonText::string(nb::handle str) {
    const Source s = source_of(str.ptr());
    const Extra extra = escape_extra(s, escape_surrogates_);
    const Escape escape = extra.surrogates ? Escape::StringAndSurrogates : extra.chars ? Escape::String : Escape::None;
    // Escaped surrogates no longer count towards the width, so only then is a second scan needed.
    maxchar_ = std::max(maxchar_, extra.surrogates ? scan_surrogates(s).maxchar : s.maxchar);
    // The 2 is for the quotes that write() puts around a Quoted piece: a text of one newline gives
    // 1 + 1 + 2 = 4.
    add({Piece::Quoted, s.width, static_cast<std::uint8_t>(escape), s.data, 0, s.length}, s.length + extra.chars + 2);
}

// Copies the digits, so callers may free their buffer at once. The piece keeps an offset, as a
// later append can move scratch_ and leave a pointer dangling.
void JsonText::number_text(const char* s, std::size_t n) {
    const Py_ssize_t offset = static_cast<Py_ssize_t>(scratch_.size());
    scratch_.append(s, n);
    add({Piece::Scratch, 1, 0, nullptr, offset, static_cast<Py_ssize_t>(n)}, static_cast<Py_ssize_t>(n));
}

// All or nothing: encode() can give up deep inside a container after adding pieces, and the rewind
// takes them out again, so the caller can add another encoding in their place.
bool JsonText::value(nb::handle obj) {
    const Mark m = mark();
    if (encode(obj.ptr(), 0)) return true;
    rewind(m);
    return false;
}

// Accepts exact types only, so an instance of a subclass of str, int or dict falls through to the
// final false. A false return leaves the pieces added so far, which value() removes.
bool JsonText::encode(PyObject* o, int depth) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) {
        string(o);
        return true;
    }
    if (o == Py_None) { ascii("null"); return true; }
    if (o == Py_True) { ascii("true"); return true; }
    if (o == Py_False) { ascii("false"); return true; }
    if (t == &PyLong_Type) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        if (!overflow) {
            char buf[24];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
            number_text(buf, static_cast<std::size_t>(end - buf));
            return true;
        }
        // int.__repr__, as the json module uses (and with its limit on digits)
        nb::object r = nb::steal(PyLong_Type.tp_repr(o));
        if (!r.is_valid()) throw nb::python_error();
        number_text(static_cast<const char*>(PyUnicode_DATA(r.ptr())), static_cast<std::size_t>(PyUnicode_GET_LENGTH(r.ptr())));
        return true;
    }
    if (t == &PyFloat_Type) {
        const double v = PyFloat_AS_DOUBLE(o);
        if (!std::isfinite(v)) return false;  // NaN/Infinity: the json module's own spelling
        // float.__repr__: the shortest text that reads back as the same double
        char* s = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!s) throw nb::python_error();
        number_text(s, std::strlen(s));
        PyMem_Free(s);
        return true;
    }
    // Tested after the scalars, so only containers are limited: those at depths 0 to 63 are
    // encoded and one at depth 64 is refused. This also ends the recursion for a list that
    // contains itself.
    if (depth >= kMaxDepth) return false;
    if (t == &PyDict_Type) {
        ascii("{");
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        bool first = true;
        while (PyDict_Next(o, &pos, &k, &v)) {
            if (Py_TYPE(k) != &PyUnicode_Type) return false;  // the json module converts other keys
            if (!first) ascii(",");
            first = false;
            string(k);
            ascii(":");
            if (!encode(v, depth + 1)) return false;
        }
        ascii("}");
        return true;
    }
    if (t == &PyList_Type || t == &PyTuple_Type) {
        ascii("[");
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        PyObject** items = PySequence_Fast_ITEMS(o);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) ascii(",");
            if (!encode(items[i], depth + 1)) return false;
        }
        ascii("]");
        return true;
    }
    return false;
}

template <class Out>
void JsonText::write(Out* d) const {
    for (std::size_t i = 0; i < count_; ++i) {
        const Piece& p = piece(i);
        switch (p.kind) {
            case Piece::Literal: d = put_plain(d, static_cast<const Py_UCS1*>(p.data), p.length); break;
            case Piece::Scratch:
                // The address is taken only now, when scratch_ has stopped growing.
                d = put_plain(d, reinterpret_cast<const Py_UCS1*>(scratch_.data() + p.offset), p.length);
                break;
            case Piece::Text: d = put(d, p.data, p.length, p.width, static_cast<Escape>(p.escape)); break;
            case Piece::Quoted:
                *d++ = '"';
                d = put(d, p.data, p.length, p.width, static_cast<Escape>(p.escape));
                *d++ = '"';
                break;
        }
    }
}

nb::object JsonText::build() {
    // maxchar_ picks the storage. Too small a value would cut characters off in write(); too large
    // a one would give a str that CPython does not find equal to the same text stored narrower.
    nb::object result = nb::steal(PyUnicode_New(length_, maxchar_));
    if (!result.is_valid()) throw nb::python_error();
    void* data = PyUnicode_DATA(result.ptr());
    switch (PyUnicode_KIND(result.ptr())) {
        case PyUnicode_1BYTE_KIND: write(static_cast<Py_UCS1*>(data)); break;
        case PyUnicode_2BYTE_KIND: write(static_cast<Py_UCS2*>(data)); break;
        default: write(static_cast<Py_UCS4*>(data)); break;
    }
    return result;
}

}  // namespace cx
