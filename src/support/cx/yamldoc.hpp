// The YAML document of a client template. Operators edit these files by hand and the tuning
// pipeline edits them from end-user feedback, so a file may hold anything YAML can say:
//
//   nb::object data = cx::yamldoc::load(text, path_text);   // None for an empty document
//
// PyYAML's safe loader (its libyaml version when present) composes the node graph first; the
// graph is then walked without recursion and refused when an alias is used inside its own anchor
// (a recursive document, which every later copy would follow forever), when it nests more than
// kMaxDepth levels, or when it holds more than kMaxValues values once each alias counts as a copy
// of what it names (a few hundred bytes of nested aliases can stand for billions of values:
// aliases are fine, such expansion is not). Only then is the graph turned into Python data, and a
// scalar the loader cannot convert (an integer of more digits than the interpreter converts, a
// date out of range) is named by its key. Each of these refusals raises
// corvexa.templates.TemplateConfigError naming the file (`path`) and, where known, the key path
// (`key`, as "a.b[0]"); text that is not YAML raises PyYAML's own yaml.YAMLError from `load`,
// and TemplateConfigError from `load_file`, the entry for files.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace cx::yamldoc {
namespace nb = nanobind;

inline constexpr std::size_t kMaxDepth = 100;
inline constexpr std::uint64_t kMaxValues = 200000;

// `text` is a str; `file` the path as str, for the error.
nb::object load(nb::handle text, nb::handle file);

// The document of a client file's bytes, as every reader of client files takes it: text that is
// not UTF-8 or not YAML (a tag such as !!python/object among it) raises TemplateConfigError
// naming the file too, chained to the decoder's or PyYAML's error.
nb::object load_file(std::string_view bytes, nb::handle file);

// Raises TemplateConfigError("<file>: key '<key>': <message>") with `path` and `key` set (no key
// part and key None when `key` is empty), chained to `cause` when given.
[[noreturn]] void raise_error(nb::handle file, const std::string& key, const std::string& message,
                              nb::handle cause = nb::handle());

}  // namespace cx::yamldoc
