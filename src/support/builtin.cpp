#include "cx/builtin.hpp"

#include "cx/api.hpp"
#include "cx/py.hpp"

#include <memory>
#include <vector>

namespace cx {
namespace {

struct BuiltinDef {
    std::string name;
    std::string doc;
    PyMethodDef def{};
};

PyObject* forward(PyObject* target, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return PyObject_Vectorcall(target, args, static_cast<size_t>(nargs), kwnames);
}

// Splits at commas outside brackets and quotes.
std::vector<std::string> split_top(const std::string& s) {
    std::vector<std::string> out;
    int depth = 0;
    char quote = 0;
    std::string cur;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            cur += c;
            if (c == '\\' && i + 1 < s.size()) cur += s[++i];
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        if (c == ',' && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (!trim(cur).empty()) out.push_back(trim(cur));
    return out;
}

// Position of " = " at the top level of one parameter, or npos.
size_t default_pos(const std::string& p) {
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        else if (depth == 0 && p.compare(i, 3, " = ") == 0) return i;
    }
    return std::string::npos;
}

}  // namespace

std::string text_signature(const std::string& sig) {
    auto open = sig.find('(');
    if (open == std::string::npos) return "()";
    int depth = 0;
    size_t close = open;
    char quote = 0;
    for (size_t i = open; i < sig.size(); ++i) {
        char c = sig[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(') ++depth;
        else if (c == ')' && --depth == 0) {
            close = i;
            break;
        }
    }
    std::string out = "(";
    bool first = true;
    for (const std::string& p : split_top(sig.substr(open + 1, close - open - 1))) {
        std::string name = p, value;
        size_t eq = default_pos(p);
        if (eq != std::string::npos) {
            name = p.substr(0, eq);
            value = p.substr(eq + 3);
        }
        auto colon = name.find(':');
        if (colon != std::string::npos) name = name.substr(0, colon);
        name = trim(name);
        if (!first) out += ", ";
        first = false;
        out += name;
        if (!value.empty()) out += "=" + trim(value);
    }
    return out + ")";
}

nb::object as_builtin(nb::handle fn, const char* module, const char* name) {
    std::string doc, sig;
    nb::object described = attr_opt(fn, id<"__nb_signature__">());
    if (described.is_valid() && PyTuple_Check(described.ptr()) && PyTuple_GET_SIZE(described.ptr()) > 0) {
        nb::handle first = PyTuple_GET_ITEM(described.ptr(), 0);
        sig = nb::cast<std::string>(first[0]);
        if (!first[1].is_none()) doc = nb::cast<std::string>(first[1]);
    }
    // Kept for the life of the process: the interpreter points at the definition.
    auto* def = new BuiltinDef();
    def->name = name;
    def->doc = std::string(name) + text_signature(sig) + "\n--\n\n" + doc;
    def->def.ml_name = def->name.c_str();
    def->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forward));
    def->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    def->def.ml_doc = def->doc.c_str();
    nb::str mod_name(module);
    return checked(PyCFunction_NewEx(&def->def, fn.ptr(), mod_name.ptr()));
}

void publish_builtins(nb::module_& m, std::initializer_list<const char*> names) {
    nb::object module_name = attr(m, id<"__name__">());
    std::string mod = nb::cast<std::string>(module_name);
    for (const char* n : names) setattr(m, n, as_builtin(m.attr(n), mod.c_str(), n));
}

}  // namespace cx
