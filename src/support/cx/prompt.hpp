// The prompt modules' recipe: public text constants, a getter `get_<key>_prompt` that joins
// sections with "\n", and a record `<Key>PromptBuilder` whose `build()` calls the getter with its
// fields. A module describes its prompt as tables; this file does the rest.
//
//   constexpr cx::prompt::Section kSections[] = {
//       cx::prompt::constant("FLOW_INTRO"),
//       cx::prompt::built(kAnalyzeHead, 1, kAnalyzeTail),           // head + parameter 1 + tail
//       cx::prompt::built(kIntroHead, 0, "\n", "DEFAULT_X_ABOUT"),  // an empty text takes the constant
//       cx::prompt::custom(&restrictions_block),                    // C++ that appends (or skips) a section
//   };
//
// Constants are read from the module's namespace at each call (a host that rebinds one changes
// every later prompt); configured texts go in as the caller's Python text, never re-encoded, so
// any str (lone surrogates included) passes through unchanged. The result is assembled with
// one allocation.
#pragma once

#include "cx/table.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace cx::prompt {

// Python text pieces assembled into one str.
class Text {
public:
    Text() = default;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { rollback(0); }

    // Appends a str (a subclass is read as its text); another type raises TypeError naming `what`.
    void add(nb::handle s, const char* what = "section");
    size_t mark() const { return n_; }
    void rollback(size_t mark);
    // The text so far as a new exact str.
    nb::object take() const;

private:
    PyObject*& at(size_t i) { return i < kInline ? inline_[i] : more_[i - kInline]; }
    const PyObject* at(size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
    static constexpr size_t kInline = 48;
    PyObject* inline_[kInline];
    std::vector<PyObject*> more_;
    size_t n_ = 0;
};

class Prompt;

// Appends one section to `out` (without the joining line break) and answers true, or answers
// false when the section is absent from this prompt.
using CustomFn = bool (*)(Text& out, const Prompt& prompt, const nb::handle* args);

struct Section {
    enum Kind : std::uint8_t { Constant, Literal, Built, Custom } kind;
    const char* text = nullptr;      // Constant: the constant's name; Literal: the text; Built: the head
    int param = -1;                  // Built: the parameter whose text goes between head and tail
    const char* tail = nullptr;      // Built
    const char* fallback = nullptr;  // Built: constant that replaces an empty (or None) text
    bool optional = false;           // Built: the section is absent when the text is empty
    CustomFn custom = nullptr;
    bool fallback_is_text = false;   // Built: `fallback` is the replacing text itself
};

constexpr Section constant(const char* name) { return {Section::Constant, name}; }
constexpr Section literal(const char* text) { return {Section::Literal, text}; }
constexpr Section built(const char* head, int param, const char* tail, const char* fallback = nullptr) {
    return {Section::Built, head, param, tail, fallback};
}
// The same with a fixed text (no module constant) replacing an empty text.
constexpr Section built_or(const char* head, int param, const char* tail, const char* fallback_text) {
    return {Section::Built, head, param, tail, fallback_text, false, nullptr, true};
}
constexpr Section optional(const char* head, int param, const char* tail) {
    return {Section::Built, head, param, tail, nullptr, true};
}
constexpr Section custom(CustomFn fn) { return {Section::Custom, nullptr, -1, nullptr, nullptr, false, fn}; }

// A field of the prompt record: its annotation (made at module init) and default. The record
// has one field per getter parameter, of the same name and in the same order.
struct Field {
    nb::object (*annotation)(nb::handle module);
    enum Kind : std::uint8_t { Same, DictFactory, ListFactory } kind = Same;  // Same: the getter's default
};

struct Record {
    const char* qualname;
    const char* doc;
    const char* build_doc;
    std::span<const Field> fields;
};

struct Spec {
    table::Function getter;
    std::span<const Section> sections;
    const Record* record = nullptr;
};

// Annotations the prompt records use.
nb::object ann_str(nb::handle);
nb::object ann_optional_str(nb::handle);
nb::object ann_dict_str_any(nb::handle);
nb::object ann_optional_list_str(nb::handle);

// A getter and its record made from a Spec for one module; kept for the interpreter's life.
class Prompt {
public:
    Prompt(nb::module_& m, const Spec& spec);
    // Renders the prompt from arguments already checked against the getter's table.
    nb::object render(const nb::handle* args) const;
    // The record class `<Key>PromptBuilder`, whose build() checks its fields and renders.
    nb::object make_record(nb::module_& m) const;
    // The module's current value of a constant (borrowed); AttributeError when it is gone.
    nb::handle constant(nb::handle name) const;

private:
    struct Compiled {
        Section::Kind kind;
        PyObject* text;      // interned constant name, or kept literal / head
        PyObject* tail;
        PyObject* fallback;  // interned constant name, kept text (fallback_is_text) or null
        bool fallback_is_text;
        int param;
        bool optional;
        CustomFn custom;
    };
    const Spec& spec_;
    PyObject* module_;
    PyObject* dict_;
    std::vector<Compiled> sections_;
    std::vector<PyObject*> names_;  // interned parameter names
};

// A Python str made once from UTF-8 text and kept for the interpreter's life.
nb::handle keep(const char* text);

// Public text constants of a prompt module, set when the module loads.
struct Constant {
    const char* name;
    const char* text;
};
void set_constants(nb::module_& m, std::span<const Constant> constants);

// Defines spec.getter (and spec.record, when given) on the module; N is the getter's arity.
template <std::size_t N>
const Prompt& define(nb::module_& m, const Spec& spec) {
    const Prompt* p = new Prompt(m, spec);  // lives as long as the functions that use it
    table::def<N>(
        m, spec.getter, [](const void* ctx, const nb::handle* args) { return static_cast<const Prompt*>(ctx)->render(args); },
        p);
    if (spec.record) m.attr(spec.record->qualname) = p->make_record(m);
    return *p;
}

}  // namespace cx::prompt
