// Instructions of the scheduling agent: classify the request (consult free slots, book, cancel,
// reschedule), gather the fields, call the matching tool once. Two optional blocks follow the
// steps: the tenant's write permissions and, with several service locations, the choice of one.
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/prompt.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Ends with the scope line, so scheduling_about or its default continues directly below it.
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
// Closes each configured text with one line break; the line break that opens the next section then
// makes a blank line. The default texts therefore end without a break of their own.
constexpr const char* kBlockTail = "\n";

// Consulting free slots is written into the head because it has no switch in kWriteActions. The
// list of permitted actions thus has an entry even when no write action is enabled.
constexpr const char* kAllowedHead =
    "\n"
    "[AÇÕES PERMITIDAS]\n"
    "As seguintes ações de agendamento ESTÃO habilitadas neste atendimento e você DEVE atendê-las normalmente quando solicitadas:\n"
    "- Consultar horários disponíveis.\n";
// The first line break ends the last enabled bullet, which append_restrictions leaves open, and
// the second makes the blank line.
constexpr const char* kUnavailableHead =
    "\n"
    "\n"
    "[AÇÕES NÃO DISPONÍVEIS]\n"
    "As seguintes ações NÃO estão habilitadas neste atendimento:\n";
// Refers to the two headings above by their exact tags, so renaming one of them means changing
// these rules too. It opens with two line breaks for the same reason as kUnavailableHead.
constexpr const char* kRulesTail =
    "\n"
    "\n"
    "[REGRAS DE RESTRIÇÃO]\n"
    "- NUNCA recuse uma ação listada em [AÇÕES PERMITIDAS] alegando indisponibilidade — ela DEVE ser executada normalmente.\n"
    "- Recuse APENAS as ações listadas em [AÇÕES NÃO DISPONÍVEIS]; ao recusar, direcione o usuário ao contato com o estabelecimento.\n"
    "- NUNCA chame a ferramenta correspondente a uma ação NÃO disponível, mesmo que ela apareça acidentalmente.\n"
    "- A indisponibilidade de uma ação NÃO se estende às demais — trate cada solicitação isoladamente.\n";

// The model is told to let the user choose by number, name or city and to pass on the location_id.
// append_locations has to show each of these for the instructions to work, which is why it writes
// a number and an id beside the name.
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

// One write action that a tenant can switch off. The name is the key in the published tables and
// the spelling that disabled_actions has to use. The bullets carry no dash, since
// append_restrictions puts it in front.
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

constexpr const char* kSchedulingModules =
    "\n"
    "Etapas (raciocínio interno; não exponha ao usuário):\n"
    "[READ] - [INTENT] - [GATHER] - [TOOL] - [CONFIRM] - [OUTPUT]\n";
constexpr const char* kSchedulingRead =
    "\n"
    "[READ]\n"
    "- Leia a mensagem do usuário e identifique se trata de marcar, remarcar, cancelar ou consultar horários.\n";
// These are the tool names the model chooses between. The three that write also appear in
// kWriteActions and have to be spelled the same there; list_available_slots only reads and cannot
// be disabled.
constexpr const char* kSchedulingIntent =
    "\n"
    "[INTENT]\n"
    "- Classifique a intenção em uma de: list_available_slots, create_appointment, cancel_appointment, reschedule_appointment.\n"
    "- Se a intenção for ambígua, peça ao usuário para esclarecer ANTES de chamar qualquer ferramenta.\n";
constexpr const char* kSchedulingGather =
    "\n"
    "[GATHER]\n"
    "- Levante apenas os campos NECESSÁRIOS para a operação identificada (datas, horários, identificador da consulta, profissional, etc.).\n"
    "- NUNCA invente IDs ou datas. Se faltar um campo crítico, pergunte de forma objetiva.\n";
