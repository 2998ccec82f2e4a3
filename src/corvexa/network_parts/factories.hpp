// corvexa.network: the network configuration record and the three factories.
//
// create_standard_network settles its settings (keywords over a NetworkConfig record), passes
// the access and guardrail gates, lets the builder context build every enabled agent, wires
// the standard handoff graph and returns the AgentNetwork; create_custom_network re-wires the
// handoffs a host names; create_parallel_network builds the ensemble of a client whose
// multi-agent template asks for one.
#pragma once

#include "common.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace net_factories {
namespace nb = nanobind;
using namespace nb::literals;
using cx::id;

// ----- the 37 settings ---------------------------------------------------------------------

// How a setting is checked: not at all, exactly str, bool or dict (None allowed), or the client
// key (exactly str; None refused on entry).
enum class Kind { Any, Str, Bool, Dict, Client };

// One list feeds the settings table, the index enum, the C++ parameter lists and the binding
// defaults, so a row's position and kind hold in each of them. The fields in make_network_config
// and the signature texts in register_all are written by hand: a setting added, renamed or moved
// here has to be changed there too. The second word must be a Kind with a NET_DEFAULT_ macro of
// its own.
#define NET_SETTINGS(X)                                                                                         \
    X(templates_root, Any) X(client, Client) X(include_flow, Bool) X(include_interview, Bool)                   \
    X(include_answer, Bool) X(include_knowledge, Bool) X(include_confirmation, Bool) X(include_usage, Bool)     \
    X(include_onboarding, Bool) X(include_escalation, Bool) X(include_feedback, Bool)                           \
    X(include_scheduling, Bool) X(include_farewell, Bool) X(escalation_channels, Str)                           \
    X(feedback_protocol_prefix, Str) X(feedback_brand_color, Str) X(feedback_brand_name, Str)                   \
    X(feedback_storage_path, Any) X(custom_tools, Dict) X(global_style, Any) X(agent_styles, Dict)              \
    X(load_style_from_template, Bool) X(triage_custom_instructions, Str) X(triage_custom_prompt_prefix, Str)    \
    X(triage_custom_prompt_suffix, Str) X(global_single_reply, Bool) X(single_reply_agents, Dict)               \
    X(user_context, Any) X(agent_filters, Dict) X(conditional_prompts, Dict) X(filtered_tools, Dict)            \
    X(require_user_context_when_filtered, Bool) X(require_guardrails_config, Bool) X(kinfetch, Any)             \
    X(auto_load_user, Bool) X(agent_models, Dict) X(agent_providers, Dict)

// The name comes from the macro argument turned into text, so the Python keyword, the record's
// attribute and the constant in S share one spelling, and error messages show the name the caller
// typed.
struct Setting {
    const char* name;
    Kind kind;
};

// X(client, Client) becomes {"client", Kind::Client}, and the trailing comma lets the rows follow
// one another in the initializer.
#define NET_SETTING_ROW(n, k) {#n, Kind::k},
inline constexpr Setting kSettings[] = {NET_SETTINGS(NET_SETTING_ROW)};
#undef NET_SETTING_ROW
inline constexpr std::size_t kCount = std::size(kSettings);
// Adding or removing a row stops the build here until the number is changed. That is the moment to
// bring the NetworkConfig fields and the signature texts into step, since nothing else compares
// them with the list at compile time.
static_assert(kCount == 37);

// Index of each setting, by name: S::client, S::include_flow, ...
namespace S {
#define NET_SETTING_INDEX(n, k) n,
// Unscoped on purpose of use: S::client serves directly as an array index. The constants count
// from zero in list order, so templates_root is 0, client is 1 and include_flow is 2, the same
// positions as in kSettings and Values.
enum : std::size_t { NET_SETTINGS(NET_SETTING_INDEX) };
#undef NET_SETTING_INDEX
}  // namespace S

using Values = std::array<nb::object, kCount>;

// The settings' names as interned strings, in field order (a keyword-names tuple for vectorcall).
inline PyObject* setting_names() {
    // call_with_settings pairs value i with name i of this tuple, and reconcile and standard index
    // it the same way, so its order has to stay that of kSettings.
    static PyObject* names = nullptr;
    return cx::kept(names, [] {
        PyObject* t = PyTuple_New(kCount);
        if (!t) throw nb::python_error();
        // PyTuple_SET_ITEM takes over the reference it is given and checks nothing, which is valid
        // only while the tuple is new and no other code can see it.
        for (std::size_t i = 0; i < kCount; ++i) PyTuple_SET_ITEM(t, i, cx::intern_forever(kSettings[i].name));
        return t;
    });
}

// client_may_be_none is false for keywords and true for the settled values in standard, because a
// record may carry None as its client. That None passes here and is left to check_client_key,
// which runs next. For the other kinds None means that the setting was not given, and Any leaves
// the value to whatever uses it.
inline void check_setting(nb::handle v, Kind kind, const char* name, bool client_may_be_none) {
    switch (kind) {
        case Kind::Any: return;
        case Kind::Str: return cx::check_exact_or_none(v, &PyUnicode_Type, name);
        case Kind::Bool: return cx::check_exact_or_none(v, &PyBool_Type, name);
        case Kind::Dict: return cx::check_exact_or_none(v, &PyDict_Type, name);
        case Kind::Client:
            if (client_may_be_none) return cx::check_exact_or_none(v, &PyUnicode_Type, name);
            return cx::check_str(v, name);
    }
}

// ----- NetworkConfig -----------------------------------------------------------------------

inline nb::object make_network_config() {
    nb::handle typing = cx::mod<"typing">();
    nb::object optional = cx::attr(typing, id<"Optional">());
    nb::object dict_t = cx::attr(typing, id<"Dict">());
    nb::object list_t = cx::attr(typing, id<"List">());
    nb::object any_t = cx::attr(typing, id<"Any">());
    nb::object str_t = cx::type_object(&PyUnicode_Type);
    nb::object bool_t = cx::type_object(&PyBool_Type);
    nb::object path_t = nb::borrow(cx::mod_attr<"pathlib", "Path">());
    nb::object opt_bool = optional[bool_t], opt_str = optional[str_t];
    // Subscripts the typing objects as Python would: dict_of(bool_t) gives Optional[Dict[str,
    // bool]], and dict_of(list_t) gives Optional[Dict[str, List]].
    auto dict_of = [&](nb::handle v) { return optional[dict_t[nb::make_tuple(str_t, v)]]; };
    nb::object models = nb::borrow(cx::mod<"corvexa.models">());
    nb::object callable = cx::attr(typing, id<"Callable">());
    nb::object user_context = cx::attr(models, id<"UserContext">());
    nb::object yes = nb::bool_(true), no = nb::bool_(false), none = nb::none();
    // typing.Callable takes its argument types as a list, so the single List argument is wrapped
    // in one; the result reads Callable[[List], Optional[UserContext]] inside Optional.
    nb::list loader_args;
    loader_args.append(list_t);
    nb::object kinfetch_t = optional[callable[nb::make_tuple(loader_args, optional[user_context])]];
    // These are the factory's effective defaults: its own keywords default to None, apart from
    // client, and reconcile then reads the field here. Leaving out include_onboarding therefore
    // means False and leaving out include_flow means True. The templates_root row gives the Path
    // class, since Path() with no argument is the current directory. The two style rows are
    // annotated by text instead of a type object.
    const cx::Field fields[] = {
        {"templates_root", path_t, path_t, true},
        {"client", str_t, nb::str("standard")},
        {"include_flow", bool_t, yes},
        {"include_interview", bool_t, yes},
        {"include_answer", bool_t, yes},
        {"include_knowledge", bool_t, yes},
        {"include_confirmation", bool_t, yes},
        {"include_usage", bool_t, yes},
        {"include_onboarding", bool_t, no},
        {"include_escalation", bool_t, yes},
        {"include_feedback", bool_t, yes},
        {"include_scheduling", bool_t, no},
        {"include_farewell", bool_t, yes},
        {"escalation_channels", str_t, nb::str("")},
        {"feedback_protocol_prefix", str_t, nb::str("TKT")},
        {"feedback_brand_color", str_t, nb::str("#4A90D9")},
        {"feedback_brand_name", str_t, nb::str("Atendimento")},
        {"feedback_storage_path", optional[path_t], none},
        {"custom_tools", dict_of(list_t), none},
        {"global_style", nb::str("Optional[AgentStyle]"), none},
        {"agent_styles", nb::str("Optional[Dict[str, AgentStyle]]"), none},
        {"load_style_from_template", bool_t, yes},
        {"triage_custom_instructions", opt_str, none},
        {"triage_custom_prompt_prefix", opt_str, none},
        {"triage_custom_prompt_suffix", opt_str, none},
        {"global_single_reply", bool_t, no},
        {"single_reply_agents", dict_of(bool_t), none},
        {"user_context", optional[user_context], none},
        {"agent_filters", dict_of(cx::attr(models, id<"AccessFilter">())), none},
        {"conditional_prompts", dict_of(list_t[cx::attr(models, id<"FilteredPromptSection">())]), none},
        {"filtered_tools", dict_of(list_t[cx::attr(models, id<"FilteredTool">())]), none},
        {"require_user_context_when_filtered", opt_bool, none},
        {"require_guardrails_config", opt_bool, none},
        {"kinfetch", kinfetch_t, none},
        {"auto_load_user", bool_t, no},
        {"agent_models", dict_of(str_t), none},
        {"agent_providers", dict_of(any_t), none},
    };
    return cx::make_dataclass(cx::here::name, "NetworkConfig", std::span<const cx::Field>(fields), false, nb::dict(),
                              "The settings of create_standard_network in one record.\n\n"
                              "Pass it as the factory's ``config``; a keyword given to the factory (not None)\n"
                              "wins over the record's field. Defaults: templates root the current directory,\n"
                              "client \"standard\", every agent but onboarding and scheduling included.");
}

