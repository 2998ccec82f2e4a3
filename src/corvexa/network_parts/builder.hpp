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

#include <initializer_list>
#include <string>
#include <vector>

namespace net_builder {
namespace nb = nanobind;
using namespace nb::literals;
using cx::id;

// ----- small helpers ---------------------------------------------------------------------------

inline nb::object get(nb::handle o, nb::handle name) { return cx::attr(o, name); }

inline bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

inline nb::object item(nb::handle container, nb::handle key) {
    return cx::checked(PyObject_GetItem(container.ptr(), key.ptr()));
}

inline nb::object text_of(nb::handle o) { return cx::checked(PyObject_Str(o.ptr())); }

inline nb::object new_dict() { return cx::checked(PyDict_New()); }
inline nb::object new_list() { return cx::checked(PyList_New(0)); }

inline bool is_missing_file(const nb::python_error& e) { return e.matches(PyExc_FileNotFoundError); }

// Path(a) / b / c ...: the module's own Path, joined as `/` joins.
inline nb::object join_path(nb::handle root, std::initializer_list<nb::handle> parts) {
    nb::object p = cx::call(net::name<"Path">(), root);
    for (nb::handle part : parts) p = cx::checked(PyNumber_TrueDivide(p.ptr(), part.ptr()));
    return p;
}

// A value taken back from a component must be exactly of `type` or None.
inline void check_result(nb::handle v, PyTypeObject* type, const char* what) {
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
    if (nargs > static_cast<Py_ssize_t>(N)) {
        // Counted as Python counts them, `self` included.
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", fn, N + 1,
                     N + 1 == 1 ? "" : "s", nargs + 1, nargs + 1 == 1 ? "was" : "were");
        return false;
    }
    for (size_t i = 0; i < N; ++i) out[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        size_t found = N;
        for (size_t i = 0; i < N; ++i)
            if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
                found = i;
                break;
            }
        if (found == N) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn, key);
            return false;
        }
        if (out[found]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fn, names[found]);
            return false;
        }
        out[found] = args[nargs + k];
    }
    for (size_t i = 0; i < N; ++i)
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", fn, names[i]);
            return false;
        }
    return true;
}