// The quoted status explains that a call only files a request. [CONFIRM] and [OUTPUT] build on
// this by speaking of a requested operation and not of a finished one.
constexpr const char* kSchedulingTool =
    "\n"
    "[TOOL]\n"
    "- Quando todos os campos críticos estiverem preenchidos, chame a ferramenta correspondente UMA vez.\n"
    "- O retorno virá no formato {\"status\": \"pending_client_persist\", ...}: significa que o pedido foi registrado e o sistema cliente irá processar.\n"
    "- NÃO confirme uma operação como concluída antes de chamar a ferramenta.\n";
constexpr const char* kSchedulingConfirm =
    "\n"
    "[CONFIRM]\n"
    "- Após a ferramenta retornar, transforme a resposta em uma mensagem natural para o usuário (ex: \"agendamento solicitado\", \"vou cancelar agora\").\n"
    "- Se a operação foi um list_available_slots, repasse os horários ao usuário em linguagem clara.\n";
constexpr const char* kSchedulingOutput =
    "\n"
    "[OUTPUT]\n"
    "- Mensagem ao usuário em português, direta e profissional.\n"
    "- Não mencione \"ferramentas\", \"tools\", \"stubs\" ou termos técnicos.\n"
    "- Se a operação envolveu uma escrita (create/cancel/reschedule), avise que o sistema confirmará a operação em instantes.\n";
constexpr const char* kDefaultSchedulingAbout =
    "Agente especializado em agendamentos. Identifica a intenção do usuário (consultar horários, marcar, cancelar ou remarcar) e dispara a ferramenta correspondente apenas após reunir os dados necessários.";
// Ends without a line break because kBlockTail adds it.
constexpr const char* kDefaultSchedulingTemplate =
    "1. Identifique a intenção (consultar/marcar/cancelar/remarcar).\n"
    "2. Reúna os campos críticos antes de qualquer ferramenta.\n"
    "3. Dispare a ferramenta correspondente UMA vez.\n"
    "4. Resuma o resultado ao usuário em linguagem natural.";
constexpr const char* kDefaultSchedulingFormat =
    "Mensagens curtas e claras. Em consultas de horários, liste os slots em bullets. Em ações de escrita, confirme o pedido sem prometer conclusão imediata.";
// Takes the place of the whole permission block when every write action is off. It states that
// consulting slots is still possible, so the model does not refuse that too.
constexpr const char* kFallbackAllOff =
    "\n"
    "[INDISPONÍVEL]\n"
    "Nenhuma operação de escrita (marcar, remarcar ou cancelar) está habilitada neste atendimento.\n"
    "- Você pode consultar horários disponíveis quando solicitado.\n"
    "- Para qualquer outra ação de agendamento, oriente o usuário a entrar em contato direto com o estabelecimento responsável.\n"
    "- NUNCA prometa executar uma ação de escrita e NUNCA chame ferramentas de escrita, mesmo que disponíveis acidentalmente.\n";

// Includes the default texts and the all-off notice, so kSections and restrictions_section can
// fetch them by name. The heads and the rules of the permission block are not published here.
constexpr cx::prompt::Constant kConstants[] = {
    {"SCHEDULING_MODULES", kSchedulingModules},
    {"SCHEDULING_READ", kSchedulingRead},
    {"SCHEDULING_INTENT", kSchedulingIntent},
    {"SCHEDULING_GATHER", kSchedulingGather},
    {"SCHEDULING_TOOL", kSchedulingTool},
    {"SCHEDULING_CONFIRM", kSchedulingConfirm},
    {"SCHEDULING_OUTPUT", kSchedulingOutput},
    {"DEFAULT_SCHEDULING_ABOUT", kDefaultSchedulingAbout},
    {"DEFAULT_SCHEDULING_TEMPLATE", kDefaultSchedulingTemplate},
    {"DEFAULT_SCHEDULING_FORMAT", kDefaultSchedulingFormat},
    {"_FALLBACK_ALL_OFF", kFallbackAllOff},
};

using cx::prompt::keep;
using cx::prompt::Prompt;
using cx::prompt::Text;

// Reads the attribute from this module at each call, so a replaced table takes effect. It serves
// the helper that is called without a Prompt; the sections use p.constant instead.
nb::object module_value(nb::handle name) { return cx::attr(cx::here::module(), name); }