// ----- reconciliation ----------------------------------------------------------------------

// The effective settings: a keyword that is not None wins over the record's field; the client
// key wins unless it is "standard" (the factory's default), so an explicit "standard" cannot
// override a record naming another client.
inline nb::object reconcile(nb::handle config, const Values& kw) {
    // Builds a new dict holding all the settings, by name, and changes neither the record nor the
    // keywords.
    nb::dict out;
    PyObject* names = setting_names();
    for (std::size_t i = 0; i < kCount; ++i) {
        nb::handle name = PyTuple_GET_ITEM(names, i);
        nb::handle v = kw[i];
        // Only None yields to the record. False, an empty string and an empty dict are values that
        // were given: include_flow=False beats a record with True, and custom_tools={} beats a
        // record that lists tools.
        bool from_record = v.is_none();
        // Replaces the None test for the client. Keyword "acme" over a record with "standard"
        // gives "acme"; keyword "standard" over a record with "acme" gives "acme".
        // PyUnicode_CompareWithASCIIString expects a real str, which holds because both callers
        // have refused None and other types for this keyword first.
        if (i == S::client) from_record = PyUnicode_CompareWithASCIIString(v.ptr(), "standard") == 0;
        // The record is read by attribute name, and only for the settings it decides. The object
        // returned by cx::attr is a temporary that lives until the end of this condition, long
        // enough for PyDict_SetItem to take its own reference.
        if (PyDict_SetItem(out.ptr(), name.ptr(), from_record ? cx::attr(config, name).ptr() : v.ptr()) < 0)
            throw nb::python_error();
    }
    return out;
}

// NET_PARAM ends each parameter with a comma, for a list that goes on after the settings, as in
// standard_entry. NET_PARAM_LEAD puts the comma first, for a list that the settings finish, as in
// reconcile_entry.
#define NET_PARAM(n, k) nb::handle n,
#define NET_PARAM_LEAD(n, k) , nb::handle n
// nb::borrow takes a new reference to each argument, so a Values array owns its 37 objects while
// the build runs Python code.
#define NET_VALUE(n, k) nb::borrow(n),
#define NET_KWONLY(n, k) nb::arg(#n).none(),
// The kind is pasted onto the macro name to choose the default: X(client, Client) ends as
// nb::arg("client").none() = nb::str("standard"), while X(include_flow, Bool) goes through
// NET_DEFAULT_Bool to NET_DEFAULT_Any and defaults to None, which reconcile reads as not given.
#define NET_DEFAULT(n, k) NET_DEFAULT_##k(n)
#define NET_DEFAULT_Client(n) nb::arg(#n).none() = nb::str("standard"),
#define NET_DEFAULT_Any(n) nb::arg(#n).none() = nb::none(),
#define NET_DEFAULT_Str NET_DEFAULT_Any
#define NET_DEFAULT_Bool NET_DEFAULT_Any
#define NET_DEFAULT_Dict NET_DEFAULT_Any


// Python code can call this directly as well as through standard, so it repeats the type checks
// instead of relying on the ones made there. Those checks also give reconcile the str client that
// its comparison needs.
inline nb::object reconcile_entry(nb::handle config NET_SETTINGS(NET_PARAM_LEAD)) {
    Values kw{NET_SETTINGS(NET_VALUE)};
    for (std::size_t i = 0; i < kCount; ++i) check_setting(kw[i], kSettings[i].kind, kSettings[i].name, false);
    return reconcile(config, kw);
}

// ----- the standard factory ----------------------------------------------------------------