template <class F>
PyObject* guarded(F&& f) noexcept {
    try {
        return f().release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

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

template <nb::object (*Fn)(nb::handle, nb::handle), cx::Lit Name, cx::Lit P1>
PyObject* fast1(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {P1.s};
    PyObject* bound[1];
    if (!bind_args(Name.s, names, args, nargs, kwnames, bound)) return nullptr;
    return guarded([&] { return Fn(self, bound[0]); });
}

template <nb::object (*Fn)(nb::handle, nb::handle, nb::handle), cx::Lit Name, cx::Lit P1, cx::Lit P2>
PyObject* fast2(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {P1.s, P2.s};
    PyObject* bound[2];
    if (!bind_args(Name.s, names, args, nargs, kwnames, bound)) return nullptr;
    return guarded([&] { return Fn(self, bound[0], bound[1]); });
}

// Puts a method descriptor for `def` (which must live as long as the process) on class `cls`.
inline void add_fast_method(nb::handle cls, PyMethodDef* def) {
    nb::object descr = cx::checked(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    nb::setattr(cls, def->ml_name, descr);
}

template <auto Fast>
PyMethodDef* method_def(const char* name, const char* doc) {
    static PyMethodDef def{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Fast)),
                           METH_FASTCALL | METH_KEYWORDS, doc};
    return &def;
}

// ----- AgentStyle ------------------------------------------------------------------------------

// The table's sentence for a known value (matched after str.lower()), else `fallback` + the value
// as stored. A value without `lower` fails with the interpreter's AttributeError.
inline nb::object language_sentence(nb::handle value) {
    nb::object lowered = cx::call_method(value, id<"lower">());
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
    if (count == 0) return nb::borrow(id<"">());
    nb::object list = cx::checked(PyList_New(static_cast<Py_ssize_t>(count)));
    for (size_t i = 0; i < count; ++i) PyList_SET_ITEM(list.ptr(), i, parts[i].release().ptr());
    nb::object body = cx::checked(PyUnicode_Join(id<"\n\n">().ptr(), list.ptr()));
    return cx::concat({id<"\n\n## Estilo de Comunicação\n">(), body});
}

inline nb::object new_style(nb::handle tone, nb::handle language, nb::handle length, nb::handle rules) {
    return cx::call_kw(net::name<"AgentStyle">(), {},
                       {{id<"tone">(), tone},
                        {id<"language_style">(), language},
                        {id<"response_length">(), length},
                        {id<"custom_rules">(), rules}});
}

inline nb::object style_config_to_style(nb::handle cfg) {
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

    nb::object flow_template = empty, flow_keywords = empty;
    try {
        nb::object cfg = cx::call(net::name<"load_flow_config">(), client);
        nb::object t = cx::call_method(cfg, id<"get_flow_template">());
        nb::object k = cx::call_method(cfg, id<"get_flow_keywords">());
        flow_template = t, flow_keywords = k;
    } catch (nb::python_error& e) {
        if (!is_missing_file(e)) throw;
    }

    nb::object interview_questions = empty;
    try {
        interview_questions = get(cx::call(net::name<"load_interview_config">(), client), id<"interview_questions">());
    } catch (nb::python_error& e) {
        if (!is_missing_file(e)) throw;
    }

    nb::object confirmation_about = empty, confirmation_template = empty, confirmation_format = empty;
    try {
        nb::object cfg = cx::call(net::name<"load_confirmation_config">(), client);
        nb::object a = get(cfg, id<"about">());
        nb::object t = get(cfg, id<"template">());
        nb::object f = get(cfg, id<"format">());
        confirmation_about = a, confirmation_template = t, confirmation_format = f;
    } catch (nb::python_error& e) {
        if (!is_missing_file(e)) throw;
    }

    nb::object answer_template = empty, answer_context_defaults = none;
    try {
        nb::object cfg = cx::call(net::name<"load_answer_config">(), client);
        nb::object t = cx::call_method(cfg, id<"get_answer_template">());
        nb::object d = get(cfg, id<"context_defaults">());
        answer_template = t, answer_context_defaults = d;
    } catch (nb::python_error& e) {
        if (!is_missing_file(e)) throw;
    }

    // Usage: what was read before a missing file survives it.
    nb::object usage_description = empty, usage_contact = empty, usage_faq = empty, usage_how_to_order = empty,
               usage_system_context = empty, usage_instructions = empty;
    try {
        nb::object cfg = cx::call(net::name<"load_usage_config">(), client);
        usage_description = get(cfg, id<"description">());
        usage_contact = cx::call_method(cfg, id<"get_contact_channels_text">());
        usage_faq = cx::call_method(cfg, id<"get_faq_text">());
        usage_how_to_order = get(cfg, id<"how_to_order">());
        usage_system_context = get(cfg, id<"system_context">());
        usage_instructions = get(cfg, id<"instructions">());
    } catch (nb::python_error& e) {
        if (!is_missing_file(e)) throw;
    }

    nb::object knowledge_about = empty, knowledge_template = empty, knowledge_format = empty,
               knowledge_instructions = empty, rag_max_results = none, rag_similarity_threshold = none,
               embeddings_path = none, data_sources_description = empty;
    nb::object has_embeddings = nb::bool_(false);
    nb::object knowledge_documents;
    try {
        nb::object cfg = cx::call(net::name<"load_knowledge_config">(), client);
        nb::object about = get(cfg, id<"about">());
        nb::object tmpl = get(cfg, id<"template">());
        nb::object fmt = get(cfg, id<"format">());
        nb::object instr = get(cfg, id<"instructions">());
        nb::object max_results = none, threshold = none, path = none;
        nb::object rag = get(cfg, id<"rag_config">());
        if (cx::truthy(rag)) {
            max_results = get(rag, id<"max_results">());
            threshold = get(rag, id<"similarity_threshold">());
        }
        if (cx::truthy(get(cfg, id<"embeddings_path">())))
            path = cx::call(net::name<"Path">(), get(cfg, id<"embeddings_path">()));
        nb::object sources = cx::call_method(cfg, id<"get_data_source_description">());
        nb::object has_docs = cx::call_method(cfg, id<"has_documents">());
        nb::object docs = cx::checked(PySequence_List(get(cfg, id<"documents">()).ptr()));
        knowledge_about = about, knowledge_template = tmpl, knowledge_format = fmt, knowledge_instructions = instr;
        rag_max_results = max_results, rag_similarity_threshold = threshold, embeddings_path = path;
        data_sources_description = sources, has_embeddings = has_docs, knowledge_documents = docs;
    } catch (nb::python_error& e) {
        if (!is_missing_file(e)) throw;
    }
    if (!knowledge_documents.is_valid()) knowledge_documents = new_list();

    // Feedback: the file's prefix replaces the argument whenever the file loads.
    nb::object prefix = nb::borrow(feedback_protocol_prefix);
    nb::object email, ticket_types = none, feedback_instructions = empty;
    try {
        nb::object cfg = cx::call(net::name<"load_feedback_config">(), client);
        nb::object p = get(cfg, id<"protocol_prefix">());
        check_result(p, &PyUnicode_Type, "protocol_prefix of the feedback configuration");
        prefix = p;
        email = get(cfg, id<"email">());
        ticket_types = cx::call_method(cfg, id<"get_ticket_type_names">());
        feedback_instructions = get(cfg, id<"instructions">());
    } catch (nb::python_error& e) {
        if (!is_missing_file(e)) throw;
        email = nb::object();
        ticket_types = none;
    }
    if (!email.is_valid()) email = new_dict();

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
    const bool load_style = cx::truthy(load_style_from_template);
    const bool single_reply = cx::truthy(global_single_reply);
    cx::check_str(client, "client");
    const std::pair<nb::handle, const char*> maps[] = {
        {agent_filters, "agent_filters"}, {conditional_prompts, "conditional_prompts"},
        {filtered_tools, "filtered_tools"}, {agent_styles, "agent_styles"},
        {agent_models, "agent_models"},   {agent_providers, "agent_providers"},
        {single_reply_agents, "single_reply_agents"}};
    for (const auto& [value, param] : maps) cx::check_exact_or_none(value, &PyDict_Type, param);

    cx::set_attr(self, id<"_templates_root">(), templates_root);
    cx::set_attr(self, id<"_client">(), client);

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
            effective_global = style_config_to_style(get(cfg, id<"global_style">()));
            nb::object entries = cx::call_method(get(cfg, id<"agents">()), id<"items">());
            nb::object it = cx::checked(PyObject_GetIter(entries.ptr()));
            while (PyObject* raw = PyIter_Next(it.ptr())) {
                nb::object pair = nb::steal(raw);
                nb::object key = item(pair, nb::int_(0));
                nb::object converted = style_config_to_style(item(pair, nb::int_(1)));
                if (PyObject_SetItem(effective_styles.ptr(), key.ptr(), converted.ptr()) < 0)
                    throw nb::python_error();
            }
            if (PyErr_Occurred()) throw nb::python_error();
        } catch (nb::python_error& e) {
            if (!is_missing_file(e)) throw;
        }
    }
    if (!global_style.is_none()) effective_global = nb::borrow(global_style);
    if (cx::truthy(agent_styles)) {
        if (PyDict_Update(effective_styles.ptr(), agent_styles.ptr()) < 0) throw nb::python_error();
    }
    cx::set_attr(self, id<"_effective_global">(), effective_global);
    cx::set_attr(self, id<"_effective_agent_styles">(), effective_styles);

    // Provider template. An invalid failover section fails the build; any other failure only costs
    // the template's models, providers and failover chain.
    nb::object template_models = new_dict(), template_providers = new_dict(), failover = nb::none();
    nb::object failover_error = net::late<"corvexa.providers.failover", "FailoverConfigError">();
    bool template_found = false;
    try {
        nb::object cfg = cx::call(net::name<"load_provider_config">(), client);
        template_found = true;
        nb::object models = get(cfg, id<"agent_models">());
        check_result(models, &PyDict_Type, "agent_models of the provider configuration");
        template_models = models;
        nb::object providers = cx::call_method(cfg, id<"to_provider_configs">());
        check_result(providers, &PyDict_Type, "to_provider_configs() of the provider configuration");
        template_providers = providers;
        failover = cx::call_method(cfg, id<"to_failover_config">());
    } catch (nb::python_error& e) {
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
    nb::object specs = cx::call_method(cx::call(net::name<"load_mcp_config">(), client), id<"to_specs">());
    if (cx::truthy(specs)) mcp_runtime = cx::call(instantiate, specs);
    cx::set_attr(self, id<"_mcp_runtime">(), mcp_runtime);

    // Template first, explicit entries on top; the caller's maps are never modified.
    auto merge = [](nb::object from_template, nb::handle explicit_map) -> nb::object {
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
    if (!cx::truthy(models)) models = new_dict();
    if (!cx::truthy(providers)) providers = new_dict();
    cx::set_attr(self, id<"_agent_models">(), models);
    cx::set_attr(self, id<"_agent_providers">(), providers);

    nb::object cache = new_dict();
    if (cx::truthy(providers)) {
        nb::object build = net::late<"corvexa.utils.wirelane", "build_model_for_agent">();
        nb::object entries = cx::checked(PyDict_Items(providers.ptr()));
        for (nb::handle pair : entries) {
            nb::object key = item(pair, nb::int_(0));
            nb::object provider_config = item(pair, nb::int_(1));
            try {
                nb::object model = cx::call(build, provider_config);
                if (PyDict_SetItem(cache.ptr(), key.ptr(), model.ptr()) < 0) throw nb::python_error();
            } catch (nb::python_error& e) {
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
        nb::object enabled = cx::attr_opt(failover, id<"enabled">());
        failover_enabled = enabled.is_valid() && cx::truthy(enabled);
    }
    if (failover_enabled && (cx::truthy(providers) || cx::truthy(models)))
        cx::log(net::logger(), cx::WARNING,
                "provider failover is enabled together with agent_providers/agent_models; RunConfig from the "
                "failover chain overrides per-agent models for the whole turn (#490).");

    cx::set_attr(self, id<"_global_single_reply">(), nb::bool_(single_reply));
    cx::set_attr(self, id<"_single_reply_agents">(), single_reply_agents);
}

// ----- _AgentBuilderContext: per-agent accessors -----------------------------------------------

inline nb::object is_agent_allowed(nb::handle self, nb::handle agent_name) {
    cx::check_str(agent_name, "agent_name");
    return cx::call_method(get(self, id<"_access_resolver">()), id<"is_agent_allowed">(), agent_name);
}

inline nb::object conditional_prompts_for(nb::handle self, nb::handle agent_name) {
    cx::check_str(agent_name, "agent_name");
    nb::object text = cx::call_method(get(self, id<"_access_resolver">()), id<"get_conditional_content">(), agent_name);
    check_result(text, &PyUnicode_Type, "get_conditional_content() of the access resolver");
    return text;
}

inline nb::object tools_for(nb::handle self, nb::handle agent_name, nb::handle base_tools) {
    cx::check_str(agent_name, "agent_name");
    cx::check_list(base_tools, "base_tools");
    nb::object tools =
        cx::call_method(get(self, id<"_access_resolver">()), id<"get_filtered_tools">(), agent_name, base_tools);
    check_result(tools, &PyList_Type, "get_filtered_tools() of the access resolver");
    return tools;
}

inline nb::object render_style(nb::handle style) {
    nb::object text = cx::call_method(style, id<"build_style_prompt">());
    check_result(text, &PyUnicode_Type, "build_style_prompt()");
    return text;
}

inline nb::object style_for(nb::handle self, nb::handle agent_name) {
    cx::check_str(agent_name, "agent_name");
    nb::object styles = get(self, id<"_effective_agent_styles">());
    nb::object own = cx::truthy(styles) ? cx::mapping_get(styles, agent_name) : nb::none();
    nb::object global = get(self, id<"_effective_global">());
    const bool has_own = cx::truthy(own), has_global = cx::truthy(global);
    if (has_own && has_global) {
        // Field by field: the agent's value when set, else the global one.
        auto pick = [&](nb::handle name) {
            nb::object v = get(own, name);
            return cx::truthy(v) ? v : get(global, name);
        };
        nb::object tone = pick(id<"tone">());
        nb::object language = pick(id<"language_style">());
        nb::object length = pick(id<"response_length">());
        nb::object rules = pick(id<"custom_rules">());
        return render_style(cx::call(net::name<"AgentStyle">(), tone, language, length, rules));
    }
    if (has_own) return render_style(own);
    if (has_global) return render_style(global);
    return nb::borrow(id<"">());
}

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
    if (!cx::truthy(entry)) return nb::none();
    nb::object provider = get(entry, id<"provider">());
    check_result(provider, &PyUnicode_Type, "provider of the provider configuration");
    return provider;
}

inline nb::object provider_config_for(nb::handle self, nb::handle agent_name) {
    cx::check_str(agent_name, "agent_name");
    return cx::mapping_get(get(self, id<"_agent_providers">()), agent_name);
}

inline nb::object guardrails_for(nb::handle self, nb::handle agent_display_name, nb::handle provider_key) {
    cx::check_str(agent_display_name, "agent_display_name");
    cx::check_str(provider_key, "provider_key");
    nb::object fn = net::name<"get_guardrails_for_agent">();
    nb::object root = get(self, id<"_templates_root">());
    nb::object client = get(self, id<"_client">());
    nb::object provider = cx::call_method(self, id<"provider_for">(), provider_key);
    nb::object guardrails = cx::call_kw(fn, {agent_display_name, root},
                                        {{id<"template_name">(), client}, {id<"provider_name">(), provider}});
    check_result(guardrails, &PyList_Type, "get_guardrails_for_agent()");
    return guardrails;
}

inline nb::object single_reply_for(nb::handle self, nb::handle agent_name) {
    cx::check_str(agent_name, "agent_name");
    nb::object listed = get(self, id<"_single_reply_agents">());
    if (cx::truthy(listed) && contains(listed, agent_name)) return item(listed, agent_name);
    return get(self, id<"_global_single_reply">());
}

inline nb::object full_instructions(nb::handle self, nb::handle agent_name) {
    cx::check_str(agent_name, "agent_name");
    nb::object style = cx::call_method(self, id<"style_for">(), agent_name);
    nb::object conditional = cx::call_method(self, id<"conditional_prompts_for">(), agent_name);
    if (cx::truthy(conditional)) return cx::concat({text_of(style), text_of(conditional)});
    check_result(style, &PyUnicode_Type, "style_for()");
    return style;
}

// ----- _AgentBuilderContext._build_agents ------------------------------------------------------

// The accessors of one agent, called through the instance (a host may wrap them on it).
struct Resolve {
    nb::handle ctx;
    nb::handle key;
    nb::object display;
    nb::handle table;  // custom tools per agent key

    nb::object guardrails() const { return cx::call_method(ctx, id<"guardrails_for">(), display, key); }
    nb::object style() const { return cx::call_method(ctx, id<"full_instructions">(), key); }
    nb::object single_reply() const { return cx::call_method(ctx, id<"single_reply_for">(), key); }
    nb::object model() const { return cx::call_method(ctx, id<"model_for">(), key); }
    nb::object tools() const {
        nb::object base = contains(table, key) ? item(table, key) : new_list();
        return cx::call_method(ctx, id<"tools_for">(), key, base);
    }
};

inline nb::object build_agents(nb::handle self, nb::handle inputs) {
    nb::object C = get(inputs, id<"agent_configs">());
    nb::object custom_tools = get(inputs, id<"custom_tools">());
    nb::object table = cx::truthy(custom_tools) ? custom_tools : new_dict();
    nb::object client = get(inputs, id<"client">());
    nb::object root = get(inputs, id<"templates_root">());

    auto resolve = [&](nb::handle key, const char* display) { return Resolve{self, key, nb::str(display), table}; };
    auto allowed = [&](nb::handle include, nb::handle key) {
        return cx::truthy(include) && cx::truthy(cx::call_method(self, id<"is_agent_allowed">(), key));
    };

    nb::object none = nb::none();
    nb::object triage, flow = none, interview = none, answer = none, knowledge = none, confirmation = none,
                       farewell = none, scheduling = none, usage = none, escalation = none, feedback = none,
                       onboarding = none;

    {
        Resolve r = resolve(id<"triage">(), "Triage Agent");
        nb::object keywords = get(inputs, id<"triage_keywords">());
        nb::object guardrails = r.guardrails();
        nb::object style = r.style();
        nb::object model = r.model();
        nb::object tools = r.tools();
        triage = cx::call_kw(net::name<"create_triage_agent">(), {},
                             {{id<"keywords_text">(), keywords},
                              {id<"guardrails">(), guardrails},
                              {id<"style_instructions">(), style},
                              {id<"model">(), model},
                              {id<"tools">(), tools},
                              {id<"custom_instructions">(), get(inputs, id<"triage_custom_instructions">())},
                              {id<"custom_prompt_prefix">(), get(inputs, id<"triage_custom_prompt_prefix">())},
                              {id<"custom_prompt_suffix">(), get(inputs, id<"triage_custom_prompt_suffix">())}});
    }

    if (allowed(get(inputs, id<"include_flow">()), id<"flow">())) {
        Resolve r = resolve(id<"flow">(), "Flow Agent");
        nb::object tmpl = get(C, id<"flow_template">());
        nb::object keywords = get(C, id<"flow_keywords">());
        nb::object guardrails = r.guardrails();
        nb::object style = r.style();
        nb::object single = r.single_reply();
        nb::object model = r.model();
        nb::object tools = r.tools();
        flow = cx::call_kw(net::name<"create_flow_agent">(), {},
                           {{id<"flow_template">(), tmpl},
                            {id<"flow_keywords">(), keywords},
                            {id<"guardrails">(), guardrails},
                            {id<"style_instructions">(), style},
                            {id<"single_reply">(), single},
                            {id<"model">(), model},
                            {id<"tools">(), tools}});
    }

    if (allowed(get(inputs, id<"include_interview">()), id<"interview">())) {
        Resolve r = resolve(id<"interview">(), "Interview Agent");
        nb::object tmpl = get(C, id<"flow_template">());
        nb::object questions = get(C, id<"interview_questions">());
        nb::object tools = r.tools();
        nb::object guardrails = r.guardrails();
        nb::object style = r.style();
        nb::object single = r.single_reply();
        nb::object model = r.model();
        interview = cx::call_kw(net::name<"create_interview_agent">(), {},
                                {{id<"interview_template">(), tmpl},
                                 {id<"interview_questions">(), questions},
                                 {id<"tools">(), tools},
                                 {id<"guardrails">(), guardrails},
                                 {id<"style_instructions">(), style},
                                 {id<"single_reply">(), single},
                                 {id<"model">(), model}});
    }

    if (allowed(get(inputs, id<"include_answer">()), id<"answer">())) {
        Resolve r = resolve(id<"answer">(), "Answer Agent");
        nb::object tmpl = get(C, id<"answer_template">());
        nb::object defaults = get(C, id<"answer_context_defaults">());
        nb::object values = none, announce = none;
        if (cx::truthy(defaults)) {
            nb::object v = get(defaults, id<"values">());
            if (cx::truthy(v)) values = cx::call(cx::type_object(&PyDict_Type), v);
            announce = get(defaults, id<"announce_template">());
        }
        nb::object guardrails = r.guardrails();
        nb::object style = r.style();
        nb::object single = r.single_reply();
        nb::object model = r.model();
        nb::object tools = r.tools();
        answer = cx::call_kw(net::name<"create_answer_agent">(), {},
                             {{id<"answer_template">(), tmpl},
                              {id<"context_defaults_values">(), values},
                              {id<"context_defaults_announce_template">(), announce},
                              {id<"guardrails">(), guardrails},
                              {id<"style_instructions">(), style},
                              {id<"single_reply">(), single},
                              {id<"model">(), model},
                              {id<"tools">(), tools}});
    }

    if (allowed(get(inputs, id<"include_knowledge">()), id<"knowledge">())) {
        Resolve r = resolve(id<"knowledge">(), "Knowledge Agent");
        nb::object model = r.model();
        nb::object provider_config = cx::call_method(self, id<"provider_config_for">(), id<"knowledge">());
        nb::object override_client = none, override_model = none;
        if (cx::truthy(provider_config)) {
            nb::object provider_client = net::late<"corvexa.utils.wirelane", "_get_provider_client">();
            override_client = cx::call(provider_client, provider_config);
            override_model = get(provider_config, id<"model">());
        }
        nb::object about = get(C, id<"knowledge_about">());
        nb::object tmpl = get(C, id<"knowledge_template">());
        nb::object fmt = get(C, id<"knowledge_format">());
        nb::object instr = get(C, id<"knowledge_instructions">());
        nb::object embeddings = get(C, id<"embeddings_path">());
        nb::object sources = get(C, id<"data_sources_description">());
        nb::object max_results = get(C, id<"rag_max_results">());
        nb::object threshold = get(C, id<"rag_similarity_threshold">());
        nb::object has_embeddings = get(C, id<"has_embeddings">());
        nb::object tools = r.tools();
        nb::object guardrails = r.guardrails();
        nb::object style = r.style();
        nb::object single = r.single_reply();
        nb::object documents = get(C, id<"knowledge_documents">());
        nb::object base_dir = join_path(root, {client});
        knowledge = cx::call_kw(net::name<"create_knowledge_agent">(), {},
                                {{id<"knowledge_about">(), about},
                                 {id<"knowledge_template">(), tmpl},
                                 {id<"knowledge_format">(), fmt},
                                 {id<"knowledge_instructions">(), instr},
                                 {id<"embeddings_path">(), embeddings},
                                 {id<"data_sources_description">(), sources},
                                 {id<"rag_max_results">(), max_results},
                                 {id<"rag_similarity_threshold">(), threshold},
                                 {id<"include_rag_tool">(), has_embeddings},
                                 {id<"tools">(), tools},
                                 {id<"guardrails">(), guardrails},
                                 {id<"style_instructions">(), style},
                                 {id<"single_reply">(), single},
                                 {id<"model">(), model},
                                 {id<"rag_override_client">(), override_client},
                                 {id<"rag_override_model">(), override_model},
                                 {id<"documents">(), documents},
                                 {id<"documents_base_dir">(), base_dir}});
    }

    if (allowed(get(inputs, id<"include_confirmation">()), id<"confirmation">())) {
        Resolve r = resolve(id<"confirmation">(), "Confirmation Agent");
        nb::object about = get(C, id<"confirmation_about">());
        nb::object tmpl = get(C, id<"confirmation_template">());
        nb::object fmt = get(C, id<"confirmation_format">());
        nb::object guardrails = r.guardrails();
        nb::object style = r.style();
        nb::object single = r.single_reply();
        nb::object model = r.model();
        nb::object tools = r.tools();
        confirmation = cx::call_kw(net::name<"create_confirmation_agent">(), {},
                                   {{id<"confirmation_about">(), about},
                                    {id<"confirmation_template">(), tmpl},
                                    {id<"confirmation_format">(), fmt},
                                    {id<"guardrails">(), guardrails},
                                    {id<"style_instructions">(), style},
                                    {id<"single_reply">(), single},
                                    {id<"model">(), model},
                                    {id<"tools">(), tools}});
    }

    if (allowed(get(inputs, id<"include_farewell">()), id<"farewell">())) {
        Resolve r = resolve(id<"farewell">(), "Farewell Agent");
        nb::object guardrails = r.guardrails();
        nb::object style = r.style();
        nb::object model = r.model();
        farewell = cx::call_kw(net::name<"create_farewell_agent">(), {},
                               {{id<"guardrails">(), guardrails},
                                {id<"style_instructions">(), style},
                                {id<"model">(), model}});
    }

    if (allowed(get(inputs, id<"include_scheduling">()), id<"scheduling">())) {
        Resolve r = resolve(id<"scheduling">(), "Scheduling Agent");
        nb::object about = get(inputs, id<"scheduling_about">());
        nb::object tmpl = get(inputs, id<"scheduling_template">());
        nb::object fmt = get(inputs, id<"scheduling_format">());
        nb::object guardrails = r.guardrails();
        nb::object style = r.style();
        nb::object single = r.single_reply();
        nb::object model = r.model();
        // The host's own scheduling tools, unfiltered; none leaves the choice to the factory.
        nb::object tools = cx::call_method(table, id<"get">(), id<"scheduling">());
        scheduling = cx::call_kw(net::name<"create_scheduling_agent">(), {},
                                 {{id<"scheduling_about">(), about},
                                  {id<"scheduling_template">(), tmpl},
                                  {id<"scheduling_format">(), fmt},
                                  {id<"guardrails">(), guardrails},
                                  {id<"style_instructions">(), style},
                                  {id<"single_reply">(), single},
                                  {id<"model">(), model},
                                  {id<"tools">(), tools},
                                  {id<"allow_create">(), get(inputs, id<"scheduling_allow_create">())},
                                  {id<"allow_reschedule">(), get(inputs, id<"scheduling_allow_reschedule">())},
                                  {id<"allow_cancel">(), get(inputs, id<"scheduling_allow_cancel">())},
                                  {id<"locations">(), get(inputs, id<"scheduling_locations">())}});
    }

    if (allowed(get(inputs, id<"include_usage">()), id<"usage">())) {
        Resolve r = resolve(id<"usage">(), "Usage Agent");
        nb::object description = get(C, id<"usage_description">());
        nb::object contact = get(C, id<"usage_contact_channels_text">());
        nb::object faq = get(C, id<"usage_faq_text">());
        nb::object how_to_order = get(C, id<"usage_how_to_order">());
        nb::object system_context = get(C, id<"usage_system_context">());
        nb::object instructions = get(C, id<"usage_yaml_instructions">());
        nb::object guardrails = r.guardrails();
        nb::object style = r.style();
        nb::object single = r.single_reply();
        nb::object model = r.model();
        nb::object tools = r.tools();
        usage = cx::call_kw(net::name<"create_usage_agent">(), {},
                            {{id<"usage_description">(), description},
                             {id<"contact_channels_text">(), contact},
                             {id<"faq_text">(), faq},
                             {id<"how_to_order">(), how_to_order},
                             {id<"system_context">(), system_context},
                             {id<"yaml_instructions">(), instructions},
                             {id<"guardrails">(), guardrails},
                             {id<"style_instructions">(), style},
                             {id<"single_reply">(), single},
                             {id<"model">(), model},
                             {id<"tools">(), tools}});
    }

    if (allowed(get(inputs, id<"include_escalation">()), id<"escalation">())) {
        Resolve r = resolve(id<"escalation">(), "Escalation Agent");
        nb::object triggers = cx::call(net::name<"format_escalation_triggers">(), get(inputs, id<"escalation_triggers">()));
        nb::object channels_config =
            cx::truthy(get(inputs, id<"escalation_config_loaded">())) ? get(inputs, id<"escalation_channels_config">())
                                                                       : none;
        nb::object channels =
            cx::call(net::name<"format_escalation_channels">(), channels_config, get(inputs, id<"escalation_channels">()));
        nb::object business_hours = get(inputs, id<"escalation_business_hours">());
        nb::object priority = get(inputs, id<"escalation_priority_keywords">());
        nb::object urgent = cx::call_method(priority, id<"get">(), nb::str("urgent"));
        nb::object high = cx::call_method(priority, id<"get">(), nb::str("high"));
        nb::object tools = r.tools();
        nb::object guardrails = r.guardrails();
        nb::object instructions = get(inputs, id<"escalation_yaml_instructions">());
        nb::object style = r.style();
        nb::object single = r.single_reply();
        nb::object model = r.model();
        escalation = cx::call_kw(net::name<"create_escalation_agent">(), {},
                                 {{id<"escalation_triggers">(), triggers},
                                  {id<"escalation_channels">(), channels},
                                  {id<"business_hours">(), business_hours},
                                  {id<"priority_keywords_urgent">(), urgent},
                                  {id<"priority_keywords_high">(), high},
                                  {id<"tools">(), tools},
                                  {id<"guardrails">(), guardrails},
                                  {id<"yaml_instructions">(), instructions},
                                  {id<"style_instructions">(), style},
                                  {id<"single_reply">(), single},
                                  {id<"model">(), model}});
    }

    if (allowed(get(inputs, id<"include_feedback">()), id<"feedback">())) {
        Resolve r = resolve(id<"feedback">(), "Feedback Agent");
        // A key of the client's e-mail section wins over the factory's colour and name.
        nb::object email = get(C, id<"feedback_email_config">());
        nb::object color = cx::call_method(email, id<"get">(), nb::str("brand_color"), get(inputs, id<"feedback_brand_color">()));
        nb::object brand = cx::call_method(email, id<"get">(), nb::str("brand_name"), get(inputs, id<"feedback_brand_name">()));
        nb::object sla = cx::call_method(email, id<"get">(), nb::str("sla_message"), nb::str("Retornaremos em até 24h úteis."));
        nb::object prefix = get(C, id<"feedback_protocol_prefix">());
        nb::object ticket_types = get(C, id<"feedback_ticket_types">());
        nb::object tools = r.tools();
        nb::object guardrails = r.guardrails();
        nb::object instructions = get(C, id<"feedback_yaml_instructions">());
        nb::object style = r.style();
        nb::object single = r.single_reply();
        nb::object model = r.model();
        feedback = cx::call_kw(net::name<"create_feedback_agent">(), {},
                               {{id<"protocol_prefix">(), prefix},
                                {id<"email_brand_color">(), color},
                                {id<"email_brand_name">(), brand},
                                {id<"email_sla_message">(), sla},
                                {id<"ticket_types">(), ticket_types},
                                {id<"tools">(), tools},
                                {id<"guardrails">(), guardrails},
                                {id<"yaml_instructions">(), instructions},
                                {id<"style_instructions">(), style},
                                {id<"single_reply">(), single},
                                {id<"model">(), model}});
        nb::object storage_path = get(inputs, id<"feedback_storage_path">());
        if (!cx::truthy(storage_path)) storage_path = join_path(root, {client, nb::str("tickets.json")});
        // Process-wide: the last network built with a feedback agent sets the ticket store.
        cx::call_kw(net::name<"configure_feedback_storage">(), {},
                    {{id<"protocol_prefix">(), get(C, id<"feedback_protocol_prefix">())},
                     {id<"email_brand_color">(), color},
                     {id<"email_brand_name">(), brand},
                     {id<"email_sla_message">(), sla},
                     {id<"allowed_ticket_types">(), get(C, id<"feedback_ticket_types">())},
                     {id<"storage_path">(), storage_path}});
    }

    if (allowed(get(inputs, id<"include_onboarding">()), id<"onboarding">())) {
        Resolve r = resolve(id<"onboarding">(), "Onboarding Agent");
        nb::object fields = new_list();
        try {
            nb::object cfg = cx::call(net::name<"load_onboarding_config">(), client);
            nb::object field_type = net::late<"corvexa.prompts.onboarding", "OnboardingField">();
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
            if (!is_missing_file(e)) throw;
            fields = new_list();
        }
        nb::object tools = r.tools();
        nb::object guardrails = r.guardrails();
        nb::object style = r.style();
        nb::object single = r.single_reply();
        nb::object model = r.model();
        onboarding = cx::call_kw(net::name<"create_onboarding_agent">(), {},
                                 {{id<"required_fields">(), fields},
                                  {id<"tools">(), tools},
                                  {id<"guardrails">(), guardrails},
                                  {id<"style_instructions">(), style},
                                  {id<"single_reply">(), single},
                                  {id<"model">(), model}});
    }

    nb::dict agents;
    agents["triage"] = triage;
    agents["flow"] = flow;
    agents["interview"] = interview;
    agents["answer"] = answer;
    agents["knowledge"] = knowledge;
    agents["confirmation"] = confirmation;
    agents["usage"] = usage;
    agents["scheduling"] = scheduling;
    agents["escalation"] = escalation;
    agents["feedback"] = feedback;
    agents["farewell"] = farewell;
    agents["onboarding"] = onboarding;
    return std::move(agents);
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
    auto opt = [&](nb::handle t) { return nb::object(optional[t]); };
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
    nb::object cls = cx::make_class(cx::here::name, "_AgentBuilderContext",
                                    nb::make_tuple(cx::type_object(&PyBaseObject_Type)), ns);
    auto method = [&](const char* name, nb::object fn) { net::add_method(m, cls, name, std::move(fn)); };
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
    add_fast_method(cls, method_def<&fast1<&is_agent_allowed, "is_agent_allowed", "agent_name">>(
                             "is_agent_allowed",
                             "is_agent_allowed($self, agent_name)\n--\n\n"
                             "Whether the current user may use the agent (the access resolver's answer)."));
    add_fast_method(cls, method_def<&fast1<&conditional_prompts_for, "conditional_prompts_for", "agent_name">>(
                             "conditional_prompts_for",
                             "conditional_prompts_for($self, agent_name)\n--\n\n"
                             "The access-conditional prompt sections of the agent for the current user, or None."));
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
    method("_build_agents",
           nb::cpp_function(&build_agents, nb::arg("self"), nb::arg("inputs").none(),
                            "Builds every switched-on and allowed standard agent, in a fixed order, and returns "
                            "them by key (None for an agent not built); configures the process-wide ticket store "
                            "when it builds the feedback agent."));
    m.attr("_AgentBuilderContext") = cls;
}

}  // namespace net_builder
