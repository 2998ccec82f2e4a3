// One Python str built from pieces, written straight from the code points of the texts it holds.
//
//   cx::JsonText out;
//   out.ascii("event: ");
//   out.text(kind);                                   // a str, as it is
//   out.ascii("\ndata: ");
//   if (!out.value(body)) out.json(json_module_dumps(body));   // compact JSON, or the json module's
//   out.ascii("\n\n");
//   nb::object frame = out.build();
//
// Texts are read from their 1/2/4-byte storage (PyUnicode kind and data): nothing goes through
// UTF-8, no UTF-8 copy is left cached on a caller's string, and lone surrogates pass as they are
// (json.dumps writes them so with ensure_ascii=False) unless the writer is asked to escape them. The result is sized and given its
// storage width before anything is written, then filled in one pass.
//
// Pieces are borrowed: every str handed in must stay alive and unchanged until build(). No
// Python code runs between the pieces being added and build() (nothing here calls back into
// Python), so a caller that holds its inputs for the duration is safe.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cx {
namespace nb = nanobind;

class JsonText {
public:
    JsonText() = default;
    // With `escape_surrogates`, lone surrogates (U+D800..U+DFFF) in strings and in json() are
    // written as \udXXX escapes, so that the result always encodes to UTF-8; a reader joining
    // such pieces (a JavaScript client) rebuilds the character they were split from.
    explicit JsonText(bool escape_surrogates) : escape_surrogates_(escape_surrogates) {}

    // ASCII text kept by pointer: a string literal or other storage that outlives build().
    void ascii(std::string_view s);
    // A str, as it is.
    void text(nb::handle str);
    // A str holding JSON (the json module's output), as it is but for lone surrogates, escaped
    // when the writer is asked to.
    void json(nb::handle str);
    // A str as a JSON string: quoted, with the escapes of json.dumps(..., ensure_ascii=False).
    void string(nb::handle str);
    // json.dumps(obj, separators=(",", ":"), ensure_ascii=False) for plain trees: exact dict
    // (str keys), list, tuple, str, int, finite float, bool and None, up to a modest depth.
    // Returns false, having added nothing, when the json module must encode `obj` itself (other
    // types, other keys, NaN/Infinity, deep trees, cycles), so output and errors stay its own.
    // Raises as the json module would where both would fail alike (an int too long for str()).
    bool value(nb::handle obj);
    // The text so far, as one new str.
    nb::object build();

private:
    struct Piece {
        enum Kind : std::uint8_t { Literal, Scratch, Text, Quoted } kind;
        std::uint8_t width;   // bytes per character of the source (1, 2, 4)
        std::uint8_t escape;  // how the characters are written (json.cpp)
        const void* data;     // Literal, Text, Quoted
        Py_ssize_t offset;    // Scratch: start in scratch_
        Py_ssize_t length;    // characters of the source
    };
    struct Mark {
        std::size_t pieces;
        std::size_t scratch;
        Py_ssize_t length;
        Py_UCS4 maxchar;
    };

    bool encode(PyObject* o, int depth);
    void add(const Piece& p, Py_ssize_t out_length);
    void number_text(const char* s, std::size_t n);
    const Piece& piece(std::size_t i) const { return i < inline_.size() ? inline_[i] : overflow_[i - inline_.size()]; }
    Mark mark() const { return {count_, scratch_.size(), length_, maxchar_}; }
    void rewind(const Mark& m);
    template <class Out>
    void write(Out* out) const;

    std::array<Piece, 16> inline_;
    std::vector<Piece> overflow_;
    std::size_t count_ = 0;
    std::string scratch_;       // ASCII text of numbers
    Py_ssize_t length_ = 0;     // characters of the result
    Py_UCS4 maxchar_ = 0x7f;    // widest character of the result (decides its storage)
    bool escape_surrogates_ = false;
};

}  // namespace cx
