// Per-agent metadata of a network and the resolution of an agent's declared output schema.
#include "cx/api.hpp"
#include "cx/builtin.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

#include <cstring>
#include <string>

namespace nb = nanobind;

namespace {

using cx::id;

// `name` is `module` itself or one of the packages above it.
bool names_module_or_parent(nb::handle name, const std::string& module) {
    // The import error's `name` can be missing or None. Both count as no match, so the caller
    // passes the original error on.
    if (!name.is_valid() || !PyUnicode_Check(name.ptr())) return false;
    const char* text = PyUnicode_AsUTF8(name.ptr());
    if (!text) {
        PyErr_Clear();
        return false;
    }
    const std::string n(text);
    // The dot test stops a partial word from matching. For module "a.bc" and name "a.b", the
    // prefix matches but module[3] is 'c', so the answer is false; for module "a.b.c" module[3] is
    // '.', so it is true.
    return module == n || (module.size() > n.size() && module.compare(0, n.size(), n) == 0 && module[n.size()] == '.');
}

[[noreturn]] void unresolved(nb::handle path, const char* why, nb::handle detail) {
    PyErr_Format(PyExc_ImportError, "output schema %R cannot be resolved: %s %R", path.ptr(), why, detail.ptr());
    throw nb::python_error();
}

// Splits the path into an importable module and a chain of attributes, then checks that the end of
// the chain is a pydantic model class. For "pkg.mod.Outer.Inner" it tries pkg.mod.Outer, falls
// back to pkg.mod, then reads Outer and Inner from it.
nb::object resolve_output_schema(nb::handle path) {
    if (path.is_none()) return nb::none();
    cx::check_str(path, "path");
    if (PyUnicode_GET_LENGTH(path.ptr()) == 0) return nb::none();
    // A NUL would cut the C text short and resolve another name than the one written; a lone
    // surrogate names no module.
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(path.ptr(), &size);
    if (!utf8) {
        // Only the encoding error is turned into the ValueError below; another failure, such as
        // running out of memory, keeps its own type.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
        PyErr_Clear();
    }
    if (!utf8 || std::memchr(utf8, 0, static_cast<size_t>(size)))
        cx::raise(PyExc_ValueError, "output schema %R is not a dotted path of the form module.Class", path.ptr());
    const std::string dotted(utf8, static_cast<size_t>(size));
    // With a dot guaranteed inside the text, the first rfind below always finds a cut, and at
    // least one attribute name is left after the module.
    if (dotted.find('.') == std::string::npos || dotted.front() == '.' || dotted.back() == '.')
        cx::raise(PyExc_ValueError, "output schema %R is not a dotted path of the form module.Class", path.ptr());

    // The longest importable prefix is the module; the rest are attributes (a nested class
    // is reached through its enclosing one).
    nb::object owner;
    size_t cut = dotted.rfind('.');
    while (true) {
        const std::string module = dotted.substr(0, cut);
        try {
            // PyImport_Import returns the module at the end of the dotted name, not its top
            // package, so the attribute walk can start right after the cut.
            owner = cx::checked(PyImport_Import(nb::str(module.c_str()).ptr()));
            break;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ModuleNotFoundError)) throw;
            // A missing module with another name is a broken import inside a module that does
            // exist. Trying a shorter prefix would hide that cause behind a "no attribute"
            // message.
            if (!names_module_or_parent(cx::attr_opt(e.value(), id<"name">()), module)) throw;
        }
        // The guard keeps cut - 1 from wrapping around to the largest size_t, which would search
        // the whole text again.
        const size_t shorter = cut == 0 ? std::string::npos : dotted.rfind('.', cut - 1);
        if (shorter == std::string::npos) unresolved(path, "no module named", nb::str(dotted.substr(0, dotted.find('.')).c_str()));
        cut = shorter;
    }
    size_t start = cut + 1;
    // The last part ends at dotted.size(), which sets start one past it and ends the loop.
    while (start <= dotted.size()) {
        size_t end = dotted.find('.', start);
        if (end == std::string::npos) end = dotted.size();
        nb::str part(dotted.substr(start, end - start).c_str());
        nb::object next = cx::attr_opt(owner, part);
        if (!next.is_valid()) unresolved(path, "no attribute", part);
        owner = std::move(next);
        start = end + 1;
    }
    nb::handle base = cx::mod_attr<"pydantic", "BaseModel">();
    // PyType_IsSubtype may only be given type objects, so the type check has to come first.
    // BaseModel itself passes, as a type is a subtype of itself.
    if (!PyType_Check(owner.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(owner.ptr()),
                                                        reinterpret_cast<PyTypeObject*>(base.ptr()))) {
        PyErr_Format(PyExc_TypeError, "output schema %R names %R, which is not a pydantic model class", path.ptr(),
                     owner.ptr());
        throw nb::python_error();
    }
    return owner;
}

}  // namespace

CX_MODULE_INIT(metadata, m) {
    m.doc() = "Per-agent metadata of a network: declared output schemas and built-in tools.";
    nb::handle typing = cx::mod<"typing">();
    nb::object str_t = cx::type_object(&PyUnicode_Type);
    nb::object list_t = cx::type_object(&PyList_Type);
    m.attr("AgentMetadata") = cx::make_dataclass(
        cx::here::name, "AgentMetadata",
        {{"output_schema", cx::attr(typing, id<"Optional">())[str_t], nb::none()},
         {"exposed_to_user", cx::type_object(&PyBool_Type), nb::bool_(true)},
         {"builtin_tools", cx::attr(typing, id<"List">())[str_t], list_t, true}},
        false, nb::dict(),
        "Metadata of one agent of a network.\n\n"
        "output_schema: dotted path of the agent's output model class (None or empty: free text).\n"
        "exposed_to_user: False keeps the agent out of the user-facing handoffs.\n"
        "builtin_tools: names of built-in tools the agent receives (\"call_agent\").");

    // The none() mark lets None through the binding, so that the function can answer it with None
    // instead of the call being refused.
    m.def("resolve_output_schema", &resolve_output_schema, nb::arg("path").none(),
          nb::sig("def resolve_output_schema(path: str | None) -> type[BaseModel] | None"),
          "The pydantic model class named by a dotted path (None for None or an empty path).\n\n"
          "Raises ImportError naming the path when it does not resolve, and TypeError when it\n"
          "names something other than a pydantic model class.");
    cx::publish_builtins(m, {"resolve_output_schema"});
}
