// Instructions of the scheduling agent: classify the request (consult free slots, book, cancel,
// reschedule), gather the fields, call the matching tool once. Two optional blocks follow the
// steps: the tenant's write permissions and, with several service locations, the choice of one.
#include "cx/py.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModule = "corvexa.prompts.scheduling";

constexpr const char* kIntroHead =
    "\n"
    "Você é um agente de agendamento especializado.\n"
    "Você trata pedidos do usuário relacionados a marcar, remarcar, cancelar ou consultar horários disponíveis.\n"
    "Quando a solicitação não for de agendamento, peça que o triage_agent direcione ao agente apropriado.\n"
    "\n"
    "Escopo de atuação:\n";
constexpr const char* kTemplateHead = "\n"
                                      "[TEMPLATE]\n";
constexpr const char* kFormatHead = "\n"
                                    "[FORMAT]\n";
constexpr const char* kBlockTail = "\n";

constexpr const char* kAllowedHead =
    "\n"
    "[AÇÕES PERMITIDAS]\n"
    "As seguintes ações de agendamento ESTÃO habilitadas neste atendimento e você DEVE atendê-las normalmente quando solicitadas:\n"
    "- Consultar horários disponíveis.\n";
constexpr const char* kUnavailableHead =
    "\n"
    "\n"
    "[AÇÕES NÃO DISPONÍVEIS]\n"
    "As seguintes ações NÃO estão habilitadas neste atendimento:\n";
constexpr const char* kRulesTail =
    "\n"
    "\n"
    "[REGRAS DE RESTRIÇÃO]\n"
    "- NUNCA recuse uma ação listada em [AÇÕES PERMITIDAS] alegando indisponibilidade — ela DEVE ser executada normalmente.\n"
    "- Recuse APENAS as ações listadas em [AÇÕES NÃO DISPONÍVEIS]; ao recusar, direcione o usuário ao contato com o estabelecimento.\n"
    "- NUNCA chame a ferramenta correspondente a uma ação NÃO disponível, mesmo que ela apareça acidentalmente.\n"
    "- A indisponibilidade de uma ação NÃO se estende às demais — trate cada solicitação isoladamente.\n";

constexpr const char* kLocationsHead =
    "\n"
    "[LOCAIS]\n"
    "Este atendimento opera em mais de um local. Antes de qualquer pergunta sobre tipo/data/horário, você DEVE:\n"
    "1. Listar TODOS os locais abaixo (nome + cidade) e pedir que o usuário escolha por número, nome ou cidade.\n"
    "2. Aguardar a escolha do usuário e fixar o ``location_id`` correspondente para o restante da conversa.\n"
    "3. Repassar o ``location_id`` escolhido em toda chamada subsequente (list_available_slots, create_appointment, reschedule_appointment).\n"
    "4. Ao confirmar um agendamento, inclua o endereço completo e o link de mapa quando disponíveis.\n"
    "5. Se o usuário pedir um local fora da janela declarada, recuse com clareza e ofereça os locais elegíveis na data desejada.\n"
    "\n"
    "Locais disponíveis:\n";

struct WriteAction {
    const char* name;
    const char* label;
    const char* enabled_bullet;
    const char* disabled_bullet;
};

// Book, reschedule, cancel: every list and block built here follows this order.
constexpr WriteAction kWriteActions[] = {
    {"create_appointment", "marcar novos agendamentos", "Marcar novos agendamentos.",
     "Marcar novos agendamentos: oriente o usuário a entrar em contato direto com o estabelecimento responsável para abrir um agendamento."},
    {"reschedule_appointment", "remarcar agendamentos existentes", "Remarcar agendamentos existentes.",
     "Remarcar agendamentos existentes: oriente o usuário a entrar em contato direto com o estabelecimento responsável para remarcar."},
    {"cancel_appointment", "cancelar agendamentos existentes", "Cancelar agendamentos existentes.",
     "Cancelar agendamentos existentes: oriente o usuário a entrar em contato direto com o estabelecimento responsável para cancelar."},
};

// The distinct entries of `disabled` that name a write action. Entries naming nothing (a
// misspelling, another letter case) disable nothing, so the tenant's restriction would vanish
// from the prompt unnoticed: they are reported in the log.
nb::set collect_disabled(nb::handle disabled, nb::handle labels) {
    nb::set known, unknown_seen;
    nb::list unknown;
    for (nb::handle entry : disabled) {
        int is_known = PySequence_Contains(labels.ptr(), entry.ptr());
        if (is_known < 0) throw nb::python_error();
        if (is_known) {
            known.add(entry);
        } else if (!unknown_seen.contains(entry)) {
            unknown_seen.add(entry);
            unknown.append(entry);
        }
    }
    if (nb::len(unknown) > 0) {
        nb::object names = nb::steal(PySequence_List(labels.ptr()));
        if (!names.is_valid()) throw nb::python_error();
        cx::log(cx::logger(kModule), cx::WARNING,
                "disabled_actions holds unknown scheduling action names %r; they disable nothing "
                "(known names: %r)",
                unknown, names);
    }
    return known;
}