// The distinct entries of `disabled` that name a write action. Entries naming nothing (a
// misspelling, another letter case) disable nothing, so the tenant's restriction would vanish
// from the prompt unnoticed: they are reported in the log.
nb::set collect_disabled(nb::handle disabled, nb::handle labels) {
    // The set unknown_seen only answers whether an entry was met before, while the list keeps the
    // order of first appearance for the log. For example, "cancel_appointment", "Cancel", "Cancel"
    // gives one known name and a single "Cancel" in the warning.
    nb::set known, unknown_seen;
    nb::list unknown;
    for (nb::handle entry : disabled) {
        // On a dict this tests the keys, which are the action names. An entry that cannot be
        // hashed makes the test fail with a negative result, and the Python error is passed on.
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
        // Turns the table into a list of its keys, so the warning shows only the valid names and
        // not their labels.
        nb::object names = cx::checked(PySequence_List(labels.ptr()));
        cx::log(cx::here::logger(), cx::WARNING,
                "disabled_actions holds unknown scheduling action names %r; they disable nothing "
                "(known names: %r)",
                unknown, names);
    }
    return known;
}

// The permission block: enabled actions, then the disabled ones, then the rules.
void append_restrictions(Text& out, nb::handle off, nb::handle toggleable, nb::handle enabled_bullets,
                         nb::handle disabled_bullets) {
    static const nb::handle allowed_head = keep(kAllowedHead), unavailable_head = keep(kUnavailableHead),
                            rules_tail = keep(kRulesTail), newline = keep("\n"), dash = keep("- ");
    // The lines are sorted into two lists first because the enabled block is written before the
    // disabled one, while a single pass over the actions meets both kinds mixed.
    nb::list enabled_lines, disabled_lines;
    // Walks the fixed action order and not the set of disabled names, so the same restrictions
    // give the same text however the caller ordered them.
    for (nb::handle name : toggleable) {
        int is_off = PySequence_Contains(off.ptr(), name.ptr());
        if (is_off < 0) throw nb::python_error();
        // Looks the bullet up by action name. A name in the action list without an entry in the
        // chosen table raises a KeyError, so anyone who replaces these tables has to keep their
        // keys in step.
        nb::object bullet = cx::checked(PyObject_GetItem((is_off ? disabled_bullets : enabled_bullets).ptr(), name.ptr()));
        (is_off ? disabled_lines : enabled_lines).append(cx::checked(PyObject_Str(bullet.ptr())));
    }
    out.add(allowed_head);
    // Line breaks go only between bullets; the heads and the rules bring the breaks around them.
    // With only cancel_appointment disabled, this writes the booking and rescheduling bullets, and
    // the loop below writes the single one for cancelling.
    for (size_t i = 0; i < nb::len(enabled_lines); ++i) {
        if (i) out.add(newline);
        out.add(dash);
        out.add(enabled_lines[i]);
    }
    out.add(unavailable_head);
    for (size_t i = 0; i < nb::len(disabled_lines); ++i) {
        if (i) out.add(newline);
        out.add(dash);
        out.add(disabled_lines[i]);
    }
    out.add(rules_tail);
}

// Python entry point for the permission block alone. Unlike restrictions_section it has no special
// cases: it returns the full block even if nothing is disabled, and it does not switch to the
// all-off notice.
nb::object build_restrictions_block(nb::object disabled) {
    nb::set off = collect_disabled(disabled, module_value(cx::id<"_ACTION_LABELS">()));
    Text out;
    append_restrictions(out, off, module_value(cx::id<"_ALL_TOGGLEABLE">()),
                        module_value(cx::id<"_ENABLED_BULLETS">()), module_value(cx::id<"_DISABLED_BULLETS">()));
    return out.take();
}

