// corvexa.network: builder.
//
// AgentStyle and the per-network builder: the snapshot of a client's per-agent configurations
// (_AgentConfigs, _load_agent_configs), the build inputs the standard factory gathers
// (_AgentBuildInputs), and _AgentBuilderContext, which resolves access, styles, models, providers
// and MCP servers once per network and then builds the standard agents in a fixed order.
//
// Everything the module took from other components when it loaded (agent factories, template
// loaders, get_config, ...) is read from corvexa.network at each use, so a host or a test that
// replaces one there is heard.
#pragma once

#include "common.hpp"

#include "cx/builtin.hpp"

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace net_builder {
namespace nb = nanobind;
using namespace nb::literals;
using cx::id;

// ----- small helpers ---------------------------------------------------------------------------

inline nb::object get(nb::handle o, nb::handle name) { return cx::attr(o, name); }

// The `in` test of Python. A result of -1 means the test itself raised, for instance on an
// unhashable key, and that error is passed on instead of being read as "not there".
inline bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Plain subscription: it takes a dict key or a position in a pair, and a missing key raises.
// Callers that allow for a missing key ask contains first.
inline nb::object item(nb::handle container, nb::handle key) {
    return cx::checked(PyObject_GetItem(container.ptr(), key.ptr()));
}

inline nb::object text_of(nb::handle o) { return cx::checked(PyObject_Str(o.ptr())); }

// A fresh container at each call, so fall-back values are not shared between networks or agents.
inline nb::object new_dict() { return cx::checked(PyDict_New()); }
inline nb::object new_list() { return cx::checked(PyList_New(0)); }


// Path(a) / b / c ...: the module's own Path, joined as `/` joins.
inline nb::object join_path(nb::handle root, std::initializer_list<nb::handle> parts) {
    // For a root "templates" and the parts "acme" and "tickets.json" this gives
    // templates/acme/tickets.json. By pathlib's rule an absolute part discards everything before
    // it.
    nb::object p = cx::call(net::name<"Path">(), root);
    for (nb::handle part : parts) p = cx::checked(PyNumber_TrueDivide(p.ptr(), part.ptr()));
    return p;
}

// A value taken back from a component must be exactly of `type` or None.
inline void check_result(nb::handle v, PyTypeObject* type, const char* what) {
    // The comparison is by exact type, so a subclass of str, list or dict is refused. None passes,
    // and callers must be ready for it.
    if (v.is_none() || Py_TYPE(v.ptr()) == type) return;
    cx::raise(PyExc_TypeError, "%s must be %s or None, not %s", what, type->tp_name, cx::py_type_name(v).c_str());
}

// ----- methods called once per agent ----------------------------------------------------------
//
// The per-agent accessors and AgentStyle.build_style_prompt are plain method descriptors of their
// class (METH_FASTCALL): a call binds its arguments here, with the TypeError Python gives for a
// call that does not bind, and costs no more than a Python method call.

template <size_t N>
bool bind_args(const char* fn, const char* const (&names)[N], PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject* (&out)[N]) {
    // Here args holds the nargs positional values first and then one value per name in kwnames.
    // For tools_for("flow", base_tools=x), nargs is 1, out[0] becomes "flow" and out[1] is taken
    // from args[1]. With three positional arguments the message reads "takes 3 positional
    // arguments but 4 were given", since self adds one to both numbers.
    if (nargs > static_cast<Py_ssize_t>(N)) {
        // Counted as Python counts them, `self` included.
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", fn, N + 1,
                     N + 1 == 1 ? "" : "s", nargs + 1, nargs + 1 == 1 ? "was" : "were");
        return false;
    }
    // Null marks a parameter that has no value yet; the duplicate check and the final check for
    // missing arguments both depend on it.
    for (size_t i = 0; i < N; ++i) out[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
    // kwnames is null when the call has no keywords, so its size must not be read unguarded.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        size_t found = N;
        for (size_t i = 0; i < N; ++i)
            if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
                found = i;
                break;
            }
        // N is one past the last parameter index and stands for "no such name".
        if (found == N) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn, key);
            return false;
        }
        // Already filled by position or by an earlier keyword, as in style_for("flow",
        // agent_name="flow").
        if (out[found]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fn, names[found]);
            return false;
        }
        // Keyword values follow the positional ones in args. The pointer is borrowed and holds as
        // long as the caller's argument array does.
        out[found] = args[nargs + k];
    }
    // Runs last because a parameter may be filled by position or by keyword; the first empty one
    // in declaration order is reported.
    for (size_t i = 0; i < N; ++i)
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", fn, names[i]);
            return false;
        }
    return true;
}

// The border between C++ code and the interpreter's C calls. On success the caller gets a new
// reference; on failure it gets null with a Python error set, as the calling convention demands.
// The function is noexcept, so an exception of a kind not caught here would end the process.
template <class F>
PyObject* guarded(F&& f) noexcept {
    try {
        return f().release().ptr();
    } catch (nb::python_error& e) {
        // This handler must stand before the std::exception one, which would also match
        // python_error and turn the original Python exception into a RuntimeError.
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// Wraps a method whose sole parameter is self. The interpreter passes self separately, so nargs
// must be 0; a call with two arguments reports "takes 1 positional argument but 3 were given".
template <nb::object (*Fn)(nb::handle), cx::Lit Name>
PyObject* fast0(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    const char* name = Name.s;
    if (nargs || (kwnames && PyTuple_GET_SIZE(kwnames))) {
        if (nargs) {
            PyErr_Format(PyExc_TypeError, "%s() takes 1 positional argument but %zd were given", name, nargs + 1);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name,
                         PyTuple_GET_ITEM(kwnames, 0));
        }
        return nullptr;
    }
    return guarded([&] { return Fn(self); });
}

// Adapts a two-handle function to the fast calling convention: bind_args sorts positional and
// keyword values into `bound`, then guarded runs the function. The template's P1 is the keyword
// callers may use, so changing it changes the Python interface.
template <nb::object (*Fn)(nb::handle, nb::handle), cx::Lit Name, cx::Lit P1>
PyObject* fast1(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {P1.s};
    PyObject* bound[1];
    if (!bind_args(Name.s, names, args, nargs, kwnames, bound)) return nullptr;
    return guarded([&] { return Fn(self, bound[0]); });
}

// The same adapter for two parameters. P1 and P2 must follow the order of Fn's handles, because
// bound values are passed on by position.
template <nb::object (*Fn)(nb::handle, nb::handle, nb::handle), cx::Lit Name, cx::Lit P1, cx::Lit P2>
PyObject* fast2(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {P1.s, P2.s};
    PyObject* bound[2];
    if (!bind_args(Name.s, names, args, nargs, kwnames, bound)) return nullptr;
    return guarded([&] { return Fn(self, bound[0], bound[1]); });
}

// Puts a method descriptor for `def` (which must live as long as the process) on class `cls`.
inline void add_fast_method(nb::handle cls, PyMethodDef* def) {
    // The descriptor is tied to `cls`, so calling it on an object of another type raises
    // TypeError. It keeps a pointer to `def` instead of a copy.
    nb::object descr = cx::checked(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    nb::setattr(cls, def->ml_name, descr);
}

// Each instantiation owns one static PyMethodDef, which gives the descriptor the lifetime it
// needs. The static is filled on the first call, so a given Fast must keep to one name and one doc
// text; later arguments would be ignored.
template <auto Fast>
PyMethodDef* method_def(const char* name, const char* doc) {
    // The cast through void (*)() changes the function type without a compiler warning about
    // mismatched signatures. The flags on the next line tell the interpreter the real signature,
    // so they must agree with fast0, fast1 and fast2.
    static PyMethodDef def{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Fast)),
                           METH_FASTCALL | METH_KEYWORDS, doc};
    return &def;
}

// ----- AgentStyle ------------------------------------------------------------------------------

// The table's sentence for a known value (matched after str.lower()), else `fallback` + the value
// as stored. A value without `lower` fails with the interpreter's AttributeError.
inline nb::object language_sentence(nb::handle value) {
    nb::object lowered = cx::call_method(value, id<"lower">());
    // The comparison below needs a str. If a value's own lower() returns something else, the known
    // words are skipped and the value is written out with str().
    if (PyUnicode_Check(lowered.ptr())) {
        if (PyUnicode_CompareWithASCIIString(lowered.ptr(), "formal") == 0)
            return nb::borrow(id<"Use linguagem formal e respeitosa, evitando gírias e expressões coloquiais.">());
        if (PyUnicode_CompareWithASCIIString(lowered.ptr(), "informal") == 0)
            return nb::borrow(id<"Use linguagem informal e descontraída, aproximando-se do usuário.">());
        if (PyUnicode_CompareWithASCIIString(lowered.ptr(), "neutro") == 0)
            return nb::borrow(id<"Use linguagem neutra e objetiva, focando na clareza.">());
    }
    return cx::concat({id<"Estilo de linguagem: ">(), text_of(value)});
}