nb::str build_restrictions_block(nb::object disabled) {
    nb::object module = cx::import(kModule);
    nb::set off = collect_disabled(disabled, module.attr("_ACTION_LABELS"));
    nb::object enabled_bullets = module.attr("_ENABLED_BULLETS");
    nb::object disabled_bullets = module.attr("_DISABLED_BULLETS");
    nb::list enabled_lines, disabled_lines;
    for (nb::handle name : module.attr("_ALL_TOGGLEABLE")) {
        if (off.contains(name)) disabled_lines.append(nb::str("- ") + nb::str(disabled_bullets[name]));
        else enabled_lines.append(nb::str("- ") + nb::str(enabled_bullets[name]));
    }
    nb::list parts;
    parts.append(nb::str(kAllowedHead));
    parts.append(cx::join("\n", enabled_lines));
    parts.append(nb::str(kUnavailableHead));
    parts.append(cx::join("\n", disabled_lines));
    parts.append(nb::str(kRulesTail));
    return cx::join("", parts);
}

// One field of a location given as a mapping or as a record with attributes, as text.
nb::object location_field(nb::handle entry, nb::handle key) {
    cx::check_str(key, "key");
    nb::object mapping_abc = cx::import("collections.abc").attr("Mapping");
    int is_mapping = PyObject_IsInstance(entry.ptr(), mapping_abc.ptr());
    if (is_mapping < 0) throw nb::python_error();
    nb::object value;
    if (is_mapping) {
        value = entry.attr("get")(key, nb::str(""));
    } else {
        // Only a missing attribute gives the default; any other failure of the lookup propagates.
        PyObject* found = PyObject_GetAttr(entry.ptr(), key.ptr());
        if (found) {
            value = nb::steal(found);
        } else {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            value = nb::str("");
        }
    }
    if (value.is_none()) return nb::str("");
    if (PyUnicode_Check(value.ptr())) return value;
    return nb::str(value);
}

nb::str build_locations_block(nb::object locations) {
    nb::list lines;
    long number = 0;
    for (nb::handle entry : locations) {
        ++number;
        nb::object name = location_field(entry, nb::str("name"));
        if (!cx::truthy(name)) name = location_field(entry, nb::str("id"));
        nb::object city = location_field(entry, nb::str("city"));
        nb::object window_start = location_field(entry, nb::str("window_start"));
        nb::object window_end = location_field(entry, nb::str("window_end"));
        nb::object address = location_field(entry, nb::str("address_full"));
        nb::object maps_url = location_field(entry, nb::str("maps_url"));
        nb::object location_id = location_field(entry, nb::str("id"));

        nb::list header;
        header.append(nb::str(nb::int_(number)));
        header.append(nb::str(". "));
        header.append(name);
        if (cx::truthy(city)) {
            header.append(nb::str(" — "));
            header.append(city);
        }
        if (cx::truthy(location_id)) {
            header.append(nb::str(" (id: "));
            header.append(location_id);
            header.append(nb::str(")"));
        }
        lines.append(cx::join("", header));

        if (cx::truthy(window_start) || cx::truthy(window_end)) {
            nb::list window;
            window.append(nb::str("   Janela: "));
            window.append(window_start);
            window.append(nb::str(" até "));
            window.append(window_end);
            lines.append(cx::join("", window).attr("rstrip")());
        }
        if (cx::truthy(address)) lines.append(nb::str("   Endereço: ") + nb::str(address));
        if (cx::truthy(maps_url)) lines.append(nb::str("   Mapa: ") + nb::str(maps_url));
    }
    nb::list parts;
    parts.append(nb::str(kLocationsHead));
    parts.append(cx::join("\n", lines));
    parts.append(nb::str("\n"));
    return cx::join("", parts);
}

nb::str text_block(const char* head, nb::handle text) {
    nb::list parts;
    parts.append(nb::str(head));
    parts.append(text);
    parts.append(nb::str(kBlockTail));
    return cx::join("", parts);
}