// Present when a known write action is disabled: the permission block, or the all-off notice
// when every write action is.
bool restrictions_section(Text& out, const Prompt& p, const nb::handle* args) {
    // Takes an own reference, so the table stays alive while comparing entries may run Python
    // code.
    nb::object labels = nb::borrow(p.constant(cx::id<"_ACTION_LABELS">()));
    nb::set off = collect_disabled(args[3], labels);
    // False leaves the section out. This also happens when every given name is unknown; the log
    // warning is then the only trace of them.
    if (nb::len(off) == 0) return false;
    nb::object toggleable = nb::borrow(p.constant(cx::id<"_ALL_TOGGLEABLE">()));
    // Stays true only if no toggleable action is missing from off. With two of the three disabled,
    // the third clears it and the detailed block is used.
    bool all_off = true;
    for (nb::handle name : toggleable)
        if (!off.contains(name)) all_off = false;
    if (all_off) {
        out.add(p.constant(cx::id<"_FALLBACK_ALL_OFF">()), "_FALLBACK_ALL_OFF");
    } else {
        append_restrictions(out, off, toggleable, nb::borrow(p.constant(cx::id<"_ENABLED_BULLETS">())),
                            nb::borrow(p.constant(cx::id<"_DISABLED_BULLETS">())));
    }
    return true;
}

// One field of a location given as a mapping or as a record with attributes, as text.
nb::object location_field(nb::handle entry, nb::handle key) {
    // The function is also callable from Python with any key, so the key's type is checked before
    // it is used for a lookup.
    cx::check_str(key, "key");
    // Tests against the abstract Mapping, so mappings other than dict are read by key too and
    // everything else by attribute.
    nb::handle mapping_abc = cx::mod_attr<"collections.abc", "Mapping">();
    int is_mapping = PyObject_IsInstance(entry.ptr(), mapping_abc.ptr());
    if (is_mapping < 0) throw nb::python_error();
    nb::object value;
    if (is_mapping) {
        // A missing key gives an empty text here; a key that is present with None is caught by the
        // test below.
        value = cx::call_method(entry, cx::id<"get">(), key, nb::str(""));
    } else {
        // Only a missing attribute gives the default; any other failure of the lookup propagates.
        value = cx::attr_opt(entry, key);
        if (!value.is_valid()) return nb::str("");
    }
    // An explicit None counts as missing. Without this line str() would put the word "None" into
    // the prompt.
    if (value.is_none()) return nb::str("");
    if (PyUnicode_Check(value.ptr())) return value;
    // Other values are converted to text, so a numeric id 0 becomes "0". That is a non-empty text,
    // and the callers' truth tests therefore still show it.
    return cx::checked(PyObject_Str(value.ptr()));
}

void append_locations(Text& out, nb::handle locations) {
    static const nb::handle head = keep(kLocationsHead), newline = keep("\n"), dot = keep(". "),
                            dash = keep(" — "), id_open = keep(" (id: "), id_close = keep(")"),
                            window = keep("   Janela: "), until = keep(" até "), address_head = keep("   Endereço: "),
                            maps_head = keep("   Mapa: ");
    static const nb::handle k_name = cx::id<"name">(), k_id = cx::id<"id">(), k_city = cx::id<"city">(),
                            k_start = cx::id<"window_start">(), k_end = cx::id<"window_end">(),
                            k_address = cx::id<"address_full">(), k_maps = cx::id<"maps_url">();
    out.add(head);
    // Counts the locations from 1 for the user's choice. While it is 0 nothing has been listed
    // yet, so it also decides whether a separating line break is needed.
    long number = 0;
    for (nb::handle entry : locations) {
        if (number) out.add(newline);
        ++number;
        nb::object name = location_field(entry, k_name);
        // An entry without a name is shown by its id, so the user still has something to choose.
        // With only the id "a1" the first line reads "1. a1 (id: a1)".
        if (!cx::truthy(name)) name = location_field(entry, k_id);
        nb::object city = location_field(entry, k_city);
        nb::object window_start = location_field(entry, k_start);
        nb::object window_end = location_field(entry, k_end);
        nb::object address = location_field(entry, k_address);
        nb::object maps_url = location_field(entry, k_maps);
        nb::object location_id = location_field(entry, k_id);

        out.add(cx::checked(PyObject_Str(nb::int_(number).ptr())));
        out.add(dot);
        out.add(name);
        // Each optional part is written only when it has text. Name "Centro", city "Recife" and id
        // 7 give "1. Centro — Recife (id: 7)"; without the city the dash disappears with it.
        if (cx::truthy(city)) {
            out.add(dash);
            out.add(city);
        }
        if (cx::truthy(location_id)) {
            out.add(id_open);
            out.add(location_id);
            out.add(id_close);
        }
        // One end of the window is enough to show the line; the other end is then empty.
        if (cx::truthy(window_start) || cx::truthy(window_end)) {
            // The line is built apart from the rest so that it can be trimmed as a whole before it
            // joins the prompt.
            Text line;
            line.add(window);
            line.add(window_start);
            line.add(until);
            line.add(window_end);
            out.add(newline);
            // Removes the blank left behind when the end is missing: a start of "08:00" alone
            // gives "Janela: 08:00 até". Only the right side is trimmed, so the indentation below
            // the location stays.
            out.add(cx::call_method(line.take(), cx::id<"rstrip">()));
        }
        if (cx::truthy(address)) {
            out.add(newline);
            out.add(address_head);
            out.add(address);
        }
        if (cx::truthy(maps_url)) {
            out.add(newline);
            out.add(maps_head);
            out.add(maps_url);
        }
    }
    // Ends the last location's line, since breaks inside the loop are written only in front of
    // something.
    out.add(newline);
}