// Works like language_sentence with its own words: "Conciso" gives the sentence for concise
// answers, while "3 frases" gives "Tamanho das respostas: 3 frases". Only the comparison uses the
// lowered text; the fall-back keeps the original spelling.
inline nb::object length_sentence(nb::handle value) {
    nb::object lowered = cx::call_method(value, id<"lower">());
    if (PyUnicode_Check(lowered.ptr())) {
        if (PyUnicode_CompareWithASCIIString(lowered.ptr(), "conciso") == 0)
            return nb::borrow(id<"Seja conciso e direto nas respostas, evitando informações desnecessárias.">());
        if (PyUnicode_CompareWithASCIIString(lowered.ptr(), "moderado") == 0)
            return nb::borrow(
                id<"Forneça respostas com nível médio de detalhe, equilibrando clareza e completude.">());
        if (PyUnicode_CompareWithASCIIString(lowered.ptr(), "detalhado") == 0)
            return nb::borrow(id<"Forneça respostas detalhadas e completas, explicando cada ponto relevante.">());
    }
    return cx::concat({id<"Tamanho das respostas: ">(), text_of(value)});
}

inline nb::object build_style_prompt(nb::handle self) {
    // Filled from the front with `count` as the next position, so unset fields leave no gap and
    // set ones keep the order tone, language, length, rules. A style with only tone "cordial" and
    // language "formal" uses slots 0 and 1.
    nb::object parts[4];
    size_t count = 0;
    nb::object tone = get(self, id<"tone">());
    if (cx::truthy(tone)) parts[count++] = cx::concat({id<"**Tom de conversa:** ">(), text_of(tone), id<".">()});
    nb::object language = get(self, id<"language_style">());
    if (cx::truthy(language)) parts[count++] = cx::concat({id<"**Linguagem:** ">(), language_sentence(language)});
    nb::object length = get(self, id<"response_length">());
    if (cx::truthy(length)) parts[count++] = cx::concat({id<"**Respostas:** ">(), length_sentence(length)});
    nb::object rules = get(self, id<"custom_rules">());
    if (cx::truthy(rules)) parts[count++] = cx::concat({id<"**Regras adicionais:**\n">(), text_of(rules)});
    // No heading is written for an empty style, so the result is falsy and adds nothing when
    // joined to other instructions.
    if (count == 0) return nb::borrow(id<"">());
    nb::object list = cx::checked(PyList_New(static_cast<Py_ssize_t>(count)));
    // PyList_SET_ITEM takes over the reference, which is why each part is released to it. The list
    // was made with exactly `count` empty slots, and all must be filled before the join reads it.
    for (size_t i = 0; i < count; ++i) PyList_SET_ITEM(list.ptr(), i, parts[i].release().ptr());
    nb::object body = cx::checked(PyUnicode_Join(id<"\n\n">().ptr(), list.ptr()));
    // The leading blank line lets the section be appended directly to a prompt that already has
    // text.
    return cx::concat({id<"\n\n## Estilo de Comunicação\n">(), body});
}

inline nb::object new_style(nb::handle tone, nb::handle language, nb::handle length, nb::handle rules) {
    // Goes through the module's AgentStyle and passes keywords, so a replacement class must accept
    // these four names.
    return cx::call_kw(net::name<"AgentStyle">(), {},
                       {{id<"tone">(), tone},
                        {id<"language_style">(), language},
                        {id<"response_length">(), length},
                        {id<"custom_rules">(), rules}});
}

inline nb::object style_config_to_style(nb::handle cfg) {
    // The values are copied over without conversion; an entry that lacks one of the four
    // attributes raises before a style is made.
    nb::object tone = get(cfg, id<"tone">());
    nb::object language = get(cfg, id<"language_style">());
    nb::object length = get(cfg, id<"response_length">());
    nb::object rules = get(cfg, id<"custom_rules">());
    return new_style(tone, language, length, rules);
}

// ----- _load_agent_configs ---------------------------------------------------------------------

inline nb::object load_agent_configs(nb::handle client, nb::handle feedback_protocol_prefix) {
    cx::check_str(client, "client");
    cx::check_str(feedback_protocol_prefix, "feedback_protocol_prefix");
    nb::object empty = nb::str("");
    nb::object none = nb::none();

    // Each configuration is read in a try block of its own, so one absent file does not affect the
    // other agents. An error that net::missing_file does not recognise is rethrown and ends the
    // load.
    nb::object flow_template = empty, flow_keywords = empty;
    try {
        nb::object cfg = cx::call(net::name<"load_flow_config">(), client);
        nb::object t = cx::call_method(cfg, id<"get_flow_template">());
        nb::object k = cx::call_method(cfg, id<"get_flow_keywords">());
        // Both values are assigned after both reads have succeeded. If the second read hits a
        // missing file, the template goes back to empty together with the keywords instead of
        // standing alone. The confirmation, answer and knowledge blocks follow the same pattern.
        flow_template = t, flow_keywords = k;
    } catch (nb::python_error& e) {
        if (!net::missing_file(e)) throw;
    }

    nb::object interview_questions = empty;
    try {
        interview_questions = get(cx::call(net::name<"load_interview_config">(), client), id<"interview_questions">());
    } catch (nb::python_error& e) {
        if (!net::missing_file(e)) throw;
    }

    nb::object confirmation_about = empty, confirmation_template = empty, confirmation_format = empty;
    try {
        nb::object cfg = cx::call(net::name<"load_confirmation_config">(), client);
        nb::object a = get(cfg, id<"about">());
        nb::object t = get(cfg, id<"template">());
        nb::object f = get(cfg, id<"format">());
        confirmation_about = a, confirmation_template = t, confirmation_format = f;
    } catch (nb::python_error& e) {
        if (!net::missing_file(e)) throw;
    }

    nb::object answer_template = empty, answer_context_defaults = none;
    try {
        nb::object cfg = cx::call(net::name<"load_answer_config">(), client);
        nb::object t = cx::call_method(cfg, id<"get_answer_template">());
        nb::object d = get(cfg, id<"context_defaults">());
        answer_template = t, answer_context_defaults = d;
    } catch (nb::python_error& e) {
        if (!net::missing_file(e)) throw;
    }

    // Usage: what was read before a missing file survives it.
    nb::object usage_description = empty, usage_contact = empty, usage_faq = empty, usage_how_to_order = empty,
               usage_system_context = empty, usage_instructions = empty;
    try {
        nb::object cfg = cx::call(net::name<"load_usage_config">(), client);
        // Assigned directly, unlike the blocks above. If get_faq_text() meets a missing file, the
        // description and contact text already read are kept, and the FAQ and the values after it
        // stay empty.
        usage_description = get(cfg, id<"description">());
        usage_contact = cx::call_method(cfg, id<"get_contact_channels_text">());
        usage_faq = cx::call_method(cfg, id<"get_faq_text">());
        usage_how_to_order = get(cfg, id<"how_to_order">());
        usage_system_context = get(cfg, id<"system_context">());
        usage_instructions = get(cfg, id<"instructions">());
    } catch (nb::python_error& e) {
        if (!net::missing_file(e)) throw;
    }

    nb::object knowledge_about = empty, knowledge_template = empty, knowledge_format = empty,
               knowledge_instructions = empty, rag_max_results = none, rag_similarity_threshold = none,
               embeddings_path = none, data_sources_description = empty;
    nb::object has_embeddings = nb::bool_(false);
    // Left without an object until the file has been read; the check after the block then makes an
    // empty list only when it is needed.
    nb::object knowledge_documents;
    try {
        nb::object cfg = cx::call(net::name<"load_knowledge_config">(), client);
        nb::object about = get(cfg, id<"about">());
        nb::object tmpl = get(cfg, id<"template">());
        nb::object fmt = get(cfg, id<"format">());
        nb::object instr = get(cfg, id<"instructions">());
        nb::object max_results = none, threshold = none, path = none;
        nb::object rag = get(cfg, id<"rag_config">());
        // The retrieval section is optional. Without it both limits stay None and are passed on as
        // None.
        if (cx::truthy(rag)) {
            max_results = get(rag, id<"max_results">());
            threshold = get(rag, id<"similarity_threshold">());
        }
        // An unset path stays None; a set one becomes a Path of the module, which is the type the
        // record declares for this field.
        if (cx::truthy(get(cfg, id<"embeddings_path">())))
            path = cx::call(net::name<"Path">(), get(cfg, id<"embeddings_path">()));
        nb::object sources = cx::call_method(cfg, id<"get_data_source_description">());
        nb::object has_docs = cx::call_method(cfg, id<"has_documents">());
        // Makes a new list, so the record does not share its list object with the loaded
        // configuration. The elements themselves are shared.
        nb::object docs = cx::checked(PySequence_List(get(cfg, id<"documents">()).ptr()));
        // Everything above went into locals, so the knowledge values change together or not at
        // all.
        knowledge_about = about, knowledge_template = tmpl, knowledge_format = fmt, knowledge_instructions = instr;
        rag_max_results = max_results, rag_similarity_threshold = threshold, embeddings_path = path;
        data_sources_description = sources, has_embeddings = has_docs, knowledge_documents = docs;
    } catch (nb::python_error& e) {
        if (!net::missing_file(e)) throw;
    }
    if (!knowledge_documents.is_valid()) knowledge_documents = new_list();

    // Feedback: the file's prefix replaces the argument whenever the file loads.
    nb::object prefix = nb::borrow(feedback_protocol_prefix);
    nb::object email, ticket_types = none, feedback_instructions = empty;
    try {
        nb::object cfg = cx::call(net::name<"load_feedback_config">(), client);
        nb::object p = get(cfg, id<"protocol_prefix">());
        // Checked before the assignment, so a value of another type raises TypeError and the
        // argument is not replaced by it.
        check_result(p, &PyUnicode_Type, "protocol_prefix of the feedback configuration");
        prefix = p;
        email = get(cfg, id<"email">());
        ticket_types = cx::call_method(cfg, id<"get_ticket_type_names">());
        feedback_instructions = get(cfg, id<"instructions">());
    } catch (nb::python_error& e) {
        if (!net::missing_file(e)) throw;
        // After a missing file in the middle of the block, the e-mail section and ticket types
        // return to their defaults, while a prefix already read is kept. The instructions are read
        // last, so they are still empty at this point.
        email = nb::object();
        ticket_types = none;
    }
    if (!email.is_valid()) email = new_dict();

    // The keywords must match the fields declared for _AgentConfigs in register_all. A name
    // changed on one side alone makes this call fail with a TypeError.
    return cx::call_kw(net::name<"_AgentConfigs">(), {},
                       {{id<"flow_template">(), flow_template},
                        {id<"flow_keywords">(), flow_keywords},
                        {id<"interview_questions">(), interview_questions},
                        {id<"confirmation_about">(), confirmation_about},
                        {id<"confirmation_template">(), confirmation_template},
                        {id<"confirmation_format">(), confirmation_format},
                        {id<"answer_template">(), answer_template},
                        {id<"answer_context_defaults">(), answer_context_defaults},
                        {id<"usage_description">(), usage_description},
                        {id<"usage_contact_channels_text">(), usage_contact},
                        {id<"usage_faq_text">(), usage_faq},
                        {id<"usage_how_to_order">(), usage_how_to_order},
                        {id<"usage_system_context">(), usage_system_context},
                        {id<"usage_yaml_instructions">(), usage_instructions},
                        {id<"knowledge_about">(), knowledge_about},
                        {id<"knowledge_template">(), knowledge_template},
                        {id<"knowledge_format">(), knowledge_format},
                        {id<"knowledge_instructions">(), knowledge_instructions},
                        {id<"rag_max_results">(), rag_max_results},
                        {id<"rag_similarity_threshold">(), rag_similarity_threshold},
                        {id<"embeddings_path">(), embeddings_path},
                        {id<"data_sources_description">(), data_sources_description},
                        {id<"has_embeddings">(), has_embeddings},
                        {id<"knowledge_documents">(), knowledge_documents},
                        {id<"feedback_protocol_prefix">(), prefix},
                        {id<"feedback_email_config">(), email},
                        {id<"feedback_ticket_types">(), ticket_types},
                        {id<"feedback_yaml_instructions">(), feedback_instructions}});
}