nb::str get_scheduling_prompt(nb::object scheduling_about, nb::object scheduling_template,
                              nb::object scheduling_format, nb::object disabled_actions, nb::object locations) {
    cx::check_str(scheduling_about, "scheduling_about");
    cx::check_str(scheduling_template, "scheduling_template");
    cx::check_str(scheduling_format, "scheduling_format");
    nb::object module = cx::import(kModule);

    // Only an empty text falls back: blanks are a value.
    auto or_default = [&](nb::object text, const char* default_name) {
        return PyUnicode_GET_LENGTH(text.ptr()) ? text : module.attr(default_name);
    };
    nb::object about = or_default(scheduling_about, "DEFAULT_SCHEDULING_ABOUT");
    nb::object templ = or_default(scheduling_template, "DEFAULT_SCHEDULING_TEMPLATE");
    nb::object fmt = or_default(scheduling_format, "DEFAULT_SCHEDULING_FORMAT");

    nb::list sections;
    sections.append(text_block(kIntroHead, about));
    for (const char* name : {"SCHEDULING_MODULES", "SCHEDULING_READ", "SCHEDULING_INTENT", "SCHEDULING_GATHER",
                             "SCHEDULING_TOOL", "SCHEDULING_CONFIRM"})
        sections.append(module.attr(name));
    sections.append(text_block(kTemplateHead, templ));
    sections.append(text_block(kFormatHead, fmt));
    sections.append(module.attr("SCHEDULING_OUTPUT"));

    nb::set off = collect_disabled(disabled_actions, module.attr("_ACTION_LABELS"));
    if (nb::len(off) > 0) {
        nb::list ordered;
        bool all_off = true;
        for (nb::handle name : module.attr("_ALL_TOGGLEABLE")) {
            if (off.contains(name)) ordered.append(name);
            else all_off = false;
        }
        if (all_off) sections.append(module.attr("_FALLBACK_ALL_OFF"));
        else sections.append(build_restrictions_block(ordered));
    }

    Py_ssize_t location_count = PyObject_Length(locations.ptr());
    if (location_count < 0) throw nb::python_error();
    // One location needs no choice.
    if (location_count > 1) sections.append(build_locations_block(locations));

    return cx::join("\n", sections);
}

}  // namespace