// Calls `fn(**{name: values[name] for the settings})` through vectorcall.
inline nb::object call_with_settings(nb::handle fn, std::initializer_list<nb::handle> positional, const Values& values) {
    // Slot 0 is spare, one slot is for a positional argument and the other 37 are for the
    // settings, so `positional` may hold at most one item; nothing checks this. With the record
    // passed, it sits in slot 1, npos is 1, and the settings fill slots 2 to 38, the last of the
    // array.
    std::array<PyObject*, kCount + 2> args{};
    std::size_t n = 1;
    for (nb::handle p : positional) args[n++] = p.ptr();
    const std::size_t npos = n - 1;
    for (std::size_t i = 0; i < kCount; ++i) args[n++] = values[i].ptr();
    // Vectorcall takes the positional arguments first and the keyword values right after them, in
    // the order of the names tuple; the count covers the positional ones alone. The offset flag
    // lets the callee overwrite the slot before the first argument for a while, which is why slot
    // 0 exists and the pointer starts at 1. The array only borrows, so `values` has to stay alive
    // during the call.
    PyObject* r = PyObject_Vectorcall(fn.ptr(), args.data() + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, setting_names());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The environment's answer for a gate switch that no setting gives.
inline bool switch_on(nb::handle setting, const char* env) {
    // An explicit False turns a gate off even when the environment switches it on. The environment
    // is asked only for None, meaning that neither the keyword nor the record decided.
    if (!setting.is_none()) return cx::truthy(setting);
    return cx::env_flag(env);
}

inline bool non_empty(nb::handle v) {
    if (v.is_none() || !cx::truthy(v)) return false;
    return PyObject_Length(v.ptr()) > 0;
}

// Answers false for None as well as for an empty dict, so callers need no separate test for a
// setting that was not given. It accepts exact dicts, the same rule that check_setting applies to
// the Dict kind.
inline bool non_empty_mapping(nb::handle v) { return PyDict_CheckExact(v.ptr()) && PyDict_GET_SIZE(v.ptr()) > 0; }

// A mapping's entry, or an empty dict when the value is missing or empty; a non-empty value
// that is no mapping fails as `.get` on it would.
inline nb::object entry_or_empty(nb::handle mapping, nb::handle key) {
    nb::object v = cx::call_method(mapping, id<"get">(), key);
    if (v.is_none() || !cx::truthy(v)) return nb::dict();
    return v;
}

// Missing, None and empty text all come back as an empty string, and so does text made of
// whitespace alone, because of the strip. The caller can thus test the result for truth without
// looking at the cases.
inline nb::object about_text(nb::handle scope) {
    nb::object about = cx::call_method(scope, id<"get">(), nb::str("about"));
    if (about.is_none() || !cx::truthy(about)) return nb::str("");
    return cx::call_method(about, id<"strip">());
}

// Guardrail gate: with the switch on, a guardrail configuration without a triage scope is
// reported (never an error: the build goes on).
inline void guardrail_gate(nb::handle root, nb::handle client) {
    // The entry under the exact key "triage_agent" is tried first. Only if it gives no text are
    // the other scopes searched, so a filled direct entry settles the question whatever else the
    // configuration holds.
    nb::object config = cx::call(net::name<"load_guardrail_config">(), root, client);
    nb::object scopes = entry_or_empty(config, nb::str("agent_scopes"));
    nb::object direct = entry_or_empty(scopes, nb::str("triage_agent"));
    nb::object text = about_text(direct);
    if (cx::truthy(text)) return;
    // Looks for a scope whose key contains "triage" in any letter case, such as "Main_Triage".
    // Values that are not mappings are skipped because about_text calls get on the scope. The
    // first match ends the search even if its text is empty, so a second matching scope is not
    // considered.
    for (auto& [key, value] : cx::mapping_items(scopes)) {
        if (!cx::is_mapping(value)) continue;
        nb::object lowered = cx::call_method(key, id<"lower">());
        // PySequence_Contains answers 1, 0 or -1, and -1 means that a Python error is pending, so
        // it must be thrown before the result is used as a yes or no.
        const int has = PySequence_Contains(lowered.ptr(), nb::str("triage").ptr());
        if (has < 0) throw nb::python_error();
        if (!has) continue;
        text = about_text(value);
        break;
    }
    if (cx::truthy(text)) return;
    cx::log(net::logger(), cx::ERROR,
            "CORVEXA_REQUIRE_GUARDRAILS ativo: guardrails_config.yaml nao encontrado ou sem escopo para Triage "
            "(agent_scopes.triage_agent.about). Configure guardrails para producao.");
}

// Any one of the three parts with content is enough. None is what standard passes when the client
// has no access file, and it counts as no filters.
inline bool access_config_active(nb::handle access) {
    if (access.is_none() || !cx::truthy(access)) return false;
    for (nb::handle name : {id<"agent_filters">(), id<"conditional_prompts">(), id<"tool_access">()})
        if (non_empty(cx::attr(access, name))) return true;
    return false;
}

// Sorts a new list, so the caller's container keeps its order. Any iterable works, and a dict
// gives its keys. The elements have to be comparable with one another; otherwise the error of the
// sort is raised.
inline nb::object sorted_list(nb::handle iterable) {
    nb::object out = cx::checked(PySequence_List(iterable.ptr()));
    if (PyList_Sort(out.ptr()) < 0) throw nb::python_error();
    return out;
}

// Reads the set from the module at each use, so standard works with whatever the attribute holds
// at that time. register_all puts the initial frozenset there.
inline nb::object custom_tool_keys() { return net::name<"_CUSTOM_TOOLS_AGENT_KEYS">(); }

// Works for any container that supports `in`, and is also used on metadata's builtin_tools. A
// failing test, for example an unhashable key against a set, is raised and not taken for a plain
// no.
inline bool in_set(nb::handle set, nb::handle key) {
    const int r = PySequence_Contains(set.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The twelve agent keys in the order the build takes them out of its map.
inline constexpr const char* kAgentKeys[] = {"triage",    "flow",         "interview", "answer",
                                             "knowledge", "confirmation", "usage",     "scheduling",
                                             "escalation", "feedback",    "farewell",  "onboarding"};

// The initial values are what the build uses when the client has no triage file: no keywords, no
// custom texts and no routing rules.
struct Triage {
    nb::object keywords = nb::str("");
    nb::object prompt = nb::none(), prefix = nb::none(), suffix = nb::none();
    bool has_routing_rules = false;
};

inline Triage load_triage(nb::handle client) {
    Triage t;
    try {
        nb::object cfg = cx::call(net::name<"load_triage_config">(), client);
        // The values are collected in a second object and moved over only when all of them have
        // been read. A missing-file error halfway therefore leaves the defaults whole instead of a
        // mix of defaults and template values.
        Triage read;
        read.keywords = cx::call_method(cfg, id<"get_keywords_text">());
        read.prompt = cx::attr(cfg, id<"custom_prompt">());
        read.prefix = cx::attr(cfg, id<"custom_prompt_prefix">());
        read.suffix = cx::attr(cfg, id<"custom_prompt_suffix">());
        // Only the presence of routing rules is kept. Rules that are present but empty still
        // count, since the test is for None; standard uses the flag just to decide on a warning.
        read.has_routing_rules = !cx::attr(cfg, id<"routing_rules">()).is_none();
        t = std::move(read);
    } catch (nb::python_error& e) {
        // A missing file means defaults. Any other error, such as one from a file that cannot be
        // parsed, ends the build, so a broken template is not mistaken for an absent one.
        if (!net::missing_file(e)) throw;
    }
    return t;
}

// `loaded` lets the builder tell a template that leaves its values empty from a client with no
// escalation template; the other fields could look the same in both cases.
struct Escalation {
    bool loaded = false;
    nb::object business_hours = nb::none(), priority = nb::dict(), triggers = nb::dict(), channels = nb::none();
    nb::object instructions = nb::str("");
};

inline Escalation load_escalation(nb::handle client) {
    Escalation e;
    try {
        nb::object cfg = cx::call(net::name<"load_escalation_config">(), client);
        Escalation read;
        read.business_hours = cx::attr(cfg, id<"business_hours">());
        read.priority = cx::attr(cfg, id<"priority">());
        read.triggers = cx::attr(cfg, id<"triggers">());
        read.channels = cx::attr(cfg, id<"channels">());
        read.instructions = cx::attr(cfg, id<"instructions">());
        // Set after the last attribute has been read, so loaded is true only for a complete set of
        // values; as in load_triage, a missing file leaves the defaults untouched.
        read.loaded = true;
        e = std::move(read);
    } catch (nb::python_error& err) {
        if (!net::missing_file(err)) throw;
    }
    return e;
}

// Per-agent settings under a key that names no agent are never read: one warning per setting.
inline void warn_unknown_agent_keys(const Values& s) {
    // custom_tools is left out here because it has a narrower set of keys and its own warnings in
    // standard: "farewell" is a valid key for agent_styles but not for custom_tools. A new setting
    // keyed by agent belongs in this list.
    static constexpr std::size_t kPerAgent[] = {S::agent_styles,   S::single_reply_agents, S::agent_filters,
                                                S::conditional_prompts, S::filtered_tools, S::agent_models,
                                                S::agent_providers};
    nb::list valid;
    for (const char* key : kAgentKeys) valid.append(nb::str(key));
    for (std::size_t i : kPerAgent) {
        if (!non_empty_mapping(s[i])) continue;
        nb::list unknown;
        for (nb::handle key : cx::dict_keys(s[i])) {
            const int known = PySequence_Contains(valid.ptr(), key.ptr());
            if (known < 0) throw nb::python_error();
            if (!known) unknown.append(key);
        }
        // Logged once for each setting with all its unknown keys together. The entries are not
        // removed from the setting; this function only reports.
        if (nb::len(unknown) > 0)
            cx::log(net::logger(), cx::WARNING,
                    "create_standard_network: %s has unknown agent key(s) %r \u2014 those entries are ignored. "
                    "Valid keys: %s.",
                    nb::str(kSettings[i].name), unknown, sorted_list(valid));
    }
}

// Explicit triage text over the template's: an explicit value (also "") wins; an empty
// template value changes nothing.
inline void prefer_explicit(nb::object& setting, nb::handle yaml, const char* name) {
    // Runs on settled values, so a text from the record counts as explicit just like a keyword.
    // With the setting at None and "Be brief" in the template, the setting becomes "Be brief";
    // with the setting at "", it stays empty.
    if (!setting.is_none() || yaml.is_none() || !cx::truthy(yaml)) return;
    // Template values have not been through check_setting, so the type is checked here, before the
    // value enters the settings. A template value that an explicit setting overrides is not
    // checked, because it is not used.
    if (!PyUnicode_CheckExact(yaml.ptr()))
        cx::raise(PyExc_TypeError, "%s must be str or None, not %s", name, cx::py_type_name(yaml).c_str());
    setting = nb::borrow(yaml);
}

// Order matters throughout: settings are settled and checked, the template manager is configured,
// the client's templates are read, and only then are agents built. The agents come back in a map
// and are changed in place afterwards (handoffs, MCP servers, tools), with the `agent` slots
// referring to the same objects as the map. The refusals for a bad key, a missing user context and
// a parallel client all come before the first agent is built.
inline nb::object standard(const Values& given, nb::handle memory_tag, nb::handle config) {
    // Checked before the merge so that a wrong type is reported for the keyword the caller passed,
    // even when a replaced reconcile function would not look at it.
    for (std::size_t i = 0; i < kCount; ++i) check_setting(given[i], kSettings[i].kind, kSettings[i].name, false);
    cx::check_exact_or_none(memory_tag, &PyUnicode_Type, "memory_context_block_tag");

    // Settings: keywords over the record.
    nb::object record = config.is_none() ? cx::call(net::name<"NetworkConfig">()) : nb::borrow(config);
    nb::object resolved = call_with_settings(net::name<"_reconcile_config_into_kwargs">(), {record}, given);
    Values s;
    PyObject* names = setting_names();
    for (std::size_t i = 0; i < kCount; ++i) {
        // The result needs an entry for each setting; a missing one raises here and does not count
        // as None.
        s[i] = cx::checked(PyObject_GetItem(resolved.ptr(), PyTuple_GET_ITEM(names, i)));
        // The second check covers values that came from the record, which no code before this has
        // looked at. It also covers a reconcile function replaced on the module.
        check_setting(s[i], kSettings[i].kind, kSettings[i].name, true);
    }
    nb::object root = s[S::templates_root], client = s[S::client];
    // The client key names a folder under the root: nothing is read for a key that is missing
    // or could reach outside it.
    net::check_client_key(client, "client");
    // A keyword of None falls back to the record, so this is reached when the record itself holds
    // None as its root.
    if (root.is_none()) cx::raise(PyExc_TypeError, "templates_root is required: pass it directly or via NetworkConfig.");

    warn_unknown_agent_keys(s);

    // load_access_config, load_triage_config and the other loaders below that receive just the
    // client have no root argument, so the manager has to be pointed at this root before the first
    // of them runs.
    cx::call_kw(net::name<"configure_template_manager">(), {root}, {{id<"default_client">(), client}});

    // None stands for a client without an access file. Other errors are passed on, so an access
    // file that fails to load stops the build and does not silently turn into a network without
    // those filters.
    nb::object access = nb::none();
    try {
        access = cx::call(net::name<"load_access_config">(), client);
    } catch (nb::python_error& e) {
        if (!net::missing_file(e)) throw;
    }

    const bool filters_active = non_empty_mapping(s[S::agent_filters]) || non_empty_mapping(s[S::filtered_tools]) ||
                                access_config_active(access);
    // All three conditions are needed to refuse. With agent_filters given, no user_context and the
    // switch on, the call raises; with the switch off, the same settings build. Filters from the
    // access file count like those passed as settings, which is why the file is read first.
    if (switch_on(s[S::require_user_context_when_filtered], "CORVEXA_REQUIRE_USER_CONTEXT") && filters_active &&
        s[S::user_context].is_none())
        cx::raise(PyExc_ValueError,
                  "Filtros de acesso estao configurados (agent_filters, access_config.yaml ou filtered_tools), mas "
                  "user_context nao foi fornecido. Em producao, passe user_context por request ou use kinfetch que "
                  "retorna contexto. Defina CORVEXA_REQUIRE_USER_CONTEXT=1 ou require_user_context_when_filtered=True "
                  "para exigir contexto quando ha filtros.");
    if (switch_on(s[S::require_guardrails_config], "CORVEXA_REQUIRE_GUARDRAILS")) guardrail_gate(root, client);

    // Agents whose model is a name talk through the SDK's default client: a process configured
    // for another back-end hands the SDK its loop-following client now, so the network's turns
    // reach that back-end from whatever loop runs them. Nothing is built and no loop is needed;
    // a setting that is missing fails the first turn that needs the client.
    cx::call(net::late<"corvexa.utils.wirelane", "_serve_agents_through_process_client">());

    // The context is read again after the build, for _mcp_runtime and _failover, so it has to stay
    // alive beyond _build_agents and be the same object that built the agents.
    nb::object ctx = cx::call_kw(net::name<"_AgentBuilderContext">(), {},
                                 {{id<"client">(), client},
                                  {id<"templates_root">(), root},
                                  {id<"user_context">(), s[S::user_context]},
                                  {id<"agent_filters">(), s[S::agent_filters]},
                                  {id<"conditional_prompts">(), s[S::conditional_prompts]},
                                  {id<"filtered_tools">(), s[S::filtered_tools]},
                                  {id<"yaml_access_config">(), access},
                                  {id<"global_style">(), s[S::global_style]},
                                  {id<"agent_styles">(), s[S::agent_styles]},
                                  {id<"load_style_from_template">(), s[S::load_style_from_template]},
                                  {id<"agent_models">(), s[S::agent_models]},
                                  {id<"agent_providers">(), s[S::agent_providers]},
                                  {id<"global_single_reply">(), s[S::global_single_reply]},
                                  {id<"single_reply_agents">(), s[S::single_reply_agents]}});
    nb::object configs = cx::call_kw(net::name<"_load_agent_configs">(), {client},
                                     {{id<"feedback_protocol_prefix">(), s[S::feedback_protocol_prefix]}});

    // Triage texts and routing rules.
    Triage triage = load_triage(client);
    // The flag is also false when the client has no triage file. This only warns: the build goes
    // on, and an include_flow that a record leaves at None counts as off.
    if (!cx::truthy(s[S::include_flow]) && !triage.has_routing_rules)
        cx::log(net::logger(), cx::WARNING,
                "triage_config.yaml has no routing_rules and Flow Agent is disabled (include_flow=False) \u2014 "
                "priority between remaining handoff targets is non-deterministic. Add routing_rules.priority_order, "
                "routing_rules.default_agent or routing_rules.deterministic_agents for predictable routing.");
    // Has to run before the build inputs are put together below, since they take these three
    // settings and not the template's values.
    prefer_explicit(s[S::triage_custom_instructions], triage.prompt, "triage_custom_instructions");
    prefer_explicit(s[S::triage_custom_prompt_prefix], triage.prefix, "triage_custom_prompt_prefix");
    prefer_explicit(s[S::triage_custom_prompt_suffix], triage.suffix, "triage_custom_prompt_suffix");

    // Called without a catch, unlike the triage and escalation loaders: any error it raises, a
    // missing file included, ends the build.
    nb::object scheduling = cx::call(net::name<"load_scheduling_config">(), client);
    nb::object sched_about = cx::attr(scheduling, id<"about">());
    nb::object sched_template = cx::attr(scheduling, id<"template">());
    nb::object sched_format = cx::attr(scheduling, id<"format">());
    nb::object allow_create = cx::attr(scheduling, id<"allow_create">());
    nb::object allow_reschedule = cx::attr(scheduling, id<"allow_reschedule">());
    nb::object allow_cancel = cx::attr(scheduling, id<"allow_cancel">());
    // Copies the locations into a new list, so the build inputs do not share a container with the
    // configuration object.
    nb::object locations = cx::checked(PySequence_List(cx::attr(scheduling, id<"locations">()).ptr()));

    Escalation escalation = load_escalation(client);

    nb::object multiagent = cx::call(net::name<"load_multiagent_config">(), client);
    nb::object network_type = cx::attr(multiagent, id<"network_type">());
    // Compared by equality, so a string enum whose value is "parallel" matches too. A negative
    // result means that the comparison itself raised.
    const int parallel = PyObject_RichCompareBool(network_type.ptr(), nb::str("parallel").ptr(), Py_EQ);
    if (parallel < 0) throw nb::python_error();
    if (parallel)
        cx::raise(PyExc_ValueError,
                  "multiagent_config.yaml declares network_type='parallel' for client=%R; create_standard_network "
                  "builds the sequential triage pipeline. Call create_parallel_network instead (or set "
                  "network_type='sequential' to use this factory).",
                  client.ptr());
    nb::object registry = cx::call_method(multiagent, id<"to_metadata_registry">());
    // An empty dict stands in for no registry, so the loops below and the AgentNetwork call need
    // no None case. With an empty registry no agent is marked internal and no call-agent tool is
    // added.
    if (registry.is_none()) registry = nb::dict();
    cx::check_dict(registry, "to_metadata_registry()");

    try {
        cx::call_kw(net::name<"set_guardrails_client">(), {client}, {{id<"templates_root">(), root}});
    } catch (nb::python_error& e) {
        // A client without a guardrail file is accepted here whatever the gate above reported;
        // other failures still stop the build.
        if (!net::missing_file(e)) throw;
    }

    // Custom tools under keys no tool-capable agent answers to are ignored, with one warning.
    nb::object valid_keys = custom_tool_keys();
    // `tools` serves only the two warnings about keys. The builder receives the setting itself, so
    // nothing is filtered out here. The empty dict lets both loops run when no tools were given.
    nb::object tools = non_empty_mapping(s[S::custom_tools]) ? s[S::custom_tools] : nb::object(nb::dict());
    nb::list unknown_keys;
    for (nb::handle key : tools)
        if (!in_set(valid_keys, key)) unknown_keys.append(key);
    if (nb::len(unknown_keys) > 0)
        cx::log(net::logger(), cx::WARNING,
                "create_standard_network: custom_tools has unsupported agent key(s) %r \u2014 those tools are ignored. "
                "Valid keys: %s. Note: 'farewell' is intentionally tool-less (issue #228) and cannot receive "
                "custom_tools.",
                sorted_list(unknown_keys), sorted_list(valid_keys));

    nb::object inputs = cx::call_kw(
        net::name<"_AgentBuildInputs">(), {},
        {{id<"templates_root">(), root},
         {id<"client">(), client},
         {id<"include_flow">(), s[S::include_flow]},
         {id<"include_interview">(), s[S::include_interview]},
         {id<"include_answer">(), s[S::include_answer]},
         {id<"include_knowledge">(), s[S::include_knowledge]},
         {id<"include_confirmation">(), s[S::include_confirmation]},
         {id<"include_usage">(), s[S::include_usage]},
         {id<"include_onboarding">(), s[S::include_onboarding]},
         {id<"include_escalation">(), s[S::include_escalation]},
         {id<"include_feedback">(), s[S::include_feedback]},
         {id<"include_scheduling">(), s[S::include_scheduling]},
         {id<"include_farewell">(), s[S::include_farewell]},
         {id<"agent_configs">(), configs},
         {id<"triage_keywords">(), triage.keywords},
         {id<"triage_custom_instructions">(), s[S::triage_custom_instructions]},
         {id<"triage_custom_prompt_prefix">(), s[S::triage_custom_prompt_prefix]},
         {id<"triage_custom_prompt_suffix">(), s[S::triage_custom_prompt_suffix]},
         {id<"escalation_config_loaded">(), nb::bool_(escalation.loaded)},
         {id<"escalation_triggers">(), escalation.triggers},
         {id<"escalation_channels_config">(), escalation.channels},
         {id<"escalation_channels">(), s[S::escalation_channels]},
         {id<"escalation_business_hours">(), escalation.business_hours},
         {id<"escalation_priority_keywords">(), escalation.priority},
         {id<"escalation_yaml_instructions">(), escalation.instructions},
         {id<"scheduling_about">(), sched_about},
         {id<"scheduling_template">(), sched_template},
         {id<"scheduling_format">(), sched_format},
         {id<"scheduling_allow_create">(), allow_create},
         {id<"scheduling_allow_reschedule">(), allow_reschedule},
         {id<"scheduling_allow_cancel">(), allow_cancel},
         {id<"scheduling_locations">(), locations},
         {id<"feedback_brand_color">(), s[S::feedback_brand_color]},
         {id<"feedback_brand_name">(), s[S::feedback_brand_name]},
         {id<"feedback_storage_path">(), s[S::feedback_storage_path]},
         {id<"custom_tools">(), s[S::custom_tools]}});

    // Every one of the twelve keys has to be in the returned map, because the lookup below raises
    // for a missing one. An agent that was not built is present with the value None, and the steps
    // that change agents test for that.
    nb::object agents_map = cx::call_method(ctx, id<"_build_agents">(), inputs);
    cx::check_dict(agents_map, "_build_agents()");
    nb::object agent[std::size(kAgentKeys)];
    for (std::size_t i = 0; i < std::size(kAgentKeys); ++i)
        agent[i] = cx::checked(PyObject_GetItem(agents_map.ptr(), nb::str(kAgentKeys[i]).ptr()));
    // The key must be one of kAgentKeys. The search stops at the last index, 11, without comparing
    // it, which is how "onboarding" is found; a key outside the list would get that slot as well.
    // It returns a reference into the array, not a copy.
    auto slot = [&](std::string_view key) -> nb::object& {
        std::size_t i = 0;
        while (i + 1 < std::size(kAgentKeys) && key != kAgentKeys[i]) ++i;
        return agent[i];
    };

    // Agents the registry marks as not exposed to the user stay out of triage's handoffs.
    nb::list internal;
    for (nb::handle item : cx::checked(PyDict_Items(registry.ptr()))) {
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0), meta = PyTuple_GET_ITEM(item.ptr(), 1);
        if (cx::truthy(cx::attr(meta, id<"exposed_to_user">()))) continue;
        // The registry can name agents that are not in the map or were not built. get answers None
        // for both, and they are left out of the list.
        nb::object a = cx::call_method(agents_map, id<"get">(), key);
        if (!a.is_none()) internal.append(a);
    }
    // Runs after all agents exist, because a handoff refers to the agent object it leads to.
    cx::call_kw(net::name<"_wire_handoffs">(), {agents_map},
                {{id<"triage">(), slot("triage")},
                 {id<"escalation">(), slot("escalation")},
                 {id<"feedback">(), slot("feedback")},
                 {id<"internal_agents">(), internal}});

    // Custom tools aimed at agents this network does not build are ignored, with one warning.
    static constexpr const char* kToolAgents[] = {"triage",       "flow",  "interview", "answer",
                                                  "knowledge",    "confirmation", "usage", "onboarding",
                                                  "scheduling",   "escalation",   "feedback"};
    nb::set built_tool_agents;
    for (const char* key : kToolAgents)
        if (!slot(key).is_none()) built_tool_agents.add(nb::str(key));
    nb::list disabled_keys;
    // The first test keeps keys already reported as unsupported out of this warning. Tools for
    // "farewell" appear only in the earlier one; tools for "scheduling" with
    // include_scheduling=False appear only here.
    for (nb::handle key : tools)
        if (in_set(valid_keys, key) && !in_set(built_tool_agents, key)) disabled_keys.append(key);
    if (nb::len(disabled_keys) > 0)
        cx::log(net::logger(), cx::WARNING,
                "create_standard_network: custom_tools target agent(s) %r that are not built in this network "
                "(disabled by an include_* flag or an access filter) \u2014 those tools are ignored. Pass "
                "include_<agent>=True (e.g. include_scheduling=True) to enable them.",
                sorted_list(disabled_keys));

    // MCP servers per agent; the farewell agent never gets any.
    nb::object servers_by_agent = net::late<"corvexa.mcp", "servers_by_agent">();
    // Read after the build. A missing attribute gives an object that is not valid, and calling
    // truthy on it is avoided by the test order below; missing and empty both become an empty
    // list.
    nb::object runtime = cx::attr_opt(ctx, id<"_mcp_runtime">());
    nb::object runtime_arg = runtime.is_valid() && cx::truthy(runtime) ? runtime : nb::object(nb::list());
    nb::object mcp_by_agent = cx::call(servers_by_agent, runtime_arg);
    static constexpr const char* kMcpAgents[] = {"triage",     "flow",       "interview",  "answer",
                                                 "knowledge",  "confirmation", "usage",    "onboarding",
                                                 "scheduling", "escalation", "feedback"};
    for (const char* key : kMcpAgents) {
        nb::object extra = cx::call_method(mcp_by_agent, id<"get">(), nb::str(key));
        nb::object& a = slot(key);
        // Each agent gets a list of its own. An agent without servers in the mapping keeps the
        // mcp_servers value it was built with.
        if (!a.is_none() && cx::truthy(extra))
            cx::set_attr(a, id<"mcp_servers">(), cx::checked(PySequence_List(extra.ptr())));
    }

    nb::object failover = cx::attr_or(ctx, id<"_failover">(), nb::none());
    runtime = cx::attr_opt(ctx, id<"_mcp_runtime">());
    // The network receives the whole runtime as one flat list, while the agents above received
    // only their own share of it.
    nb::object network_servers = runtime.is_valid() && cx::truthy(runtime)
                                     ? cx::checked(PySequence_List(runtime.ptr()))
                                     : nb::object(nb::list());
    nb::object network = cx::call_kw(net::name<"AgentNetwork">(), {},
                                     {{id<"triage">(), slot("triage")},
                                      {id<"flow">(), slot("flow")},
                                      {id<"interview">(), slot("interview")},
                                      {id<"answer">(), slot("answer")},
                                      {id<"knowledge">(), slot("knowledge")},
                                      {id<"confirmation">(), slot("confirmation")},
                                      {id<"usage">(), slot("usage")},
                                      {id<"onboarding">(), slot("onboarding")},
                                      {id<"scheduling">(), slot("scheduling")},
                                      {id<"escalation">(), slot("escalation")},
                                      {id<"feedback">(), slot("feedback")},
                                      {id<"farewell">(), slot("farewell")},
                                      {id<"templates_root">(), root},
                                      {id<"current_client">(), client},
                                      {id<"agent_metadata">(), registry},
                                      {id<"provider_failover">(), failover},
                                      {id<"mcp_runtime">(), network_servers}});

    // Agents whose metadata asks for it can call other agents of the network.
    if (PyDict_GET_SIZE(registry.ptr()) > 0) {
        // Imported only when the registry has entries, so a client without agent metadata does not
        // need this module to load.
        nb::object build_call_agent_tool = net::late<"corvexa.multiagent.tools", "build_call_agent_tool">();
        // A snapshot shared by both loops. The second one inserts agent names into the registry,
        // and inserting into a dict while iterating over it directly is an error in Python.
        nb::object items = cx::checked(PyDict_Items(registry.ptr()));
        for (nb::handle item : items) {
            nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0), meta = PyTuple_GET_ITEM(item.ptr(), 1);
            nb::object builtin = cx::attr(meta, id<"builtin_tools">());
            if (builtin.is_none() || !cx::truthy(builtin) || !in_set(builtin, nb::str("call_agent"))) continue;
            nb::object a = cx::call_method(agents_map, id<"get">(), key);
            if (a.is_none()) continue;
            // The tool takes the finished network, so this step cannot move above the AgentNetwork
            // call. The key passed along is that of the agent that receives the tool.
            nb::object tool = cx::call(build_call_agent_tool, network, key);
            nb::object present = cx::attr_opt(a, id<"tools">());
            // The agent gets a new list with its present tools first and the new one last.
            // Appending to the existing list would also change it for anything else that holds it.
            nb::list updated;
            if (present.is_valid() && !present.is_none() && cx::truthy(present))
                for (nb::handle t : present) updated.append(t);
            updated.append(tool);
            cx::set_attr(a, id<"tools">(), updated);
        }
        // The registry answers by agent name as well as by key: a sub-agent invocation knows the
        // agent, not the key it was built under.
        for (nb::handle item : items) {
            nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0), meta = PyTuple_GET_ITEM(item.ptr(), 1);
            nb::object a = cx::call_method(agents_map, id<"get">(), key);
            if (a.is_none()) continue;
            nb::object agent_name = cx::attr_opt(a, id<"name">());
            if (!agent_name.is_valid() || !PyUnicode_Check(agent_name.ptr())) continue;
            // An existing key wins. For key "answer" and an agent named "Answer Agent", both names
            // lead to the same metadata object; if the agent's name is already a key, perhaps of
            // another agent, that entry stays as it is.
            const int present = PyDict_Contains(registry.ptr(), agent_name.ptr());
            if (present < 0) throw nb::python_error();
            if (!present && PyDict_SetItem(registry.ptr(), agent_name.ptr(), meta.ptr()) < 0) throw nb::python_error();
        }
    }

    // Set even when it is None, so the attribute reflects the settled setting in either case.
    cx::set_attr(network, id<"kinfetch">(), s[S::kinfetch]);
    // An empty tag is treated like None: no attribute is set and no block is injected.
    // PyUnicode_GET_LENGTH does no type check and relies on the one made on entry.
    if (!memory_tag.is_none() && PyUnicode_GET_LENGTH(memory_tag.ptr()) > 0) {
        cx::set_attr(network, id<"memory_context_block_tag">(), memory_tag);
        cx::call(net::name<"_inject_memory_context_block">(), network, memory_tag);
    }
    return network;
}