// ----- _AgentBuilderContext: construction ------------------------------------------------------

inline void context_init(nb::handle self, nb::handle client, nb::handle templates_root, nb::handle user_context,
                         nb::handle agent_filters, nb::handle conditional_prompts, nb::handle filtered_tools,
                         nb::handle yaml_access_config, nb::handle global_style, nb::handle agent_styles,
                         nb::handle load_style_from_template, nb::handle agent_models, nb::handle agent_providers,
                         nb::handle global_single_reply, nb::handle single_reply_agents) {
    // Both switches are reduced to bool before anything is stored on self, so an object whose
    // truth test raises leaves the builder untouched.
    const bool load_style = cx::truthy(load_style_from_template);
    const bool single_reply = cx::truthy(global_single_reply);
    cx::check_str(client, "client");
    const std::pair<nb::handle, const char*> maps[] = {
        {agent_filters, "agent_filters"}, {conditional_prompts, "conditional_prompts"},
        {filtered_tools, "filtered_tools"}, {agent_styles, "agent_styles"},
        {agent_models, "agent_models"},   {agent_providers, "agent_providers"},
        {single_reply_agents, "single_reply_agents"}};
    // Exact dicts are required because several of these maps go straight into PyDict_Update and
    // PyDict_Items below, which do not accept arbitrary mappings. None stands for "not given".
    for (const auto& [value, param] : maps) cx::check_exact_or_none(value, &PyDict_Type, param);

    cx::set_attr(self, id<"_templates_root">(), templates_root);
    cx::set_attr(self, id<"_client">(), client);

    // The resolver takes in the user and the filter settings once. is_agent_allowed,
    // conditional_prompts_for and tools_for later only forward their questions to it, so their
    // answers refer to this one user context.
    nb::object resolver = cx::call_kw(net::name<"AccessFilterResolver">(), {},
                                      {{id<"user_context">(), user_context},
                                       {id<"agent_filters">(), agent_filters},
                                       {id<"conditional_prompts">(), conditional_prompts},
                                       {id<"filtered_tools">(), filtered_tools},
                                       {id<"yaml_access_config">(), yaml_access_config}});
    cx::set_attr(self, id<"_access_resolver">(), resolver);

    // Styles: the template first, then the host's records replace whole entries.
    nb::object effective_global = nb::none();
    nb::object effective_styles = new_dict();
    if (load_style) {
        try {
            nb::object cfg = cx::call(net::name<"load_style_config">(), client);
            // The global style is stored before the agents' entries are read, so it remains if a
            // missing file is reported during the loop.
            effective_global = style_config_to_style(get(cfg, id<"global_style">()));
            nb::object entries = cx::call_method(get(cfg, id<"agents">()), id<"items">());
            nb::object it = cx::checked(PyObject_GetIter(entries.ptr()));
            // PyIter_Next returns null both at the end and on an error, so the check after the
            // loop is needed to tell them apart. Each returned item is a new reference, which
            // nb::steal takes over.
            while (PyObject* raw = PyIter_Next(it.ptr())) {
                nb::object pair = nb::steal(raw);
                nb::object key = item(pair, nb::int_(0));
                nb::object converted = style_config_to_style(item(pair, nb::int_(1)));
                if (PyObject_SetItem(effective_styles.ptr(), key.ptr(), converted.ptr()) < 0)
                    throw nb::python_error();
            }
            if (PyErr_Occurred()) throw nb::python_error();
        } catch (nb::python_error& e) {
            if (!net::missing_file(e)) throw;
        }
    }
    // A global style from the host replaces the template's as a whole, even where some of its
    // fields are empty. Filling in single fields happens later, in style_for, and only between an
    // agent's style and the global one.
    if (!global_style.is_none()) effective_global = nb::borrow(global_style);
    if (cx::truthy(agent_styles)) {
        // With template styles for "flow" and "answer" and a host style for "flow", the result has
        // the host's "flow" and the template's "answer". The update writes into the new dict, not
        // into the host's.
        if (PyDict_Update(effective_styles.ptr(), agent_styles.ptr()) < 0) throw nb::python_error();
    }
    cx::set_attr(self, id<"_effective_global">(), effective_global);
    cx::set_attr(self, id<"_effective_agent_styles">(), effective_styles);

    // Provider template. An invalid failover section fails the build; any other failure only costs
    // the template's models, providers and failover chain.
    nb::object template_models = new_dict(), template_providers = new_dict(), failover = nb::none();
    // Fetched outside the try block, so a failure to find this class is not mistaken for a bad
    // provider template.
    nb::object failover_error = net::late<"corvexa.providers.failover", "FailoverConfigError">();
    bool template_found = false;
    try {
        nb::object cfg = cx::call(net::name<"load_provider_config">(), client);
        template_found = true;
        nb::object models = get(cfg, id<"agent_models">());
        // None is accepted by this check and later counts as an empty map in merge; anything else
        // must be an exact dict, because merge copies it with PyDict_Copy.
        check_result(models, &PyDict_Type, "agent_models of the provider configuration");
        template_models = models;
        nb::object providers = cx::call_method(cfg, id<"to_provider_configs">());
        check_result(providers, &PyDict_Type, "to_provider_configs() of the provider configuration");
        template_providers = providers;
        failover = cx::call_method(cfg, id<"to_failover_config">());
    } catch (nb::python_error& e) {
        // The failover error is tested first because it must stop the build. The second test lets
        // through exceptions outside Exception, such as KeyboardInterrupt, which must not be
        // logged and swallowed.
        if (e.matches(failover_error) || !e.matches(PyExc_Exception)) throw;
        // A client without a provider template uses the default model: nothing failed.
        if (template_found || !e.matches(PyExc_FileNotFoundError))
            cx::log_exception(net::logger(), cx::ERROR, e.value(),
                              "provider_config.yaml for client %r failed to load; using default model.", client);
    }
    cx::set_attr(self, id<"_failover">(), failover);

    // MCP servers: instantiated now, connected by the network on its first run.
    nb::object mcp_runtime = new_list();
    nb::object instantiate = net::late<"corvexa.mcp", "instantiate_mcp_servers">();
    // There is no try block around this step, so an error from the loader or from to_specs() ends
    // the construction. With no specs the list stays empty and nothing is instantiated.
    nb::object specs = cx::call_method(cx::call(net::name<"load_mcp_config">(), client), id<"to_specs">());
    if (cx::truthy(specs)) mcp_runtime = cx::call(instantiate, specs);
    cx::set_attr(self, id<"_mcp_runtime">(), mcp_runtime);

    // Template first, explicit entries on top; the caller's maps are never modified.
    auto merge = [](nb::object from_template, nb::handle explicit_map) -> nb::object {
        // With an empty template the explicit map itself is returned, possibly None, and no copy
        // is made. Otherwise a copy is updated: template {flow: m1, answer: m2} and explicit
        // {flow: m3} give {flow: m3, answer: m2}.
        if (!cx::truthy(from_template)) return nb::borrow(explicit_map);
        nb::object merged = cx::checked(PyDict_Copy(from_template.ptr()));
        if (cx::truthy(explicit_map) && PyDict_Update(merged.ptr(), explicit_map.ptr()) < 0)
            throw nb::python_error();
        return merged;
    };
    nb::object models = merge(template_models, agent_models);
    nb::object providers = merge(template_providers, agent_providers);

    nb::object config = cx::call(net::name<"get_config">());
    cx::set_attr(self, id<"_config">(), config);
    // merge can return None here. The accessors use `in` on the stored maps without testing for
    // None, so an empty dict is put in its place.
    if (!cx::truthy(models)) models = new_dict();
    if (!cx::truthy(providers)) providers = new_dict();
    cx::set_attr(self, id<"_agent_models">(), models);
    cx::set_attr(self, id<"_agent_providers">(), providers);

    // Models are built once here and handed out by model_for, so repeated questions about one
    // agent return the same object.
    nb::object cache = new_dict();
    if (cx::truthy(providers)) {
        nb::object build = net::late<"corvexa.utils.wirelane", "build_model_for_agent">();
        // A list of the pairs is taken first, because building a model runs Python code and the
        // dict must not be walked while that code could change it.
        nb::object entries = cx::checked(PyDict_Items(providers.ptr()));
        for (nb::handle pair : entries) {
            nb::object key = item(pair, nb::int_(0));
            nb::object provider_config = item(pair, nb::int_(1));
            try {
                nb::object model = cx::call(build, provider_config);
                if (PyDict_SetItem(cache.ptr(), key.ptr(), model.ptr()) < 0) throw nb::python_error();
            } catch (nb::python_error& e) {
                // One agent's failed build is logged and the loop goes on. Its key is then absent
                // from the cache, so model_for moves on to the agent's entry in _agent_models and,
                // failing that, to the default model.
                if (!e.matches(PyExc_Exception)) throw;
                nb::object provider = get(provider_config, id<"provider">());
                cx::log_exception(net::logger(), cx::ERROR, e.value(),
                                  "Failed to build model for agent '%s' with provider '%s'. Falling back to "
                                  "default model.",
                                  key, provider);
            }
        }
    }
    cx::set_attr(self, id<"_provider_model_cache">(), cache);

    bool failover_enabled = false;
    if (!failover.is_none()) {
        // A failover object without an `enabled` attribute counts as switched off.
        nb::object enabled = cx::attr_opt(failover, id<"enabled">());
        failover_enabled = enabled.is_valid() && cx::truthy(enabled);
    }
    // Warns and continues. The test uses the merged maps, so entries from the template trigger it
    // just as the host's do.
    if (failover_enabled && (cx::truthy(providers) || cx::truthy(models)))
        cx::log(net::logger(), cx::WARNING,
                "provider failover is enabled together with agent_providers/agent_models; RunConfig from the "
                "failover chain overrides per-agent models for the whole turn (#490).");

    cx::set_attr(self, id<"_global_single_reply">(), nb::bool_(single_reply));
    // Stored as given, possibly None; single_reply_for tests for that before it looks an agent up.
    cx::set_attr(self, id<"_single_reply_agents">(), single_reply_agents);
}

