// Who may use what: the user profile of a run and the access rules that decide, per agent, whether
// the agent exists for that user, which extra instruction sections it reads and which tools it
// gets. Rules come from the host (per network build) and from the client's access template; a
// user must pass both where both speak about the same agent.
#include "cx/api.hpp"
#include "cx/builtin.hpp"
#include "cx/init.hpp"
#include "cx/items.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;
using cx::id;

namespace {

// A native function as a method of a class made here: a builtin function (so inspect and stub
// checkers read its signature) bound to the instance.
nb::object method(nb::object fn, const char* name) {
    // Builtin functions are not descriptors, so without the instance-method wrapper a lookup on an
    // instance would return the bare function and the call would arrive without `self`.
    return cx::checked(PyInstanceMethod_New(cx::as_builtin(fn, cx::here::name, name).ptr()));
}

// Runs once the generated `__init__` has assigned the fields, because dataclass annotations are
// not enforced at run time. It checks without converting: a raise here makes the construction
// fail, and accepted values stay as the caller gave them.
void user_context_post_init(nb::handle self) {
    nb::object user_id = cx::attr(self, id<"user_id">());
    if (!PyUnicode_Check(user_id.ptr()))
        cx::raise(PyExc_TypeError, "user_id must be str, not %s", cx::py_type_name(user_id).c_str());
    // The stripped copy serves the emptiness test alone. "   " strips to length 0 and is refused,
    // while " ann " passes and keeps its spaces, so it will not match a rule that lists "ann".
    nb::object stripped = cx::text_method(user_id, id<"strip">(), "user_id");
    if (PyUnicode_GET_LENGTH(stripped.ptr()) == 0) cx::raise(PyExc_ValueError, "user_id must not be empty");
    nb::object role = cx::attr(self, id<"role">());
    if (!role.is_none() && !PyUnicode_Check(role.ptr()))
        cx::raise(PyExc_TypeError, "role must be str or None, not %s", cx::py_type_name(role).c_str());
    nb::object metadata = cx::attr(self, id<"metadata">());
    // Keys and values are not inspected here; `filter_allows` relies on the dict type when it
    // looks up conditions.
    if (!PyDict_Check(metadata.ptr()))
        cx::raise(PyExc_TypeError, "metadata must be dict, not %s", cx::py_type_name(metadata).c_str());
}

void filter_post_init(nb::handle self) {
    for (nb::handle name : {id<"roles">(), id<"user_ids">()}) {
        nb::object v = cx::attr(self, name);
        // A bare string must not pass as a list: membership in a str is a substring test, so
        // roles="admin" would also let in a user whose role is "min".
        if (!PyList_Check(v.ptr()))
            cx::raise(PyExc_TypeError, "%s must be list, not %s", nb::cast<std::string>(nb::str(name)).c_str(),
                      cx::py_type_name(v).c_str());
        for (nb::handle item : nb::borrow<nb::list>(v))
            if (!PyUnicode_Check(item.ptr()))
                cx::raise(PyExc_TypeError, "%s must hold str items, not %s",
                          nb::cast<std::string>(nb::str(name)).c_str(), cx::py_type_name(item).c_str());
    }
    nb::object metadata = cx::attr(self, id<"metadata">());
    if (!PyDict_Check(metadata.ptr()))
        cx::raise(PyExc_TypeError, "metadata must be dict, not %s", cx::py_type_name(metadata).c_str());
}

// A metadata condition holds when the user's value equals the expected one, or is one of the
// expected values when a list is given.
bool metadata_matches(nb::handle expected, nb::handle actual) {
    // With expected ["pro", "team"], an actual "pro" passes. The list form applies to the rule's
    // side alone: a user value of ["pro"] is compared whole with each expected item, so it matches
    // neither "pro" nor "team". A tuple in the rule is compared as one value.
    if (PyList_Check(expected.ptr())) {
        // A negative result means that an item's comparison raised; the Python error is already
        // set and has to be rethrown rather than read as "not found".
        int found = PySequence_Contains(expected.ptr(), actual.ptr());
        if (found < 0) throw nb::python_error();
        return found == 1;
    }
    int eq = PyObject_RichCompareBool(expected.ptr(), actual.ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    return eq == 1;
}

// The parts combine with "and", the entries inside `roles` or `user_ids` with "or". With roles
// ["admin"] and user_ids ["u1"], user u1 with role "viewer" is refused at the role test, before
// the id is looked at.
bool filter_allows(nb::handle self, nb::handle user) {
    nb::object roles = cx::attr(self, id<"roles">());
    nb::object user_ids = cx::attr(self, id<"user_ids">());
    nb::object metadata = cx::attr(self, id<"metadata">());
    // Decided before the user is examined, so that a filter with nothing in it lets through even a
    // run whose user is None.
    const bool open = !cx::truthy(roles) && !cx::truthy(user_ids) && !cx::truthy(metadata);
    if (open) return true;
    // A rule that asks something of the user keeps anonymous runs out.
    if (user.is_none()) return false;
    if (cx::truthy(roles)) {
        // A user without a role cannot meet a rule on roles, whatever the list holds.
        nb::object role = cx::attr_or(user, id<"role">(), nb::none());
        if (role.is_none()) return false;
        int found = PySequence_Contains(roles.ptr(), role.ptr());
        if (found < 0) throw nb::python_error();
        if (!found) return false;
    }
    if (cx::truthy(user_ids)) {
        // A missing id becomes None, which equals none of the str items that `filter_post_init`
        // requires, so the membership test refuses it.
        nb::object uid = cx::attr_or(user, id<"user_id">(), nb::none());
        int found = PySequence_Contains(user_ids.ptr(), uid.ptr());
        if (found < 0) throw nb::python_error();
        if (!found) return false;
    }
    if (cx::truthy(metadata)) {
        nb::object user_meta = cx::attr_or(user, id<"metadata">(), nb::none());
        if (!PyDict_Check(user_meta.ptr())) return false;
        // Every condition must hold, and the first failure ends the check. Entries in the user's
        // metadata that the rule does not mention have no influence.
        for (auto& [key, expected] : cx::dict_items(metadata)) {
            nb::object actual = cx::dict_get(user_meta, key);
            // An absent key is kept apart from a stored None: a condition expecting None fails
            // when the user lacks the key, but holds when the key is there with the value None.
            if (!actual.is_valid()) return false;
            if (!metadata_matches(expected, actual)) return false;
        }
    }
    return true;
}

// ----- the resolver ---------------------------------------------------------------------------

// mapping.get(key) for a dict (None for anything else, and for a missing key).
nb::object entry(nb::handle mapping, nb::handle key) {
    if (!PyDict_Check(mapping.ptr())) return nb::none();
    // Null has two meanings here: a missing key, with no error set, or a failed hash or
    // comparison, with one set. Only the first may become None.
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    // The lookup gives a borrowed reference; taking an own one keeps the value alive even if the
    // dict changes afterwards.
    return nb::borrow(v);
}

// No template, a template without this attribute, a table that is not a dict and a key it does not
// hold all give None, which the callers read as "no rule".
nb::object template_entry(nb::handle self, nb::handle field, nb::handle key) {
    nb::object yaml = cx::attr(self, id<"yaml_access_config">());
    if (yaml.is_none()) return nb::none();
    nb::object table = cx::attr_or(yaml, field, nb::none());
    return entry(table, key);
}

nb::object user_of(nb::handle self) { return cx::attr(self, id<"user_context">()); }

// The call goes through the Python method rather than straight to `filter_allows`, so a subclass
// that overrides `allows` is respected, and its result counts by truth value.
bool allows(nb::handle filter, nb::handle user) {
    return cx::truthy(cx::call_method(filter, id<"allows">(), user));
}

void check_key(nb::handle key, const char* param) { cx::check_str(key, param); }

// Just the outer containers are checked at construction. The filters, sections and tools inside
// them, and the template object, are first touched when a question is asked.
void resolver_post_init(nb::handle self) {
    for (nb::handle name : {id<"agent_filters">(), id<"conditional_prompts">(), id<"filtered_tools">()}) {
        nb::object v = cx::attr(self, name);
        if (!v.is_none() && !PyDict_Check(v.ptr()))
            cx::raise(PyExc_TypeError, "%s must be dict or None, not %s", nb::cast<std::string>(nb::str(name)).c_str(),
                      cx::py_type_name(v).c_str());
    }
}

// Either rule can refuse, and neither can overrule the other. If the host admits "admin" and
// "editor" and the template admits "admin", an editor passes the first test and fails the second.
// A refusal by the host ends the check without consulting the template.
bool is_agent_allowed(nb::handle self, nb::handle agent_name) {
    check_key(agent_name, "agent_name");
    nb::object user = user_of(self);
    nb::object host = entry(cx::attr(self, id<"agent_filters">()), agent_name);
    if (!host.is_none() && !allows(host, user)) return false;
    nb::object yaml = template_entry(self, id<"agent_filters">(), agent_name);
    if (!yaml.is_none() && !allows(yaml, user)) return false;
    return true;
}

// Appends to the caller's list, so two successive calls build one sequence in call order. None
// stands for an agent without sections.
void add_visible_sections(nb::list& out, nb::handle sections, nb::handle user) {
    if (sections.is_none()) return;
    for (nb::handle section : sections) {
        nb::object filter = cx::attr(section, id<"filter">());
        // The filter is asked before the content is read, so a section withheld from this user
        // does not raise over its content type.
        if (!allows(filter, user)) continue;
        nb::object content = cx::attr(section, id<"content">());
        if (!PyUnicode_Check(content.ptr()))
            cx::raise(PyExc_TypeError, "a prompt section's content must be str, not %s",
                      cx::py_type_name(content).c_str());
        // Empty text is dropped, since it would leave a stray blank paragraph and keep the result
        // from being None when nothing else is visible.
        if (PyUnicode_GET_LENGTH(content.ptr()) > 0) out.append(content);
    }
}

// The sections this user may read, each as its own paragraph after the instructions.
nb::object get_conditional_content(nb::handle self, nb::handle agent_name) {
    check_key(agent_name, "agent_name");
    nb::object user = user_of(self);
    nb::list visible;
    // The host's sections come first and the template's follow; this order is the order of the
    // paragraphs in the result.
    add_visible_sections(visible, entry(cx::attr(self, id<"conditional_prompts">()), agent_name), user);
    add_visible_sections(visible, template_entry(self, id<"conditional_prompts">(), agent_name), user);
    if (nb::len(visible) == 0) return nb::none();
    // Sections "A" and "B" give "\n\nA\n\nB". The leading separator lets the text be attached
    // directly to the end of existing instructions.
    return cx::concat({nb::str("\n\n"), cx::join("\n\n", visible)});
}

// The agent's own tools, less those the template reserves for users who do not pass their rule,
// then the host's filtered tools this user may use.
nb::object get_filtered_tools(nb::handle self, nb::handle agent_name, nb::handle base_tools) {
    check_key(agent_name, "agent_name");
    cx::check_list(base_tools, "base_tools");
    nb::object user = user_of(self);
    nb::object rules = template_entry(self, id<"tool_access">(), agent_name);
    // `entry` answers None for anything but a dict, so without this check a malformed table would
    // read as "no rule" and the reserved tools would be handed out.
    if (!rules.is_none() && !PyDict_Check(rules.ptr()))
        cx::raise(PyExc_TypeError, "tool_access entries must be dict, not %s", cx::py_type_name(rules).c_str());
    // Results go into a new list, which leaves `base_tools` as the caller passed it.
    nb::list out;
    for (nb::handle tool : cx::seq_items(base_tools)) {
        if (!rules.is_none()) {
            // Rules are found by tool name, so a tool without a name cannot be matched and is
            // kept. For base tools "search" and "delete" with a rule on "delete" for role "admin",
            // a viewer gets just "search".
            nb::object name = cx::attr_or(tool, id<"name">(), nb::none());
            nb::object rule = name.is_none() ? nb::none() : entry(rules, name);
            if (!rule.is_none() && !allows(rule, user)) continue;
        }
        out.append(tool);
    }
    // The host's additions are judged by their own filter alone: `tool_access` is not applied to
    // them, and names are not compared with the tools already in the list.
    nb::object extra = entry(cx::attr(self, id<"filtered_tools">()), agent_name);
    if (!extra.is_none()) {
        for (nb::handle item : extra) {
            if (allows(cx::attr(item, id<"filter">()), user)) out.append(cx::attr(item, id<"tool">()));
        }
    }
    return out;
}

}  // namespace

// The order of the steps matters: a class's methods must be in its namespace dict before the class
// is made, and `AccessFilter` must exist before the records and the resolver that use it in their
// field types.
CX_MODULE_INIT(access, m) {
    m.doc() = "The user profile of a run and the access rules that filter agents, prompt sections and tools.";
    nb::handle typing = cx::mod<"typing">();
    nb::object str_t = cx::type_object(&PyUnicode_Type);
    nb::object list_t = cx::type_object(&PyList_Type);
    nb::object dict_t = cx::type_object(&PyDict_Type);
    nb::object any = cx::attr(typing, id<"Any">());
    nb::object optional = cx::attr(typing, id<"Optional">());
    nb::object str_dict = dict_t[nb::make_tuple(str_t, any)];

    nb::dict user_ns;
    user_ns["__post_init__"] =
        method(nb::cpp_function(&user_context_post_init, nb::name("__post_init__"), nb::arg("self")), "__post_init__");
    // `user_id` has no default and therefore comes first, as dataclasses require. The `metadata`
    // default is a factory, giving each instance its own dict instead of one shared by all.
    m.attr("UserContext") = cx::make_dataclass(
        cx::here::name, "UserContext",
        {{"user_id", str_t}, {"role", optional[str_t], nb::none()}, {"metadata", str_dict, dict_t, true}}, false,
        user_ns,
        "The user of a run: `user_id` (non-empty text), an optional `role` and free `metadata`.");

    nb::dict filter_ns;
    filter_ns["__post_init__"] =
        method(nb::cpp_function(&filter_post_init, nb::name("__post_init__"), nb::arg("self")), "__post_init__");
    // The `.none()` mark lets None through as the user, so that the filter itself decides about a
    // run without one.
    filter_ns["allows"] = method(nb::cpp_function(
        &filter_allows, nb::name("allows"), nb::arg("self"), nb::arg("user_context").none(),
        nb::sig("def allows(self, user_context: UserContext | None) -> bool"),
        "Whether `user_context` passes the rule: its role among `roles`, its id among `user_ids` and each "
        "`metadata` entry equal to the user's (or among the listed values). Empty parts ask nothing; a rule "
        "that asks anything refuses a run without user."), "allows");
    m.attr("AccessFilter") = cx::make_dataclass(
        cx::here::name, "AccessFilter",
        {{"roles", list_t[str_t], list_t, true},
         {"user_ids", list_t[str_t], list_t, true},
         {"metadata", str_dict, dict_t, true}},
        false, filter_ns,
        "An access rule: the roles, user ids and metadata values a user must have (each part optional).");

    nb::object filter_t = m.attr("AccessFilter");
    // Both fields are required, and there is no `__post_init__` here; the content's type is
    // checked when the resolver collects the visible sections.
    m.attr("FilteredPromptSection") = cx::make_dataclass(
        cx::here::name, "FilteredPromptSection", {{"content", str_t}, {"filter", filter_t}}, false, nb::dict(),
        "An instruction section added to an agent's instructions only for users who pass `filter`.");
    m.attr("FilteredTool") = cx::make_dataclass(
        cx::here::name, "FilteredTool", {{"tool", any}, {"filter", filter_t}}, false, nb::dict(),
        "A tool given to an agent only for users who pass `filter`.");

    nb::dict resolver_ns;
    resolver_ns["__post_init__"] =
        method(nb::cpp_function(&resolver_post_init, nb::name("__post_init__"), nb::arg("self")), "__post_init__");
    resolver_ns["is_agent_allowed"] = method(nb::cpp_function(
        &is_agent_allowed, nb::name("is_agent_allowed"), nb::arg("self"), nb::arg("agent_name"),
        nb::sig("def is_agent_allowed(self, agent_name: str) -> bool"),
        "Whether the agent of this key is built for the user: the host's rule and the template's rule for "
        "the key must both let the user through (no rule: allowed)."), "is_agent_allowed");
    resolver_ns["get_conditional_content"] = method(nb::cpp_function(
        &get_conditional_content, nb::name("get_conditional_content"), nb::arg("self"), nb::arg("agent_name"),
        nb::sig("def get_conditional_content(self, agent_name: str) -> str | None"),
        "The prompt sections of the key that the user may read (host's first, then the template's), each "
        "preceded by a blank line; None when there is none."), "get_conditional_content");
    resolver_ns["get_filtered_tools"] = method(nb::cpp_function(
        &get_filtered_tools, nb::name("get_filtered_tools"), nb::arg("self"), nb::arg("agent_name"),
        nb::arg("base_tools"), nb::sig("def get_filtered_tools(self, agent_name: str, base_tools: list[typing.Any]) -> list[typing.Any]"),
        "A new list: `base_tools` without the tools the template's `tool_access` reserves (by tool name) for "
        "users who fail their rule, then the host's filtered tools of the key that the user passes."), "get_filtered_tools");
    // With all fields left at None the resolver restricts nothing: agents are allowed, there is no
    // conditional content, and the tools come back as a copy of the base list. The template is
    // typed `Any` because it is read by attribute name.
    m.attr("AccessFilterResolver") = cx::make_dataclass(
        cx::here::name, "AccessFilterResolver",
        {{"user_context", optional[m.attr("UserContext")], nb::none()},
         {"agent_filters", optional[dict_t[nb::make_tuple(str_t, filter_t)]], nb::none()},
         {"conditional_prompts", optional[dict_t[nb::make_tuple(str_t, list_t[m.attr("FilteredPromptSection")])]],
          nb::none()},
         {"filtered_tools", optional[dict_t[nb::make_tuple(str_t, list_t[m.attr("FilteredTool")])]], nb::none()},
         {"yaml_access_config", any, nb::none()}},
        false, resolver_ns,
        "Answers the access questions of one network build for one user, from the host's rules and the "
        "client's access template (`yaml_access_config`: the AccessConfig of corvexa.templates, or any object "
        "whose `agent_filters` (agent key -> AccessFilter), `conditional_prompts` (agent key -> list of "
        "FilteredPromptSection) and `tool_access` (agent key -> tool name -> AccessFilter) hold these records).");
}