// The binding needs a flat parameter list, so the macro spells out the settings in table order and
// the array puts them back at the indexes of S. The tag and the record are not settings and travel
// beside the array.
inline nb::object standard_entry(NET_SETTINGS(NET_PARAM) nb::handle memory_context_block_tag, nb::handle config) {
    Values given{NET_SETTINGS(NET_VALUE)};
    return standard(given, memory_context_block_tag, config);
}

// ----- the custom factory ------------------------------------------------------------------

inline nb::object custom(nb::handle templates_root, nb::handle client, nb::handle network_config,
                         nb::handle custom_tools, nb::kwargs forwarded) {
    // Only the type is checked here. Whether the key is acceptable as a folder name is decided in
    // create_standard_network, before it reads any template.
    cx::check_str(client, "client");
    cx::check_dict(network_config, "network_config");
    cx::check_exact_or_none(custom_tools, &PyDict_Type, "custom_tools");
    nb::handle include_onboarding = id<"include_onboarding">();
    // This value is derived from network_config, so a caller may not give it as well. Without the
    // check, the update below would let the forwarded keyword replace the derived one. The message
    // has the form Python uses for a repeated keyword.
    if (PyDict_Contains(forwarded.ptr(), include_onboarding.ptr()) == 1)
        cx::raise(PyExc_TypeError, "create_standard_network() got multiple values for keyword argument '%U'",
                  include_onboarding.ptr());
    // The presence of the key decides, not its value: {"onboarding": []} builds the agent and
    // gives it no handoffs. Naming it only as a target, as in {"flow": ["onboarding"]}, does not
    // build it.
    const int onboarding = PyDict_Contains(network_config.ptr(), nb::str("onboarding").ptr());
    if (onboarding < 0) throw nb::python_error();

    nb::dict kwargs;
    kwargs[id<"templates_root">()] = templates_root;
    kwargs[id<"client">()] = client;
    // Passed as a real bool and not None, so it also wins over include_onboarding in a record
    // forwarded as `config`.
    kwargs[include_onboarding] = nb::bool_(onboarding == 1);
    kwargs[id<"custom_tools">()] = custom_tools;
    // templates_root, client and custom_tools are named parameters of this function, so they are
    // not among the forwarded keywords, and include_onboarding was refused above. The update
    // therefore only adds keys.
    if (PyDict_Update(kwargs.ptr(), forwarded.ptr()) < 0) throw nb::python_error();
    nb::object empty = cx::checked(PyTuple_New(0));
    nb::object network = cx::checked(PyObject_Call(net::name<"create_standard_network">().ptr(), empty.ptr(), kwargs.ptr()));

    // Every agent of the network, scheduling included, can be named and targeted.
    static constexpr const char* kKeys[] = {"triage",       "flow",  "interview",  "answer",     "knowledge",
                                            "confirmation", "usage", "scheduling", "onboarding", "escalation",
                                            "feedback",     "farewell"};
    nb::dict agents;
    // An agent that was not built is kept in the dict with the value None. This separates a known
    // key without an agent from a misspelt one, which is missing altogether.
    for (const char* key : kKeys) {
        nb::str k(key);
        agents[k] = cx::attr(network, k);
    }
    nb::object known = cx::join(", ", sorted_list(agents));

    nb::object entries = cx::checked(PyDict_Items(network_config.ptr()));
    for (nb::handle item : entries) {
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0), targets = PyTuple_GET_ITEM(item.ptr(), 1);
        cx::check_exact_or_none(key, &PyUnicode_Type, "network_config key");
        cx::check_exact_or_none(targets, &PyList_Type, "network_config value");
        nb::object a = key.is_none() ? nb::none() : cx::call_method(agents, id<"get">(), key);
        // Passes over a key that is None, unknown or without a built agent. The None check on the
        // targets comes after this, so {"flow": None} raises when flow was built and is skipped
        // when it was not; a value of another wrong type has already raised in both cases.
        if (a.is_none()) continue;
        if (targets.is_none())
            cx::raise(PyExc_TypeError, "network_config value for agent %R must be list, not NoneType", key.ptr());
        nb::list handoffs;
        // Iterates over a copy, because logging runs Python code that could change the caller's
        // list meanwhile.
        nb::object snapshot = cx::checked(PySequence_List(targets.ptr()));
        for (nb::handle target : snapshot) {
            cx::check_exact_or_none(target, &PyUnicode_Type, "network_config target");
            // None as a target counts as unknown and gets the warning, without being looked up.
            const int is_known = target.is_none() ? 0 : PyDict_Contains(agents.ptr(), target.ptr());
            if (is_known < 0) throw nb::python_error();
            if (!is_known) {
                cx::log(net::logger(), cx::WARNING,
                        "create_custom_network: handoff target %r declared for agent %r is not a known agent (typo?) "
                        "\u2014 ignoring it. Known agents: %s",
                        target, key, known);
                continue;
            }
            nb::handle t = PyDict_GetItemWithError(agents.ptr(), target.ptr());
            if (!t) throw nb::python_error();
            // A known agent that was not built is left out with no warning. Order and repeats are
            // kept: a target listed twice is appended twice.
            if (!t.is_none()) handoffs.append(t);
        }
        // Replaces the standard handoffs of this agent as a whole, so an empty list leaves it with
        // none. Agents that network_config does not name keep what the standard factory wired.
        cx::set_attr(a, id<"handoffs">(), handoffs);
    }
    return network;
}