// ----- _AgentBuilderContext: per-agent accessors -----------------------------------------------

inline nb::object is_agent_allowed(nb::handle self, nb::handle agent_name) {
    cx::check_str(agent_name, "agent_name");
    // The answer is returned as the resolver gave it, without conversion to bool; build_agents
    // applies its own truth test.
    return cx::call_method(get(self, id<"_access_resolver">()), id<"is_agent_allowed">(), agent_name);
}

inline nb::object conditional_prompts_for(nb::handle self, nb::handle agent_name) {
    cx::check_str(agent_name, "agent_name");
    // The result may be None when there is no text for the agent, and full_instructions treats
    // None and empty text alike.
    nb::object text = cx::call_method(get(self, id<"_access_resolver">()), id<"get_conditional_content">(), agent_name);
    check_result(text, &PyUnicode_Type, "get_conditional_content() of the access resolver");
    return text;
}

inline nb::object tools_for(nb::handle self, nb::handle agent_name, nb::handle base_tools) {
    cx::check_str(agent_name, "agent_name");
    cx::check_list(base_tools, "base_tools");
    // The base list is handed to the resolver and its answer is returned. That answer must be an
    // exact list or None, and None travels on to the agent factory unchanged.
    nb::object tools =
        cx::call_method(get(self, id<"_access_resolver">()), id<"get_filtered_tools">(), agent_name, base_tools);
    check_result(tools, &PyList_Type, "get_filtered_tools() of the access resolver");
    return tools;
}

// The style is asked through its method, so a host may supply an object of its own class as long
// as build_style_prompt() returns an exact str or None.
inline nb::object render_style(nb::handle style) {
    nb::object text = cx::call_method(style, id<"build_style_prompt">());
    check_result(text, &PyUnicode_Type, "build_style_prompt()");
    return text;
}

inline nb::object style_for(nb::handle self, nb::handle agent_name) {
    cx::check_str(agent_name, "agent_name");
    nb::object styles = get(self, id<"_effective_agent_styles">());
    // An agent without an entry is handled like one whose entry is None: only the global style
    // then counts.
    nb::object own = cx::truthy(styles) ? cx::mapping_get(styles, agent_name) : nb::none();
    nb::object global = get(self, id<"_effective_global">());
    const bool has_own = cx::truthy(own), has_global = cx::truthy(global);
    if (has_own && has_global) {
        // Field by field: the agent's value when set, else the global one.
        auto pick = [&](nb::handle name) {
            // An empty field in the agent's style means "not set", so it cannot switch a global
            // value off. With own tone "direto" and no own language, a global "formal" still
            // applies and the result has both.
            nb::object v = get(own, name);
            return cx::truthy(v) ? v : get(global, name);
        };
        nb::object tone = pick(id<"tone">());
        nb::object language = pick(id<"language_style">());
        nb::object length = pick(id<"response_length">());
        nb::object rules = pick(id<"custom_rules">());
        // Passed by position, so the order here must stay that of the AgentStyle fields: tone,
        // language style, response length, custom rules. The combined style is temporary and is
        // not stored.
        return render_style(cx::call(net::name<"AgentStyle">(), tone, language, length, rules));
    }
    if (has_own) return render_style(own);
    if (has_global) return render_style(global);
    return nb::borrow(id<"">());
}

// Tries three sources in turn: the model built from a provider configuration, the agent's entry in
// _agent_models, and the default model of the settings. Presence of the key decides, not the
// value, so a falsy value listed in one of the maps is returned and ends the search.
inline nb::object model_for(nb::handle self, nb::handle agent_name) {
    cx::check_str(agent_name, "agent_name");
    nb::object cache = get(self, id<"_provider_model_cache">());
    if (contains(cache, agent_name)) return item(cache, agent_name);
    nb::object models = get(self, id<"_agent_models">());
    if (contains(models, agent_name)) return item(models, agent_name);
    return get(get(self, id<"_config">()), id<"default_model">());
}

inline nb::object provider_for(nb::handle self, nb::handle agent_name) {
    cx::check_str(agent_name, "agent_name");
    nb::object entry = cx::mapping_get(get(self, id<"_agent_providers">()), agent_name);
    // A missing or empty entry means no provider of the agent's own, and guardrails_for then
    // passes None as the provider name.
    if (!cx::truthy(entry)) return nb::none();
    nb::object provider = get(entry, id<"provider">());
    check_result(provider, &PyUnicode_Type, "provider of the provider configuration");
    return provider;
}

inline nb::object provider_config_for(nb::handle self, nb::handle agent_name) {
    cx::check_str(agent_name, "agent_name");
    // Returns the stored configuration object itself, not a copy; knowledge_prepare uses it to get
    // a client and a model name.
    return cx::mapping_get(get(self, id<"_agent_providers">()), agent_name);
}

inline nb::object guardrails_for(nb::handle self, nb::handle agent_display_name, nb::handle provider_key) {
    cx::check_str(agent_display_name, "agent_display_name");
    cx::check_str(provider_key, "provider_key");
    nb::object fn = net::name<"get_guardrails_for_agent">();
    nb::object root = get(self, id<"_templates_root">());
    nb::object client = get(self, id<"_client">());
    // Two names are in play: the guardrails are looked up by display name, the provider by key, as
    // in guardrails_for("Flow Agent", "flow"). provider_for is called through self, so a version
    // set on the instance takes part.
    nb::object provider = cx::call_method(self, id<"provider_for">(), provider_key);
    nb::object guardrails = cx::call_kw(fn, {agent_display_name, root},
                                        {{id<"template_name">(), client}, {id<"provider_name">(), provider}});
    check_result(guardrails, &PyList_Type, "get_guardrails_for_agent()");
    return guardrails;
}

inline nb::object single_reply_for(nb::handle self, nb::handle agent_name) {
    cx::check_str(agent_name, "agent_name");
    nb::object listed = get(self, id<"_single_reply_agents">());
    // Presence in the map decides, so an agent listed with False stays off even when the global
    // switch is on. Testing the value instead would lose that entry.
    if (cx::truthy(listed) && contains(listed, agent_name)) return item(listed, agent_name);
    return get(self, id<"_global_single_reply">());
}