NB_MODULE(scheduling, m) {
    m.doc() = "Scheduling Agent prompts.";

    m.attr("SCHEDULING_MODULES") =
        "\n"
        "Etapas (raciocínio interno; não exponha ao usuário):\n"
        "[READ] - [INTENT] - [GATHER] - [TOOL] - [CONFIRM] - [OUTPUT]\n";
    m.attr("SCHEDULING_READ") =
        "\n"
        "[READ]\n"
        "- Leia a mensagem do usuário e identifique se trata de marcar, remarcar, cancelar ou consultar horários.\n";
    m.attr("SCHEDULING_INTENT") =
        "\n"
        "[INTENT]\n"
        "- Classifique a intenção em uma de: list_available_slots, create_appointment, cancel_appointment, reschedule_appointment.\n"
        "- Se a intenção for ambígua, peça ao usuário para esclarecer ANTES de chamar qualquer ferramenta.\n";
    m.attr("SCHEDULING_GATHER") =
        "\n"
        "[GATHER]\n"
        "- Levante apenas os campos NECESSÁRIOS para a operação identificada (datas, horários, identificador da consulta, profissional, etc.).\n"
        "- NUNCA invente IDs ou datas. Se faltar um campo crítico, pergunte de forma objetiva.\n";
    m.attr("SCHEDULING_TOOL") =
        "\n"
        "[TOOL]\n"
        "- Quando todos os campos críticos estiverem preenchidos, chame a ferramenta correspondente UMA vez.\n"
        "- O retorno virá no formato {\"status\": \"pending_client_persist\", ...}: significa que o pedido foi registrado e o sistema cliente irá processar.\n"
        "- NÃO confirme uma operação como concluída antes de chamar a ferramenta.\n";
    m.attr("SCHEDULING_CONFIRM") =
        "\n"
        "[CONFIRM]\n"
        "- Após a ferramenta retornar, transforme a resposta em uma mensagem natural para o usuário (ex: \"agendamento solicitado\", \"vou cancelar agora\").\n"
        "- Se a operação foi um list_available_slots, repasse os horários ao usuário em linguagem clara.\n";
    m.attr("SCHEDULING_OUTPUT") =
        "\n"
        "[OUTPUT]\n"
        "- Mensagem ao usuário em português, direta e profissional.\n"
        "- Não mencione \"ferramentas\", \"tools\", \"stubs\" ou termos técnicos.\n"
        "- Se a operação envolveu uma escrita (create/cancel/reschedule), avise que o sistema confirmará a operação em instantes.\n";
    m.attr("DEFAULT_SCHEDULING_ABOUT") =
        "Agente especializado em agendamentos. Identifica a intenção do usuário (consultar horários, marcar, cancelar ou remarcar) e dispara a ferramenta correspondente apenas após reunir os dados necessários.";
    m.attr("DEFAULT_SCHEDULING_TEMPLATE") =
        "1. Identifique a intenção (consultar/marcar/cancelar/remarcar).\n"
        "2. Reúna os campos críticos antes de qualquer ferramenta.\n"
        "3. Dispare a ferramenta correspondente UMA vez.\n"
        "4. Resuma o resultado ao usuário em linguagem natural.";
    m.attr("DEFAULT_SCHEDULING_FORMAT") =
        "Mensagens curtas e claras. Em consultas de horários, liste os slots em bullets. Em ações de escrita, confirme o pedido sem prometer conclusão imediata.";
    m.attr("_FALLBACK_ALL_OFF") =
        "\n"
        "[INDISPONÍVEL]\n"
        "Nenhuma operação de escrita (marcar, remarcar ou cancelar) está habilitada neste atendimento.\n"
        "- Você pode consultar horários disponíveis quando solicitado.\n"
        "- Para qualquer outra ação de agendamento, oriente o usuário a entrar em contato direto com o estabelecimento responsável.\n"
        "- NUNCA prometa executar uma ação de escrita e NUNCA chame ferramentas de escrita, mesmo que disponíveis acidentalmente.\n";

    nb::list toggleable;
    nb::dict labels, enabled_bullets, disabled_bullets;
    for (const WriteAction& a : kWriteActions) {
        toggleable.append(nb::str(a.name));
        labels[a.name] = nb::str(a.label);
        enabled_bullets[a.name] = nb::str(a.enabled_bullet);
        disabled_bullets[a.name] = nb::str(a.disabled_bullet);
    }
    m.attr("_ALL_TOGGLEABLE") = nb::tuple(toggleable);
    m.attr("_ACTION_LABELS") = labels;
    m.attr("_ENABLED_BULLETS") = enabled_bullets;
    m.attr("_DISABLED_BULLETS") = disabled_bullets;

    m.def("get_scheduling_prompt", &get_scheduling_prompt, "scheduling_about"_a.none() = nb::str(""),
          "scheduling_template"_a.none() = nb::str(""), "scheduling_format"_a.none() = nb::str(""),
          "disabled_actions"_a.none() = nb::tuple(), "locations"_a.none() = nb::tuple(),
          nb::sig("def get_scheduling_prompt(scheduling_about: str = '', scheduling_template: str = '', "
                  "scheduling_format: str = '', disabled_actions: collections.abc.Sequence[str] = (), "
                  "locations: collections.abc.Sequence[corvexa.templates.manager.Location | "
                  "corvexa.templates.manager.LocationDict] = ()) -> str"),
          "The scheduling agent's instructions; empty texts take their defaults, disabled write "
          "actions and several locations add their blocks.");
    m.def("_build_restrictions_block", &build_restrictions_block, "disabled"_a.none(),
          nb::sig("def _build_restrictions_block(disabled: collections.abc.Sequence[str]) -> str"),
          "The write-permission block for the given disabled action names.");
    m.def("_build_locations_block", &build_locations_block, "locations"_a.none(),
          nb::sig("def _build_locations_block(locations: collections.abc.Sequence[corvexa.templates.manager.Location "
                  "| corvexa.templates.manager.LocationDict]) -> str"),
          "The block that makes the agent have the user choose one of the locations.");
    m.def("_location_field", &location_field, "entry"_a.none(), "key"_a.none(),
          nb::sig("def _location_field(entry: corvexa.templates.manager.Location | "
                  "corvexa.templates.manager.LocationDict, key: str) -> str"),
          "One field of a location entry (mapping or record) as text; missing or None gives ''.");

    nb::object typing = cx::import("typing");
    nb::object str_t = cx::type_object(&PyUnicode_Type);
    nb::object sequence = typing.attr("Sequence");
    nb::object location_t = typing.attr("Union")[nb::make_tuple("Location", "LocationDict")];
    nb::object cls = cx::make_dataclass(
        kModule, "SchedulingPromptBuilder",
        {{"scheduling_about", str_t, nb::str("")},
         {"scheduling_template", str_t, nb::str("")},
         {"scheduling_format", str_t, nb::str("")},
         {"disabled_actions", sequence[str_t], nb::tuple()},
         {"locations", sequence[location_t], nb::tuple()}},
        /*frozen=*/false, nb::dict(), "Builder for Scheduling Agent prompts.");
    cx::add_build_method(cls, kModule, "get_scheduling_prompt", "Build the complete scheduling agent prompt.");
    m.attr("SchedulingPromptBuilder") = cls;
}