// ----- the parallel factory ----------------------------------------------------------------

inline nb::object parallel(nb::handle templates_root, nb::handle client, nb::handle custom_agents) {
    cx::check_str(client, "client");
    cx::check_exact_or_none(custom_agents, &PyDict_Type, "custom_agents");
    // Comes before the configuration call and the template read, so a key that is refused has no
    // effect on the template manager.
    net::check_client_key(client, "client");
    nb::object agent_cls = net::late<"agents", "Agent">();
    nb::object metadata_cls = net::late<"corvexa.multiagent.metadata", "AgentMetadata">();
    (void)metadata_cls;
    nb::object network_cls = net::late<"corvexa.multiagent.parallel", "ParallelNetwork">();
    // Bound from corvexa.templates and not through corvexa.network, so replacing
    // load_multiagent_config on the network module changes create_standard_network but not this
    // factory.
    nb::object load = net::late<"corvexa.templates", "load_multiagent_config">();

    // The loader on the next line gets only the client, so the manager has to know the root by
    // then.
    cx::call_kw(net::name<"configure_template_manager">(), {templates_root}, {{id<"default_client">(), client}});
    nb::object cfg = cx::call(load, client);
    nb::object network_type = cx::attr(cfg, id<"network_type">());
    const int is_parallel = PyObject_RichCompareBool(network_type.ptr(), nb::str("parallel").ptr(), Py_EQ);
    if (is_parallel < 0) throw nb::python_error();
    if (!is_parallel)
        cx::raise(PyExc_ValueError,
                  "create_parallel_network: multiagent_config.yaml for client=%R declares network_type=%R; expected "
                  "'parallel'. Use create_standard_network for sequential networks.",
                  client.ptr(), network_type.ptr());

    nb::object declared_agents = cx::attr(cfg, id<"agents">());
    nb::object fanout = cx::attr(cfg, id<"fanout">());
    nb::set fanout_set;
    // The set is for membership tests. fanout itself is walked again further down and copied for
    // the network, so it has to be a container that can be iterated repeatedly, and its order and
    // repeats reach the network.
    for (nb::handle name : fanout) fanout_set.add(name);
    nb::list forced;
    for (auto& [name, entry] : cx::mapping_items(declared_agents)) {
        if (!in_set(fanout_set, name) || !cx::truthy(cx::attr(entry, id<"exposed_to_user">()))) continue;
        // Changes the declared entry itself, before to_metadata_registry is called on the same
        // configuration. Entries outside fanout, such as a coordinator that is not also listed
        // there, keep their flag.
        cx::set_attr(entry, id<"exposed_to_user">(), nb::bool_(false));
        forced.append(name);
    }
    if (nb::len(forced) > 0)
        cx::log(net::logger(), cx::WARNING,
                "create_parallel_network: forced exposed_to_user=False on fanout agents %r (fanout agents are internal "
                "by definition).",
                sorted_list(forced));

    nb::set declared;
    for (nb::handle name : declared_agents) declared.add(name);
    nb::object coordinator = cx::attr(cfg, id<"coordinator">());
    nb::list missing;
    // Empty names are skipped here, and an empty coordinator below means that there is none.
    // Undeclared names are gathered from both places first, so one error lists them all.
    for (nb::handle name : fanout)
        if (cx::truthy(name) && !in_set(declared, name)) missing.append(name);
    if (cx::truthy(coordinator) && !in_set(declared, coordinator)) missing.append(coordinator);
    if (nb::len(missing) > 0)
        cx::raise(PyExc_ValueError,
                  "create_parallel_network: multiagent_config.yaml references agents %R in fanout/coordinator but they "
                  "are missing from the 'agents' block. Declared agents: %R.",
                  missing.ptr(), sorted_list(declared).ptr());

    nb::object registry = cx::call_method(cfg, id<"to_metadata_registry">());
    // Unlike in the standard factory, None passes this check and is handed to the network as it
    // is.
    cx::check_exact_or_none(registry, &PyDict_Type, "to_metadata_registry()");

    nb::dict custom;
    // Works on a copy, so the checks and lookups below see one fixed set of agents and the
    // caller's dict is left unchanged.
    if (!custom_agents.is_none() && PyDict_Update(custom.ptr(), custom_agents.ptr()) < 0) throw nb::python_error();
    if (nb::len(custom) > 0) {
        nb::list undeclared;
        for (auto [name, value] : custom)
            if (!in_set(declared, name)) undeclared.append(name);
        if (nb::len(undeclared) > 0)
            cx::raise(PyExc_ValueError,
                      "create_parallel_network: custom_agents references %R which are not declared in the YAML's "
                      "'agents' block. Declared agents: %R.",
                      sorted_list(undeclared).ptr(), sorted_list(declared).ptr());
    }

    nb::object settings = cx::call(net::name<"get_config">());
    nb::dict agents;
    for (nb::handle name : declared_agents) {
        nb::handle own = PyDict_GetItemWithError(custom.ptr(), name.ptr());
        // PyDict_GetItemWithError returns null both for a missing key and for a failed lookup;
        // only the pending error tells them apart. A pointer that is found is borrowed and stays
        // valid because `custom` holds the agent.
        if (!own && PyErr_Occurred()) throw nb::python_error();
        if (own) {
            agents[name] = own;
            continue;
        }
        // The default model is read only when an agent has to be made, so a caller who supplies
        // every declared agent does not depend on it.
        agents[name] = cx::call_kw(agent_cls, {},
                                   {{id<"name">(), name},
                                    {id<"instructions">(), nb::str("")},
                                    {id<"model">(), cx::attr(settings, id<"default_model">())}});
    }
    // agents keeps the declaration order of the configuration. The coordinator is given as an
    // empty string when none is set, and fanout goes in as a new list, separate from the
    // configuration's own.
    return cx::call_kw(network_cls, {},
                       {{id<"agents">(), agents},
                        {id<"fanout">(), cx::checked(PySequence_List(fanout.ptr()))},
                        {id<"coordinator">(), cx::truthy(coordinator) ? coordinator : nb::object(nb::str(""))},
                        {id<"agent_metadata">(), registry},
                        {id<"timeout_s">(), cx::attr(cfg, id<"parallel_timeout_s">())},
                        {id<"max_concurrency">(), cx::attr(cfg, id<"parallel_max_concurrency">())},
                        {id<"partial_ok">(), cx::attr(cfg, id<"parallel_partial_ok">())},
                        {id<"per_agent_roundcap">(), cx::attr(cfg, id<"parallel_per_agent_roundcap">())}});
}