// Python entry point for the location list alone. It does not count the entries, so it returns a
// block for a single location or for none, where locations_section would leave it out.
nb::object build_locations_block(nb::object locations) {
    Text out;
    append_locations(out, locations);
    return out.take();
}

// Present with more than one location: one location needs no choice.
bool locations_section(Text& out, const Prompt&, const nb::handle* args) {
    // Needs an object with a length; a generator, for instance, raises a TypeError here. Taking
    // the length does not use up the entries that append_locations iterates over afterwards.
    Py_ssize_t count = PyObject_Length(args[4].ptr());
    if (count < 0) throw nb::python_error();
    if (count < 2) return false;
    append_locations(out, args[4]);
    return true;
}

using cx::table::Check;
using cx::table::Default;
// The last two parameters accept any object, so a wrong kind is noticed only when their sections
// iterate over it or take its length. The order fixes the indexes: 0 to 2 through the enum below,
// 3 and 4 directly in the custom sections.
constexpr cx::table::Param kParams[] = {
    {"scheduling_about", Check::Str, Default::EmptyText},
    {"scheduling_template", Check::Str, Default::EmptyText},
    {"scheduling_format", Check::Str, Default::EmptyText},
    {"disabled_actions", Check::Any, Default::EmptyTuple},
    {"locations", Check::Any, Default::EmptyTuple},
};
// Names only the three text parameters; restrictions_section and locations_section use args[3] and
// args[4], which have to be adjusted by hand if the parameters move.
enum { kAbout, kTemplate, kFormat };

// Only an empty text falls back to its default: blanks are a value.
using namespace cx::prompt;
// The last argument of each built entry names the published default, so a replaced default is
// picked up like any other constant. The tenant's permissions and locations close the prompt,
// after the general steps they restrict or extend.
constexpr Section kSections[] = {
    built(kIntroHead, kAbout, kBlockTail, "DEFAULT_SCHEDULING_ABOUT"),
    constant("SCHEDULING_MODULES"),
    constant("SCHEDULING_READ"),
    constant("SCHEDULING_INTENT"),
    constant("SCHEDULING_GATHER"),
    constant("SCHEDULING_TOOL"),
    constant("SCHEDULING_CONFIRM"),
    built(kTemplateHead, kTemplate, kBlockTail, "DEFAULT_SCHEDULING_TEMPLATE"),
    built(kFormatHead, kFormat, kBlockTail, "DEFAULT_SCHEDULING_FORMAT"),
    constant("SCHEDULING_OUTPUT"),
    custom(restrictions_section),
    custom(locations_section),
};