inline nb::object full_instructions(nb::handle self, nb::handle agent_name) {
    cx::check_str(agent_name, "agent_name");
    nb::object style = cx::call_method(self, id<"style_for">(), agent_name);
    nb::object conditional = cx::call_method(self, id<"conditional_prompts_for">(), agent_name);
    // Style comes first and the conditional text directly after it, with no separator added here.
    // When the conditional text is None or empty, the style alone is returned.
    if (cx::truthy(conditional)) return cx::concat({text_of(style), text_of(conditional)});
    // Needed only on this path, where the style goes out as received; above, text_of has already
    // turned it into text.
    check_result(style, &PyUnicode_Type, "style_for()");
    return style;
}

// ----- _AgentBuilderContext._build_agents ------------------------------------------------------
//
// The build sequence is one table: per agent its key, display name, include switch, factory and
// the keywords of the factory call in order, each with where its value comes from. Values are
// computed in keyword order, so the builder's accessors run in that order too; an agent whose
// values must be ready before its keywords (the knowledge model, the feedback e-mail branding)
// computes them in its `prepare` step into scratch slots.

namespace build {

// One agent being built. The accessors are called through the instance (a host may wrap them on it).
struct Step {
    // The handles borrow from build_agents and the interned table, so a Step must not outlive the
    // loop pass that made it.
    nb::handle ctx;
    nb::handle inputs;
    nb::handle C;      // the record's agent configurations
    nb::handle table;  // custom tools per agent key
    nb::handle key;
    nb::handle display;
    // What a slot means depends on the agent: its prepare step or a special value fills it, and
    // scratch() entries or the after step read it. Each agent gets a new Step, so nothing carries
    // over from the previous one.
    nb::object scratch[3];