// ----- registration ------------------------------------------------------------------------

inline constexpr const char kStandardDoc[] =
    "Build the standard, triage-rooted agent network of one client.\n"
    "\n"
    "Agents can be enabled or disabled one by one; the triage agent is always included, as the\n"
    "entry point of every turn. Every setting can be given as a keyword or in a NetworkConfig\n"
    "passed as ``config``; a keyword that is not None wins over the record. The client's YAML\n"
    "templates are read from ``<templates_root>/<client>/``.\n"
    "\n"
    "Args:\n"
    "    templates_root: folder holding one sub-folder of templates per client.\n"
    "    client: the client key (its folder name under ``templates_root``).\n"
    "    include_*: build that agent (triage is always built).\n"
    "    escalation_channels, feedback_*: texts and ticket settings of the escalation and\n"
    "        feedback agents.\n"
    "    custom_tools: extra tools per agent key.\n"
    "    global_style, agent_styles, load_style_from_template: communication style.\n"
    "    triage_custom_instructions, triage_custom_prompt_prefix, triage_custom_prompt_suffix:\n"
    "        the triage agent's instructions.\n"
    "    global_single_reply, single_reply_agents: single-reply mode.\n"
    "    user_context, agent_filters, conditional_prompts, filtered_tools: access filtering.\n"
    "    require_user_context_when_filtered, require_guardrails_config: production gates.\n"
    "    kinfetch: the network's user-context loader.\n"
    "    agent_models, agent_providers: per-agent models and back-ends.\n"
    "    memory_context_block_tag: tag of the previous-sessions memory message.\n"
    "    config: a NetworkConfig with any of the settings above.\n"
    "\n"
    "Returns:\n"
    "    The configured AgentNetwork.\n"
    "\n"
    "Examples:\n"
    "    Without the knowledge agent::\n"
    "\n"
    "        network = create_standard_network(templates_root=root, client=\"acme\",\n"
    "                                          include_knowledge=False)\n"
    "\n"
    "    With role-based access filters and a conditional prompt section::\n"
    "\n"
    "        network = create_standard_network(\n"
    "            templates_root=root, client=\"acme\",\n"
    "            user_context=UserContext(\"u-1\", role=\"medico\"),\n"
    "            agent_filters={\"scheduling\": AccessFilter(roles=[\"paciente\"])},\n"
    "            conditional_prompts={\"answer\": [FilteredPromptSection(\n"
    "                \"Cite valores de referencia.\", AccessFilter(roles=[\"medico\"]))]},\n"
    "        )\n"
    "\n"
    "    With a custom communication style::\n"
    "\n"
    "        network = create_standard_network(\n"
    "            templates_root=root, client=\"acme\",\n"
    "            global_style=AgentStyle(tone=\"empatico\", language_style=\"formal\"),\n"
    "        )\n";