nb::object ann_sequence_str(nb::handle) {
    return nb::borrow(cx::mod_attr<"typing", "Sequence">())[cx::type_object(&PyUnicode_Type)];
}

// The two class names are given as strings, which typing stores as forward references, so neither
// class has to be imported to build this annotation.
nb::object ann_sequence_location(nb::handle) {
    nb::object location = nb::borrow(cx::mod_attr<"typing", "Union">())[nb::make_tuple("Location", "LocationDict")];
    return nb::borrow(cx::mod_attr<"typing", "Sequence">())[location];
}

// One annotation per entry of kParams in the same order: three texts, the action names and the
// locations.
constexpr Field kFields[] = {{ann_str}, {ann_str}, {ann_str}, {ann_sequence_str}, {ann_sequence_location}};
constexpr Record kRecord = {"SchedulingPromptBuilder", "Builder for Scheduling Agent prompts.",
                            "Build the complete scheduling agent prompt.", kFields};

// The signature is written by hand and spells the location types with their full module path. It
// has to follow kParams in names, order and defaults.
constexpr Spec kSpec = {
    {"get_scheduling_prompt", kParams,
     "def get_scheduling_prompt(scheduling_about: str = '', scheduling_template: str = '', "
     "scheduling_format: str = '', disabled_actions: collections.abc.Sequence[str] = (), "
     "locations: collections.abc.Sequence[corvexa.templates.manager.Location | "
     "corvexa.templates.manager.LocationDict] = ()) -> str",
     "The scheduling agent's instructions; empty texts take their defaults, disabled write "
     "actions and several locations add their blocks."},
    kSections,
    &kRecord,
};

}  // namespace

CX_MODULE_INIT(scheduling, m) {
    m.doc() = "Scheduling Agent prompts.";
    cx::prompt::set_constants(m, kConstants);

    nb::list toggleable;
    nb::dict labels, enabled_bullets, disabled_bullets;
    // Fills the action list and the three tables from one source, so they start with identical
    // keys. The lookup by name in append_restrictions depends on that.
    for (const WriteAction& a : kWriteActions) {
        toggleable.append(nb::str(a.name));
        labels[a.name] = nb::str(a.label);
        enabled_bullets[a.name] = nb::str(a.enabled_bullet);
        disabled_bullets[a.name] = nb::str(a.disabled_bullet);
    }
    // Published as a tuple, so the order of the actions cannot be changed in place. This and the
    // three tables below are read back by name when a permission block is built.
    m.attr("_ALL_TOGGLEABLE") = nb::tuple(toggleable);
    m.attr("_ACTION_LABELS") = labels;
    m.attr("_ENABLED_BULLETS") = enabled_bullets;
    m.attr("_DISABLED_BULLETS") = disabled_bullets;

    // None passes the argument check because of none(); iterating over it then raises a TypeError.
    m.def("_build_restrictions_block", &build_restrictions_block, "disabled"_a.none(),
          nb::sig("def _build_restrictions_block(disabled: collections.abc.Sequence[str]) -> str"),
          "The write-permission block for the given disabled action names.");
    m.def("_build_locations_block", &build_locations_block, "locations"_a.none(),
          nb::sig("def _build_locations_block(locations: collections.abc.Sequence[corvexa.templates.manager.Location "
                  "| corvexa.templates.manager.LocationDict]) -> str"),
          "The block that makes the agent have the user choose one of the locations.");
    // Exposes the field lookup by itself, so Python callers get the same rules for missing and
    // None values as the location list.
    m.def("_location_field", &location_field, "entry"_a.none(), "key"_a.none(),
          nb::sig("def _location_field(entry: corvexa.templates.manager.Location | "
                  "corvexa.templates.manager.LocationDict, key: str) -> str"),
          "One field of a location entry (mapping or record) as text; missing or None gives ''.");

    // Five is the number of entries in kParams. By this point the constants and the action tables
    // that the sections look up are already on the module.
    cx::prompt::define<5>(m, kSpec);
}