    nb::object guardrails() const { return cx::call_method(ctx, id<"guardrails_for">(), display, key); }
    nb::object style() const { return cx::call_method(ctx, id<"full_instructions">(), key); }
    nb::object single_reply() const { return cx::call_method(ctx, id<"single_reply_for">(), key); }
    nb::object model() const { return cx::call_method(ctx, id<"model_for">(), key); }
    nb::object tools() const {
        // An agent without custom tools starts from a new empty list, so tools_for is called in
        // either case and the resolver's filter has its say.
        nb::object base = contains(table, key) ? item(table, key) : new_list();
        return cx::call_method(ctx, id<"tools_for">(), key, base);
    }
};

using Special = nb::object (*)(Step&);
using StepFn = void (*)(Step&);

// Names the source value_of reads for a keyword. The first five call back into the builder, Config
// and Input read an attribute of a record, Scratch reads a slot and Special runs a function.
enum class From : std::uint8_t { Guardrails, Style, SingleReply, Model, Tools, Config, Input, Scratch, Special };

// One keyword of a factory call. `from` decides which of the later members counts, and the others
// keep their defaults.
struct Arg {
    const char* keyword;
    From from;
    const char* field = nullptr;  // From::Config, From::Input
    Special special = nullptr;    // From::Special
    int slot = 0;                 // From::Scratch
};

// These entries hold no agent data, so the agents' tables can share them. Their place in a table
// decides when the accessor runs for that agent.
constexpr Arg kGuardrails{"guardrails", From::Guardrails};
constexpr Arg kStyle{"style_instructions", From::Style};
constexpr Arg kSingle{"single_reply", From::SingleReply};
constexpr Arg kModel{"model", From::Model};
constexpr Arg kTools{"tools", From::Tools};
constexpr Arg config(const char* keyword, const char* field) { return {keyword, From::Config, field}; }
// The short form is for fields named like the keyword: config("flow_template") reads flow_template
// and passes it under the same name.
constexpr Arg config(const char* keyword) { return config(keyword, keyword); }
constexpr Arg record(const char* keyword, const char* field) { return {keyword, From::Input, field}; }
constexpr Arg record(const char* keyword) { return record(keyword, keyword); }
constexpr Arg special(const char* keyword, Special fn) { return {keyword, From::Special, nullptr, fn}; }
constexpr Arg scratch(const char* keyword, int slot) { return {keyword, From::Scratch, nullptr, nullptr, slot}; }

struct Agent {
    // Also the name used for access, tools, style, model and provider lookups, and the key under
    // which the agent appears in the result.
    const char* key;
    const char* display;  // the name guardrails are looked up by
    const char* include;  // the record's switch; nullptr: always built
    const char* factory;  // an attribute of corvexa.network, read at each build
    std::span<const Arg> args;
    StepFn prepare = nullptr;  // values computed ahead of the keywords, into scratch
    StepFn after = nullptr;    // work that follows the factory call
};

// --- special values

// A new dict of the defaults' values (none when absent); the announce text goes to scratch 0.
inline nb::object answer_context_values(Step& s) {
    nb::object defaults = get(s.C, id<"answer_context_defaults">());
    nb::object values = nb::none();
    // Set before the test so that the slot holds a real object even without defaults; the keyword
    // that reads it needs a valid value.
    s.scratch[0] = nb::none();
    if (cx::truthy(defaults)) {
        nb::object v = get(defaults, id<"values">());
        // Copied into a new dict, so the factory does not get the configuration's own mapping.
        if (cx::truthy(v)) values = cx::call(cx::type_object(&PyDict_Type), v);
        s.scratch[0] = get(defaults, id<"announce_template">());
    }
    return values;
}

// Model first; a per-agent provider brings its own retrieval client and model.
inline void knowledge_prepare(Step& s) {
    // The model goes into slot 0, and the kKnowledge table reads it from there instead of listing
    // kModel, so model_for runs once for this agent. Slots 1 and 2 supply rag_override_client and
    // rag_override_model.
    s.scratch[0] = s.model();
    nb::object provider_config = cx::call_method(s.ctx, id<"provider_config_for">(), s.key);
    s.scratch[1] = nb::none();
    s.scratch[2] = nb::none();
    // Without a provider configuration both overrides stay None and no provider client is
    // requested.
    if (cx::truthy(provider_config)) {
        nb::object provider_client = net::late<"corvexa.utils.wirelane", "_get_provider_client">();
        s.scratch[1] = cx::call(provider_client, provider_config);
        s.scratch[2] = get(provider_config, id<"model">());
    }
}

inline nb::object documents_dir(Step& s) {
    return join_path(get(s.inputs, id<"templates_root">()), {get(s.inputs, id<"client">())});
}

// The host's own scheduling tools, unfiltered; none leaves the choice to the factory.
inline nb::object scheduling_tools(Step& s) { return cx::call_method(s.table, id<"get">(), s.key); }

inline nb::object escalation_triggers(Step& s) {
    return cx::call(net::name<"format_escalation_triggers">(), get(s.inputs, id<"escalation_triggers">()));
}

inline nb::object escalation_channels(Step& s) {
    // The channels configuration counts only when the record says it was loaded. Otherwise the
    // formatter gets None for it, along with the channels passed in separately.
    nb::object channels_config = cx::truthy(get(s.inputs, id<"escalation_config_loaded">()))
                                     ? get(s.inputs, id<"escalation_channels_config">())
                                     : nb::none();
    return cx::call(net::name<"format_escalation_channels">(), channels_config,
                    get(s.inputs, id<"escalation_channels">()));
}

// The priority keywords are read once; scratch 0 keeps them for the "high" entry.
inline nb::object priority_urgent(Step& s) {
    s.scratch[0] = get(s.inputs, id<"escalation_priority_keywords">());
    return cx::call_method(s.scratch[0], id<"get">(), id<"urgent">());
}

// Depends on priority_urgent having filled slot 0, so the "urgent" entry must stay ahead of this
// one in kEscalation.
inline nb::object priority_high(Step& s) { return cx::call_method(s.scratch[0], id<"get">(), id<"high">()); }

// A key of the client's e-mail section wins over the factory's colour and name.
inline void feedback_prepare(Step& s) {
    nb::object email = get(s.C, id<"feedback_email_config">());
    // The record's value is only the default of get(), so a key that is present wins even when its
    // value is empty.
    s.scratch[0] = cx::call_method(email, id<"get">(), id<"brand_color">(), get(s.inputs, id<"feedback_brand_color">()));
    s.scratch[1] = cx::call_method(email, id<"get">(), id<"brand_name">(), get(s.inputs, id<"feedback_brand_name">()));
    s.scratch[2] = cx::call_method(email, id<"get">(), id<"sla_message">(), nb::str("Retornaremos em até 24h úteis."));
}

// Process-wide: the last network built with a feedback agent sets the ticket store.
inline void feedback_configure_storage(Step& s) {
    nb::object root = get(s.inputs, id<"templates_root">());
    nb::object client = get(s.inputs, id<"client">());
    nb::object storage_path = get(s.inputs, id<"feedback_storage_path">());
    // Without a path from the host, root "templates" and client "acme" give
    // templates/acme/tickets.json.
    if (!cx::truthy(storage_path)) storage_path = join_path(root, {client, nb::str("tickets.json")});
    // Slots 0 to 2 still hold what feedback_prepare put there, so the ticket store gets the same
    // colour, name and message as the agent.
    cx::call_kw(net::name<"configure_feedback_storage">(), {},
                {{id<"protocol_prefix">(), get(s.C, id<"feedback_protocol_prefix">())},
                 {id<"email_brand_color">(), s.scratch[0]},
                 {id<"email_brand_name">(), s.scratch[1]},
                 {id<"email_sla_message">(), s.scratch[2]},
                 {id<"allowed_ticket_types">(), get(s.C, id<"feedback_ticket_types">())},
                 {id<"storage_path">(), storage_path}});
}

// The client's onboarding fields; no onboarding file means none are required.
inline nb::object onboarding_fields(Step& s) {
    nb::object fields = new_list();
    try {
        nb::object cfg = cx::call(net::name<"load_onboarding_config">(), get(s.inputs, id<"client">()));
        nb::object field_type = net::late<"corvexa.prompts.onboarding", "OnboardingField">();
        // The entries are rebuilt one by one as OnboardingField objects from their name, prompt
        // and priority. An entry that lacks one of the three raises and ends the build.
        nb::object it = cx::checked(PyObject_GetIter(get(cfg, id<"required_fields">()).ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object element = nb::steal(raw);
            nb::object name = get(element, id<"name">());
            nb::object prompt = get(element, id<"prompt">());
            nb::object priority = get(element, id<"priority">());
            nb::object field = cx::call_kw(field_type, {},
                                           {{id<"name">(), name}, {id<"prompt">(), prompt}, {id<"priority">(), priority}});
            if (PyList_Append(fields.ptr(), field.ptr()) < 0) throw nb::python_error();
        }
        if (PyErr_Occurred()) throw nb::python_error();
    } catch (nb::python_error& e) {
        if (!net::missing_file(e)) throw;
        // Drops fields gathered before a missing file was reported, so the agent gets the full
        // list or an empty one, not a part of it.
        fields = new_list();
    }
    return fields;
}

// --- the table

constexpr Arg kTriage[] = {record("keywords_text", "triage_keywords"),
                           kGuardrails, kStyle, kModel, kTools,
                           record("custom_instructions", "triage_custom_instructions"),
                           record("custom_prompt_prefix", "triage_custom_prompt_prefix"),
                           record("custom_prompt_suffix", "triage_custom_prompt_suffix")};
// Keywords of one factory call, in the order their values are computed. Since the call passes
// names, a reordering changes when the accessors run, not which parameter gets which value.
constexpr Arg kFlow[] = {config("flow_template"), config("flow_keywords"), kGuardrails, kStyle, kSingle, kModel, kTools};
// The interview agent gets the flow's topic template: there is no interview template of its own.
constexpr Arg kInterview[] = {config("interview_template", "flow_template"), config("interview_questions"), kTools,
                              kGuardrails, kStyle, kSingle, kModel};
// The special entry fills slot 0 and the scratch entry after it reads that slot, so these two must
// keep their order.
constexpr Arg kAnswer[] = {config("answer_template"),
                           special("context_defaults_values", &answer_context_values),
                           scratch("context_defaults_announce_template", 0),
                           kGuardrails, kStyle, kSingle, kModel, kTools};
// This table has 18 entries, exactly kMaxArgs, so another keyword here means raising that constant
// as well.
constexpr Arg kKnowledge[] = {config("knowledge_about"), config("knowledge_template"), config("knowledge_format"),
                              config("knowledge_instructions"), config("embeddings_path"),
                              config("data_sources_description"), config("rag_max_results"),
                              config("rag_similarity_threshold"), config("include_rag_tool", "has_embeddings"),
                              kTools, kGuardrails, kStyle, kSingle,
                              scratch("model", 0), scratch("rag_override_client", 1), scratch("rag_override_model", 2),
                              config("documents", "knowledge_documents"), special("documents_base_dir", &documents_dir)};
constexpr Arg kConfirmation[] = {config("confirmation_about"), config("confirmation_template"),
                                 config("confirmation_format"), kGuardrails, kStyle, kSingle, kModel, kTools};
// Lists neither tools nor the single-reply switch, so tools_for and single_reply_for do not run
// for this agent and the factory receives neither keyword.
constexpr Arg kFarewell[] = {kGuardrails, kStyle, kModel};
// `tools` comes from scheduling_tools instead of kTools, so these tools bypass tools_for. The
// lookup gives None when the host has no entry for the key.
constexpr Arg kScheduling[] = {record("scheduling_about"), record("scheduling_template"), record("scheduling_format"),
                               kGuardrails, kStyle, kSingle, kModel,
                               special("tools", &scheduling_tools),
                               record("allow_create", "scheduling_allow_create"),
                               record("allow_reschedule", "scheduling_allow_reschedule"),
                               record("allow_cancel", "scheduling_allow_cancel"),
                               record("locations", "scheduling_locations")};
// Several record fields carry a "usage_" prefix that the factory's keywords lack, which is why
// most of these entries name both.
constexpr Arg kUsage[] = {config("usage_description"), config("contact_channels_text", "usage_contact_channels_text"),
                          config("faq_text", "usage_faq_text"), config("how_to_order", "usage_how_to_order"),
                          config("system_context", "usage_system_context"),
                          config("yaml_instructions", "usage_yaml_instructions"),
                          kGuardrails, kStyle, kSingle, kModel, kTools};
constexpr Arg kEscalation[] = {special("escalation_triggers", &escalation_triggers),
                               special("escalation_channels", &escalation_channels),
                               record("business_hours", "escalation_business_hours"),
                               special("priority_keywords_urgent", &priority_urgent),
                               special("priority_keywords_high", &priority_high),
                               kTools, kGuardrails, record("yaml_instructions", "escalation_yaml_instructions"),
                               kStyle, kSingle, kModel,
                               // Turns without a tenant file this client's escalations under its key.
                               record("default_tenant", "client")};
constexpr Arg kFeedback[] = {config("protocol_prefix", "feedback_protocol_prefix"),
                             scratch("email_brand_color", 0), scratch("email_brand_name", 1),
                             scratch("email_sla_message", 2), config("ticket_types", "feedback_ticket_types"),
                             kTools, kGuardrails, config("yaml_instructions", "feedback_yaml_instructions"),
                             kStyle, kSingle, kModel,
                             // Turns without a tenant file this client's tickets under its key.
                             record("default_tenant", "client")};
// The onboarding file is read by the first entry, so a client whose onboarding agent is switched
// off or not allowed does not have it read here.
constexpr Arg kOnboarding[] = {special("required_fields", &onboarding_fields), kTools, kGuardrails, kStyle, kSingle,
                               kModel};

// In build order.
constexpr Agent kAgents[] = {
    {"triage", "Triage Agent", nullptr, "create_triage_agent", kTriage},
    {"flow", "Flow Agent", "include_flow", "create_flow_agent", kFlow},
    {"interview", "Interview Agent", "include_interview", "create_interview_agent", kInterview},
    {"answer", "Answer Agent", "include_answer", "create_answer_agent", kAnswer},
    {"knowledge", "Knowledge Agent", "include_knowledge", "create_knowledge_agent", kKnowledge, &knowledge_prepare},
    {"confirmation", "Confirmation Agent", "include_confirmation", "create_confirmation_agent", kConfirmation},
    {"farewell", "Farewell Agent", "include_farewell", "create_farewell_agent", kFarewell},
    {"scheduling", "Scheduling Agent", "include_scheduling", "create_scheduling_agent", kScheduling},
    {"usage", "Usage Agent", "include_usage", "create_usage_agent", kUsage},
    {"escalation", "Escalation Agent", "include_escalation", "create_escalation_agent", kEscalation},
    {"feedback", "Feedback Agent", "include_feedback", "create_feedback_agent", kFeedback, &feedback_prepare,
     &feedback_configure_storage},
    {"onboarding", "Onboarding Agent", "include_onboarding", "create_onboarding_agent", kOnboarding},
};
// Also the length of kResultOrder, so an agent added to kAgents needs its key there too.
constexpr std::size_t kCount = std::size(kAgents);

// The keys of the result, in the order hosts see them.
constexpr const char* kResultOrder[kCount] = {"triage",       "flow",  "interview",  "answer",
                                              "knowledge",    "confirmation", "usage", "scheduling",
                                              "escalation",   "feedback", "farewell", "onboarding"};

// The size of the fixed arrays in Row and build_agents. The limit equals the longest table,
// kKnowledge, and intern_table refuses a longer one before these arrays are written.
constexpr std::size_t kMaxArgs = 18;

// The table's names interned once (kept for the interpreter's life, like cx::id).
struct Interned {
    struct Row {
        PyObject* key;
        PyObject* display;
        PyObject* include;  // nullptr: always built
        PyObject* factory;
        PyObject* kwnames;  // tuple of the keywords, in order
        // Lines up with the agent's keywords by index; null where the value does not come from a
        // record attribute.
        PyObject* fields[kMaxArgs];
    } rows[kCount];
    // Links the two orders. "usage" is at index 6 of kResultOrder but is row 8 of kAgents, so
    // result_row[6] is 8; "farewell", built as row 6, is found through result_row[10].
    std::size_t result_row[kCount];  // kResultOrder[i] is rows[result_row[i]]
};

inline const Interned* intern_table() {
    auto* t = new Interned{};
    for (std::size_t i = 0; i < kCount; ++i) {
        const Agent& a = kAgents[i];
        // Checked before the row is filled, because `fields` has no room beyond kMaxArgs.
        if (a.args.size() > kMaxArgs) throw std::logic_error("too many keywords for an agent factory");
        Interned::Row& r = t->rows[i];
        r.key = cx::intern_forever(a.key);
        r.display = cx::intern_forever(a.display);
        r.include = a.include ? cx::intern_forever(a.include) : nullptr;
        r.factory = cx::intern_forever(a.factory);
        r.kwnames = PyTuple_New(static_cast<Py_ssize_t>(a.args.size()));
        if (!r.kwnames) throw nb::python_error();
        for (std::size_t j = 0; j < a.args.size(); ++j) {
            // The tuple takes over one reference per item, so a new one is made and the reference
            // kept for the interned name stays intact. Index j must match the value order in
            // build_agents, which pairs names and values by position.
            PyTuple_SET_ITEM(r.kwnames, j, Py_NewRef(cx::intern_forever(a.args[j].keyword)));
            r.fields[j] = a.args[j].field ? cx::intern_forever(a.args[j].field) : nullptr;
        }
    }
    for (std::size_t i = 0; i < kCount; ++i) {
        std::size_t row = 0;
        while (row < kCount && std::string_view(kAgents[row].key) != kResultOrder[i]) ++row;
        // Catches a key in kResultOrder that no agent has, which would otherwise become an index
        // past the last row.
        if (row == kCount) throw std::logic_error("result key missing from the agent table");
        t->result_row[i] = row;
    }
    return t;
}

// The table is made on demand rather than at load time, since creating Python strings needs a
// running interpreter. Afterwards each build reuses the same one.
inline const Interned& interned() {
    static const Interned* t = nullptr;
    return *cx::kept(t, [] { return intern_table(); });
}

// `field` is meaningful only for Config and Input and may be null for the other sources. Accessor
// errors pass straight through and end the build.
inline nb::object value_of(const Arg& arg, PyObject* field, Step& s) {
    switch (arg.from) {
        case From::Guardrails: return s.guardrails();
        case From::Style: return s.style();
        case From::SingleReply: return s.single_reply();
        case From::Model: return s.model();
        case From::Tools: return s.tools();
        case From::Config: return get(s.C, field);
        case From::Input: return get(s.inputs, field);
        // Returns another reference and leaves the slot filled, because an after step may still
        // read it.
        case From::Scratch: return s.scratch[arg.slot];
        case From::Special: return arg.special(s);
    }
    throw std::logic_error("unknown keyword source");
}

}  // namespace build

inline nb::object build_agents(nb::handle self, nb::handle inputs) {
    const build::Interned& names = build::interned();
    nb::object C = get(inputs, id<"agent_configs">());
    nb::object custom_tools = get(inputs, id<"custom_tools">());
    // None and an empty map are both replaced by an empty dict, so the lookups in Step::tools and
    // scheduling_tools need no test for None.
    nb::object table = cx::truthy(custom_tools) ? custom_tools : new_dict();

    nb::object built[build::kCount];
    for (std::size_t i = 0; i < build::kCount; ++i) {
        const build::Agent& agent = build::kAgents[i];
        const build::Interned::Row& row = names.rows[i];
        // Set first, so an agent that is skipped still appears in the result, with None as its
        // value.
        built[i] = nb::none();
        // The switch is tested before access, so is_agent_allowed is not asked about an agent that
        // is switched off. Triage has no switch, and for it this whole test, including the access
        // check, is passed over.
        if (row.include && !(cx::truthy(get(inputs, row.include)) &&
                             cx::truthy(cx::call_method(self, id<"is_agent_allowed">(), nb::handle(row.key)))))
            continue;

        build::Step step{self, inputs, C, table, row.key, row.display, {}};
        if (agent.prepare) agent.prepare(step);
        // Owns the values while argv only borrows their pointers, so it must stay alive until the
        // factory call has returned.
        nb::object values[build::kMaxArgs];
        PyObject* argv[build::kMaxArgs + 1];
        // With the offset flag the callee may overwrite the slot before the first argument for a
        // moment, so the array has one extra place and the call passes argv + 1.
        argv[0] = nullptr;  // PY_VECTORCALL_ARGUMENTS_OFFSET slot
        for (std::size_t j = 0; j < agent.args.size(); ++j) {
            values[j] = build::value_of(agent.args[j], row.fields[j], step);
            argv[j + 1] = values[j].ptr();
        }
        // Looked up after the values are ready and anew for each agent, so a factory replaced on
        // corvexa.network is used by the next build.
        nb::object factory = get(cx::here::module(), row.factory);
        // The flag is passed with a positional count of 0: each value goes by keyword, paired with
        // the name at the same index of row.kwnames.
        PyObject* r = PyObject_Vectorcall(factory.ptr(), argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, row.kwnames);
        // One failing factory ends the whole build. Agents already made are released, and the
        // caller gets the exception instead of a partial dict.
        if (!r) throw nb::python_error();
        built[i] = nb::steal(r);
        // Runs once the agent exists, so the ticket store is not reconfigured when the feedback
        // factory fails.
        if (agent.after) agent.after(step);
    }

    nb::object agents = new_dict();
    for (std::size_t i = 0; i < build::kCount; ++i) {
        // Python dicts keep insertion order, so walking result_row gives hosts the order of
        // kResultOrder although the agents were built in another one.
        const std::size_t at = names.result_row[i];
        if (PyDict_SetItem(agents.ptr(), names.rows[at].key, built[at].ptr()) < 0) throw nb::python_error();
    }
    return agents;
}

// ----- registration ----------------------------------------------------------------------------

inline void register_all(nb::module_& m) {
    nb::handle typing = cx::mod<"typing">();
    nb::object any = cx::attr(typing, id<"Any">());
    nb::object optional = cx::attr(typing, id<"Optional">());
    nb::object dict_of = cx::attr(typing, id<"Dict">());
    nb::object list_of = cx::attr(typing, id<"List">());
    nb::object str_t = cx::type_object(&PyUnicode_Type);
    nb::object bool_t = cx::type_object(&PyBool_Type);
    nb::object int_t = cx::type_object(&PyLong_Type);
    nb::object float_t = cx::type_object(&PyFloat_Type);
    nb::object list_t = cx::type_object(&PyList_Type);
    nb::object dict_t = cx::type_object(&PyDict_Type);
    nb::object path_t = cx::attr(cx::mod<"pathlib">(), id<"Path">());
    // Wraps a type in Optional for the field lists below; it captures by reference and is used
    // only inside this function.
    auto opt = [&](nb::handle t) { return nb::object(optional[t]); };
    // One shared empty string is enough as a default because strings cannot be changed; fields
    // with list or dict values get a factory instead.
    nb::object empty = nb::str("");

    // AgentStyle
    nb::object style = cx::make_dataclass(
        cx::here::name, "AgentStyle",
        {{"tone", str_t, empty}, {"language_style", str_t, empty}, {"response_length", str_t, empty},
         {"custom_rules", str_t, empty}},
        false, nb::dict(),
        "How an agent talks to end users.\n\n"
        "`tone`: conversation tone (\"profissional\", \"empático e acolhedor\", ...); `language_style`: \"formal\", "
        "\"informal\" or \"neutro\" (other text is used as written); `response_length`: \"conciso\", \"moderado\" or "
        "\"detalhado\" (likewise); `custom_rules`: extra rules, possibly several lines. Empty fields are unset.\n\n"
        "Example: AgentStyle(tone=\"empático e acolhedor\", language_style=\"formal\", response_length=\"moderado\", "
        "custom_rules=\"Sempre se apresente como assistente da empresa.\") renders, after two line breaks, the "
        "heading \"## Estilo de Comunicação\" and one part per set field, a blank line between parts.");
    // The first line of the doc text, up to the "--", follows CPython's convention for built-in
    // functions: the interpreter splits it off as the text signature and shows the rest as
    // documentation.
    add_fast_method(style, method_def<&fast0<&build_style_prompt, "build_style_prompt">>(
                               "build_style_prompt",
                               "build_style_prompt($self, /)\n--\n\n"
                               "The style as a Portuguese Markdown section for an agent's instructions (two leading "
                               "line breaks, a heading, one part per set field); the empty text when no field is "
                               "set."));
    m.attr("AgentStyle") = style;

    m.def("_agent_style_config_to_agent_style", &style_config_to_style, nb::arg("cfg").none(),
          nb::sig("def _agent_style_config_to_agent_style(cfg: AgentStyleConfig) -> AgentStyle"),
          "An AgentStyle with the tone, language style, response length and custom rules of a style template "
          "entry, unchanged.");

    // _AgentConfigs
    nb::object configs = cx::make_dataclass(
        cx::here::name, "_AgentConfigs",
        {{"flow_template", str_t, empty},
         {"flow_keywords", str_t, empty},
         {"interview_questions", str_t, empty},
         {"confirmation_about", str_t, empty},
         {"confirmation_template", str_t, empty},
         {"confirmation_format", str_t, empty},
         {"answer_template", str_t, empty},
         {"answer_context_defaults", opt(any), nb::none()},
         {"usage_description", str_t, empty},
         {"usage_contact_channels_text", str_t, empty},
         {"usage_faq_text", str_t, empty},
         {"usage_how_to_order", str_t, empty},
         {"usage_system_context", str_t, empty},
         {"usage_yaml_instructions", str_t, empty},
         {"knowledge_about", str_t, empty},
         {"knowledge_template", str_t, empty},
         {"knowledge_format", str_t, empty},
         {"knowledge_instructions", str_t, empty},
         {"rag_max_results", opt(int_t), nb::none()},
         {"rag_similarity_threshold", opt(float_t), nb::none()},
         {"embeddings_path", opt(path_t), nb::none()},
         {"data_sources_description", str_t, empty},
         {"has_embeddings", bool_t, nb::bool_(false)},
         {"knowledge_documents", list_of[any], list_t, true},
         {"feedback_protocol_prefix", str_t, nb::str("TKT")},
         {"feedback_email_config", dict_of[nb::make_tuple(str_t, any)], dict_t, true},
         {"feedback_ticket_types", opt(list_of[str_t]), nb::none()},
         {"feedback_yaml_instructions", str_t, empty}},
        true, nb::dict(),
        "The flow, interview, confirmation, answer, usage, knowledge and feedback configurations of one client, "
        "with the network's fall-backs for files the client does not have.");
    m.attr("_AgentConfigs") = configs;

    // _AgentBuildInputs
    nb::object configs_t = configs;
    // The names are used as strings elsewhere: kAgents reads the include switches, and record()
    // entries and the special functions read the rest by attribute. A field renamed here must be
    // renamed there too, or the build raises AttributeError. No entry has a default, so the
    // factory that fills the record has to supply each one.
    std::vector<cx::Field> fields = {
        {"templates_root", path_t},
        {"client", str_t},
        {"include_flow", bool_t},
        {"include_interview", bool_t},
        {"include_answer", bool_t},
        {"include_knowledge", bool_t},
        {"include_confirmation", bool_t},
        {"include_usage", bool_t},
        {"include_onboarding", bool_t},
        {"include_escalation", bool_t},
        {"include_feedback", bool_t},
        {"include_scheduling", bool_t},
        {"include_farewell", bool_t},
        {"agent_configs", configs_t},
        {"triage_keywords", str_t},
        {"triage_custom_instructions", opt(str_t)},
        {"triage_custom_prompt_prefix", opt(str_t)},
        {"triage_custom_prompt_suffix", opt(str_t)},
        {"escalation_config_loaded", bool_t},
        {"escalation_triggers", any},
        {"escalation_channels_config", any},
        {"escalation_channels", any},
        {"escalation_business_hours", any},
        {"escalation_priority_keywords", dict_of[nb::make_tuple(str_t, any)]},
        {"escalation_yaml_instructions", str_t},
        {"scheduling_about", str_t},
        {"scheduling_template", str_t},
        {"scheduling_format", str_t},
        {"scheduling_allow_create", bool_t},
        {"scheduling_allow_reschedule", bool_t},
        {"scheduling_allow_cancel", bool_t},
        {"scheduling_locations", list_of[any]},
        {"feedback_brand_color", any},
        {"feedback_brand_name", any},
        {"feedback_storage_path", opt(path_t)},
        {"custom_tools", opt(dict_of[nb::make_tuple(str_t, list_of)])},
    };
    m.attr("_AgentBuildInputs") = cx::make_dataclass(
        cx::here::name, "_AgentBuildInputs", std::span<const cx::Field>(fields), true, nb::dict(),
        "Everything the standard factory hands to the agent build beyond what the builder context owns.");

    // The prefix can be given by keyword only, and its default "TKT" matches that of the record's
    // feedback_protocol_prefix field.
    m.def("_load_agent_configs", &load_agent_configs, nb::arg("client").none(), nb::kw_only(),
          nb::arg("feedback_protocol_prefix").none() = "TKT",
          nb::sig("def _load_agent_configs(client: str, *, feedback_protocol_prefix: str = 'TKT') -> _AgentConfigs"),
          "The client's per-agent configurations, read once through the template component; a missing file "
          "gives that agent's fall-backs (the ticket prefix falls back to `feedback_protocol_prefix`).");
    cx::publish_builtins(m, {"_agent_style_config_to_agent_style", "_load_agent_configs"});

    // _AgentBuilderContext
    nb::dict ns;
    ns["__doc__"] = nb::str(
        "Per-network builder state of the standard factory: resolves access filters, styles, provider "
        "configuration, per-agent models and MCP servers once, answers per-agent questions, and builds the "
        "standard agents.");
    // The class is made first and its methods are attached afterwards, before it is published on
    // the module at the end.
    nb::object cls = cx::make_class(cx::here::name, "_AgentBuilderContext",
                                    nb::make_tuple(cx::type_object(&PyBaseObject_Type)), ns);
    // For the constructor and _build_agents, which go through nanobind's argument handling; the
    // per-agent accessors use add_fast_method instead.
    auto method = [&](const char* name, nb::object fn) {
        cx::add_method(cls, name, cx::as_builtin(fn, cx::here::name, name));
    };
    // All parameters after self are keyword-only and none has a default, so a caller must name
    // every one and pass None for what it does not have.
    method("__init__",
           nb::cpp_function(
               [](nb::handle self, nb::handle client, nb::handle templates_root, nb::handle user_context,
                  nb::handle agent_filters, nb::handle conditional_prompts, nb::handle filtered_tools,
                  nb::handle yaml_access_config, nb::handle global_style, nb::handle agent_styles,
                  nb::handle load_style_from_template, nb::handle agent_models, nb::handle agent_providers,
                  nb::handle global_single_reply, nb::handle single_reply_agents) {
                   context_init(self, client, templates_root, user_context, agent_filters, conditional_prompts,
                                filtered_tools, yaml_access_config, global_style, agent_styles,
                                load_style_from_template, agent_models, agent_providers, global_single_reply,
                                single_reply_agents);
               },
               nb::arg("self"), nb::kw_only(), nb::arg("client").none(), nb::arg("templates_root").none(),
               nb::arg("user_context").none(), nb::arg("agent_filters").none(),
               nb::arg("conditional_prompts").none(), nb::arg("filtered_tools").none(),
               nb::arg("yaml_access_config").none(), nb::arg("global_style").none(),
               nb::arg("agent_styles").none(), nb::arg("load_style_from_template").none(),
               nb::arg("agent_models").none(), nb::arg("agent_providers").none(),
               nb::arg("global_single_reply").none(), nb::arg("single_reply_agents").none(),
               "Resolves, for one network, the access-filter resolver, the effective styles, the provider "
               "configuration and failover chain, the MCP servers (not connected), the settings, the per-agent "
               "models and providers and the single-reply switches."));
    // Method descriptors give way to an attribute of the same name on the instance. Since
    // guardrails_for, full_instructions and the build steps call accessors through the object, a
    // host can replace one on a single builder and have it used.
    add_fast_method(cls, method_def<&fast1<&is_agent_allowed, "is_agent_allowed", "agent_name">>(
                             "is_agent_allowed",
                             "is_agent_allowed($self, agent_name)\n--\n\n"
                             "Whether the current user may use the agent (the access resolver's answer)."));
    add_fast_method(cls, method_def<&fast1<&conditional_prompts_for, "conditional_prompts_for", "agent_name">>(
                             "conditional_prompts_for",
                             "conditional_prompts_for($self, agent_name)\n--\n\n"
                             "The access-conditional prompt sections of the agent for the current user, or None."));
    // The parameter names appear both as template arguments and in the doc signature. The former
    // decide which keywords bind, so the two must be kept alike.
    add_fast_method(cls, method_def<&fast2<&tools_for, "tools_for", "agent_name", "base_tools">>(
                             "tools_for",
                             "tools_for($self, agent_name, base_tools)\n--\n\n"
                             "`base_tools` after the access filter of the agent (a list, or None)."));
    add_fast_method(cls, method_def<&fast1<&style_for, "style_for", "agent_name">>(
                             "style_for",
                             "style_for($self, agent_name)\n--\n\n"
                             "The agent's communication-style section: its own style completed field by field "
                             "from the global one; the empty text without styles."));
    add_fast_method(cls, method_def<&fast1<&model_for, "model_for", "agent_name">>(
                             "model_for",
                             "model_for($self, agent_name)\n--\n\n"
                             "The agent's model: built from its provider configuration, else its model name, else "
                             "the settings' default model."));
    add_fast_method(cls, method_def<&fast1<&provider_for, "provider_for", "agent_name">>(
                             "provider_for",
                             "provider_for($self, agent_name)\n--\n\n"
                             "The provider name of the agent's provider configuration, or None."));
    add_fast_method(cls, method_def<&fast1<&provider_config_for, "provider_config_for", "agent_name">>(
                             "provider_config_for",
                             "provider_config_for($self, agent_name)\n--\n\n"
                             "The agent's provider configuration, or None."));
    // Takes the display name first and the key second, the order in which Step::guardrails passes
    // them; both are strings, so a swap would not be caught by the type checks.
    add_fast_method(cls, method_def<&fast2<&guardrails_for, "guardrails_for", "agent_display_name", "provider_key">>(
                             "guardrails_for",
                             "guardrails_for($self, agent_display_name, provider_key)\n--\n\n"
                             "The input guardrails of an agent (by display name) for this client and the provider "
                             "of `provider_key`."));
    add_fast_method(cls, method_def<&fast1<&single_reply_for, "single_reply_for", "agent_name">>(
                             "single_reply_for",
                             "single_reply_for($self, agent_name)\n--\n\n"
                             "The agent's single-reply switch: its own entry when listed, else the global one."));
    add_fast_method(cls, method_def<&fast1<&full_instructions, "full_instructions", "agent_name">>(
                             "full_instructions",
                             "full_instructions($self, agent_name)\n--\n\n"
                             "The style section followed by the access-conditional sections, for the agent's "
                             "instructions."));
    // Expects a record with the attributes of _AgentBuildInputs and reads them by name, without
    // checking its type.
    method("_build_agents",
           nb::cpp_function(&build_agents, nb::arg("self"), nb::arg("inputs").none(),
                            "Builds every switched-on and allowed standard agent, in a fixed order, and returns "
                            "them by key (None for an agent not built); configures the process-wide ticket store "
                            "when it builds the feedback agent."));
    m.attr("_AgentBuilderContext") = cls;
}

}  // namespace net_builder