inline void register_all(nb::module_& m) {
    // PySet_Add may fill a frozenset only while it is new and no other code has seen it, so the
    // keys go in before the module attribute is set. Eleven of the twelve agent keys are here;
    // farewell is the one left out, and its tools are reported as unsupported.
    nb::object keys = cx::checked(PyFrozenSet_New(nullptr));
    for (const char* key : {"triage", "flow", "interview", "answer", "knowledge", "confirmation", "usage",
                            "scheduling", "escalation", "feedback", "onboarding"})
        if (PySet_Add(keys.ptr(), nb::str(key).ptr()) < 0) throw nb::python_error();
    m.attr("_CUSTOM_TOOLS_AGENT_KEYS") = keys;
    // standard fetches this class from the module when no record is given, so the attribute must
    // exist before the factory is first called.
    m.attr("NetworkConfig") = make_network_config();

    // The settings are keyword-only here and have no defaults, so a caller has to pass all 37;
    // None is the way to say that one was not given.
    m.def("_reconcile_config_into_kwargs", &reconcile_entry, "config"_a.none(), nb::kw_only(),
          NET_SETTINGS(NET_KWONLY) nb::sig(
        "def _reconcile_config_into_kwargs(config: Any, *, templates_root: Any, client: Any, include_flow: An"
        "y, include_interview: Any, include_answer: Any, include_knowledge: Any, include_confirmation: Any, i"
        "nclude_usage: Any, include_onboarding: Any, include_escalation: Any, include_feedback: Any, include_"
        "scheduling: Any, include_farewell: Any, escalation_channels: Any, feedback_protocol_prefix: Any, fee"
        "dback_brand_color: Any, feedback_brand_name: Any, feedback_storage_path: Any, custom_tools: Any, glo"
        "bal_style: Any, agent_styles: Any, load_style_from_template: Any, triage_custom_instructions: Any, t"
        "riage_custom_prompt_prefix: Any, triage_custom_prompt_suffix: Any, global_single_reply: Any, single_"
        "reply_agents: Any, user_context: Any, agent_filters: Any, conditional_prompts: Any, filtered_tools: "
        "Any, require_user_context_when_filtered: Any, require_guardrails_config: Any, kinfetch: Any, auto_lo"
        "ad_user: Any, agent_models: Any, agent_providers: Any) -> Dict[str, Any]"),
          "The effective settings of a build: each keyword that is not None over the record's field.");
    // The settings may be passed by position here, in the order of NET_SETTINGS, so moving a row
    // changes what existing positional calls mean. The tag and the record come last and follow the
    // settings directly, since the macro leaves a trailing comma.
    m.def("create_standard_network", &standard_entry, NET_SETTINGS(NET_DEFAULT) "memory_context_block_tag"_a.none() = nb::none(),
          "config"_a.none() = nb::none(), nb::sig(
        "def create_standard_network(templates_root: Optional[Path] = None, client: str = 'standard', include"
        "_flow: Optional[bool] = None, include_interview: Optional[bool] = None, include_answer: Optional[boo"
        "l] = None, include_knowledge: Optional[bool] = None, include_confirmation: Optional[bool] = None, in"
        "clude_usage: Optional[bool] = None, include_onboarding: Optional[bool] = None, include_escalation: O"
        "ptional[bool] = None, include_feedback: Optional[bool] = None, include_scheduling: Optional[bool] = "
        "None, include_farewell: Optional[bool] = None, escalation_channels: Optional[str] = None, feedback_p"
        "rotocol_prefix: Optional[str] = None, feedback_brand_color: Optional[str] = None, feedback_brand_nam"
        "e: Optional[str] = None, feedback_storage_path: Optional[Path] = None, custom_tools: Optional[Dict[s"
        "tr, List[Any]]] = None, global_style: Optional[AgentStyle] = None, agent_styles: Optional[Dict[str, "
        "AgentStyle]] = None, load_style_from_template: Optional[bool] = None, triage_custom_instructions: Op"
        "tional[str] = None, triage_custom_prompt_prefix: Optional[str] = None, triage_custom_prompt_suffix: "
        "Optional[str] = None, global_single_reply: Optional[bool] = None, single_reply_agents: Optional[Dict"
        "[str, bool]] = None, user_context: Optional[UserContext] = None, agent_filters: Optional[Dict[str, A"
        "ccessFilter]] = None, conditional_prompts: Optional[Dict[str, List[FilteredPromptSection]]] = None, "
        "filtered_tools: Optional[Dict[str, List[FilteredTool]]] = None, require_user_context_when_filtered: "
        "Optional[bool] = None, require_guardrails_config: Optional[bool] = None, kinfetch: Optional[Callable"
        "[[List[Any]], Optional[UserContext]]] = None, auto_load_user: Optional[bool] = None, agent_models: O"
        "ptional[Dict[str, str]] = None, agent_providers: Optional[Dict[str, Any]] = None, memory_context_blo"
        "ck_tag: Optional[str] = None, config: Optional[NetworkConfig] = None) -> AgentNetwork"),
          kStandardDoc);
    // Keywords that match none of the four named parameters are collected and forwarded, so a
    // misspelt setting is refused by create_standard_network and not by this function.
    m.def("create_custom_network", &custom, "templates_root"_a.none(), "client"_a.none(), "network_config"_a.none(),
          "custom_tools"_a.none() = nb::none(), "kwargs"_a,
          nb::sig("def create_custom_network(templates_root: Path, client: str, network_config: Dict[str, List[str]], "
                  "custom_tools: Optional[Dict[str, List[Any]]] = None, **kwargs: Any) -> AgentNetwork"),
          "Build a client's standard network, then give each agent named in ``network_config`` exactly\n"
          "the handoff targets listed for it (agent key to a list of target keys).\n"
          "\n"
          "The onboarding agent is built when \"onboarding\" is a key of ``network_config``; further\n"
          "keywords go to create_standard_network unchanged.");
    m.def("create_parallel_network", &parallel, "templates_root"_a.none(), "client"_a.none() = nb::str("standard"),
          nb::kw_only(), "custom_agents"_a.none() = nb::none(),
          nb::sig("def create_parallel_network(templates_root: Path, client: str = 'standard', *, "
                  "custom_agents: Optional[Dict[str, Any]] = None) -> ParallelNetwork"),
          "Build the ensemble network of a client whose multiagent_config.yaml declares\n"
          "network_type: parallel. Declared agents the caller does not supply in ``custom_agents``\n"
          "get a bare agent with the default model.");
    // These are the names given to m.def above; a function renamed there has to be renamed in this
    // list as well.
    cx::publish_builtins(m, {"_reconcile_config_into_kwargs", "create_standard_network", "create_custom_network",
                             "create_parallel_network"});
}

#undef NET_PARAM
#undef NET_VALUE
#undef NET_KWONLY
#undef NET_PARAM_LEAD
#undef NET_DEFAULT

}  // namespace net_factories
