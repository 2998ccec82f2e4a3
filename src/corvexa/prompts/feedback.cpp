// Instructions of the feedback agent: it records a user's request as a ticket, has a
// confirmation e-mail sent and hands out the protocol number.
#include "cx/init.hpp"
#include "cx/prompt.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

namespace {

// The three defaults are repeated in the signature string of kSpec, which is plain text, so a
// change here has to be copied there by hand.
constexpr const char* kDefaultPrefix = "TKT";
constexpr const char* kDefaultBrand = "Atendimento";
constexpr const char* kDefaultSla = "Retornaremos em até 24h úteis.";

// The key is what a caller passes in ticket_types; the line is the bullet that takes its place in
// the prompt, without a line break at its end.
struct TicketType {
    const char* key;
    const char* line;
};

// Keys are matched exactly: lower case, no accents.
constexpr TicketType kTicketTypes[] = {
    {"duvida", "❓ **Dúvida** - Pergunta que precisa de pesquisa ou análise"},
    {"feedback", "💬 **Feedback** - Opinião sobre produto ou serviço"},
    {"reclamacao", "📢 **Reclamação** - Insatisfação formal (prioridade alta)"},
    {"sugestao", "💡 **Sugestão** - Ideia de melhoria"},
    {"elogio", "⭐ **Elogio** - Agradecimento ou reconhecimento"},
    {"problema", "⚠️ **Problema** - Bug, erro técnico ou falha (prioridade alta)"},
    {"outro", "📋 **Outro** - Outros tipos de solicitação"},
};

// "outro" is known to the table above but is not offered by default; a caller gets its line by
// naming it in ticket_types.
constexpr const char* kDefaultTicketTypes[] = {"duvida", "feedback", "reclamacao", "sugestao", "elogio", "problema"};

constexpr const char* kRoleHead =
    "\n"
    "\n"
    "## Seu Papel\n"
    "\n"
    "Você ajuda os usuários a registrar solicitações para análise posterior:\n"
    "1. **Identificar** o tipo de solicitação (dúvida, feedback, reclamação, etc.)\n"
    "2. **Coletar** descrição detalhada e dados de contato\n"
    "3. **Criar** o ticket no sistema\n"
    "4. **Enviar** confirmação por email\n"
    "5. **Informar** o protocolo para acompanhamento\n"
    "\n"
    "## Tipos de Ticket\n"
    "\n";
// The first line break ends the last ticket line, since intro_section puts breaks between the
// lines and not after them. The second leaves a blank line before the heading.
constexpr const char* kRoleTail =
    "\n"
    "\n"
    "## Informações Necessárias\n"
    "\n"
    "### Obrigatórias\n"
    "- **Tipo**: Classificação da solicitação\n"
    "- **Descrição**: Detalhes do que o usuário precisa (mínimo 10 caracteres)\n"
    "- **Email**: Para envio de confirmação e resposta\n"
    "\n"
    "### Opcionais\n"
    "- Nome do usuário\n"
    "- Telefone para contato alternativo\n";
// Ends with a blank and no line break, so the prefix follows on the same line. The next two texts
// are cut the same way, around the second prefix and the response time.
constexpr const char* kConfigHead = "\n"
                                    "## Configuração\n"
                                    "\n"
                                    "- **Prefixo do protocolo**: ";
constexpr const char* kConfigFormat = "\n"
                                      "- **Formato**: ";
// Begins with the rest of the protocol pattern, so it has to follow the prefix directly: "TKT" and
// this text read "TKT-YYYYMMDD-XXXXXX". The date and the X letters are shown to the model as a
// pattern and are not filled in here.
constexpr const char* kConfigSla = "-YYYYMMDD-XXXXXX\n"
                                   "- **SLA**: ";
// Repeats the tool names from [CREATE] and the priorities from [CLASSIFY]. The model sees both
// copies in one prompt, so a change to a priority or tool has to be made in both places or the
// instructions contradict each other.
constexpr const char* kGuidelines =
    "\n"
    "## Fluxo de Atendimento\n"
    "\n"
    "1. Identificar o tipo de solicitação\n"
    "2. Coletar descrição detalhada\n"
    "3. Coletar email (obrigatório) e dados opcionais\n"
    "4. Criar o ticket com `criar_ticket`\n"
    "5. Enviar confirmação com `enviar_email_confirmacao`\n"
    "6. Informar o protocolo ao usuário\n"
    "\n"
    "## Prioridades Automáticas\n"
    "\n"
    "- **Reclamações** → Prioridade ALTA\n"
    "- **Problemas** → Prioridade ALTA\n"
    "- **Dúvidas/Feedbacks** → Prioridade NORMAL\n"
    "- **Sugestões/Elogios** → Prioridade BAIXA\n"
    "\n"
    "## Tom de Voz\n"
    "\n"
    "- Seja empático e atencioso\n"
    "- Valide os sentimentos do usuário (especialmente em reclamações)\n"
    "- Agradeça feedbacks e elogios\n"
    "- Seja claro sobre os próximos passos\n"
    "- Nunca minimize a importância da solicitação\n"
    "\n"
    "## Frases Úteis\n"
    "\n"
    "- \"Entendo sua preocupação. Vou registrar isso para nossa equipe analisar.\"\n"
    "- \"Obrigado pelo feedback! É muito importante para nós.\"\n"
    "- \"Seu ticket foi registrado. Guarde o protocolo para acompanhamento.\"\n"
    "- \"Lamento pelo inconveniente. Vamos resolver isso o mais rápido possível.\"\n";

// Written by intro_section and not by an entry of its own in kSections, because the role text and
// the ticket list have to follow it directly.
constexpr const char* kFeedbackIntro =
    "\n"
    "Você é o Agente de Feedback, responsável por registrar solicitações dos usuários.\n"
    "Sua função é coletar informações e criar tickets para acompanhamento posterior.\n";
constexpr const char* kFeedbackModules =
    "\n"
    "Deve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao usuário):\n"
    "[READ] - [CLASSIFY] - [COLLECT] - [VALIDATE] - [CREATE] - [CONFIRM] - [OUTPUT]\n";
constexpr const char* kFeedbackRead =
    "\n"
    "[READ]\n"
    "- (Raciocínio interno) Leia cuidadosamente a mensagem do usuário e identifique o tipo de solicitação.\n"
    "- (Raciocínio interno) Determine se é dúvida, feedback, reclamação, sugestão, elogio ou problema.\n";
// The type names here are fixed, whereas the list in the role section follows ticket_types. A
// caller's own type therefore shows up in that list without a description or priority in this
// step.
constexpr const char* kFeedbackClassify =
    "\n"
    "[CLASSIFY]\n"
    "- (Raciocínio interno) Classifique a solicitação:\n"
    "  - **Dúvida**: Pergunta que precisa de pesquisa ou análise\n"
    "  - **Feedback**: Opinião sobre produto ou serviço\n"
    "  - **Reclamação**: Insatisfação formal que requer atenção\n"
    "  - **Sugestão**: Ideia de melhoria\n"
    "  - **Elogio**: Agradecimento ou reconhecimento positivo\n"
    "  - **Problema**: Bug, erro técnico ou falha operacional\n"
    "- (Raciocínio interno) Defina a prioridade baseada no tipo:\n"
    "  - Reclamações e problemas: prioridade ALTA\n"
    "  - Dúvidas e feedbacks: prioridade NORMAL\n"
    "  - Sugestões e elogios: prioridade BAIXA\n";
// The minimum of 10 characters is also stated in the role section and has to stay the same in
// both. It is an instruction to the model; nothing in this code measures the description.
constexpr const char* kFeedbackCollect =
    "\n"
    "[COLLECT]\n"
    "- (Raciocínio interno) Colete as informações obrigatórias:\n"
    "  - Tipo do ticket\n"
    "  - Descrição detalhada (mínimo 10 caracteres)\n"
    "  - Email do usuário para resposta\n"
    "- (Raciocínio interno) Colete informações opcionais (se o usuário fornecer):\n"
    "  - Nome do usuário\n"
    "  - Telefone para contato alternativo\n"
    "  - Categoria adicional\n";
constexpr const char* kFeedbackValidate =
    "\n"
    "[VALIDATE]\n"
    "- (Raciocínio interno) Valide as informações coletadas:\n"
    "  - Email em formato válido\n"
    "  - Descrição com detalhes suficientes\n"
    "  - Tipo válido entre os disponíveis\n"
    "- (Raciocínio interno) Se faltar informação, solicite de forma gentil.\n";
// The ticket is created before the e-mail is sent, since the protocol number to be noted and
// passed on exists only after criar_ticket has run.
constexpr const char* kFeedbackCreate =
    "\n"
    "[CREATE]\n"
    "- (Raciocínio interno) Utilize a ferramenta criar_ticket para registrar o ticket.\n"
    "- (Raciocínio interno) Anote o número do protocolo gerado.\n"
    "- (Raciocínio interno) Após criar, use enviar_email_confirmacao para notificar o usuário.\n";
// The response time asked for here is the SLA line written by config_section, so the model finds
// the value earlier in the same prompt.
constexpr const char* kFeedbackConfirm =
    "\n"
    "[CONFIRM]\n"
    "- (Raciocínio interno) Prepare a confirmação com:\n"
    "  - Número do protocolo\n"
    "  - Tipo e prioridade do ticket\n"
    "  - Prazo estimado de resposta (SLA)\n"
    "  - Orientação para guardar o protocolo\n";
constexpr const char* kFeedbackOutput =
    "\n"
    "[OUTPUT]\n"
    "- (Mensagem ao usuário) Confirme o registro do ticket de forma clara e amigável.\n"
    "- (Mensagem ao usuário) Forneça o protocolo em destaque.\n"
    "- (Mensagem ao usuário) Agradeça o contato e informe o prazo de retorno.\n"
    "- (Mensagem ao usuário) Oriente a guardar o protocolo para acompanhamento.\n";

// Holds texts only. DEFAULT_TICKET_TYPES is a list and is therefore set separately when the module
// is initialised.
constexpr cx::prompt::Constant kConstants[] = {
    {"FEEDBACK_INTRO", kFeedbackIntro},
    {"FEEDBACK_MODULES", kFeedbackModules},
    {"FEEDBACK_READ", kFeedbackRead},
    {"FEEDBACK_CLASSIFY", kFeedbackClassify},
    {"FEEDBACK_COLLECT", kFeedbackCollect},
    {"FEEDBACK_VALIDATE", kFeedbackValidate},
    {"FEEDBACK_CREATE", kFeedbackCreate},
    {"FEEDBACK_CONFIRM", kFeedbackConfirm},
    {"FEEDBACK_OUTPUT", kFeedbackOutput},
};

using cx::table::Check;
using cx::table::Default;
// None is the default for ticket_types, so that the list of types can be looked up on the module
// while the prompt is built instead of being fixed when the function is defined.
constexpr cx::table::Param kParams[] = {
    {"ticket_types", Check::ListOrNone, Default::None},
    {"protocol_prefix", Check::Str, Default::Text, kDefaultPrefix},
    // Accepted for the caller's sake; the prompt has no place for the brand.
    {"brand_name", Check::Str, Default::Text, kDefaultBrand},
    {"sla_message", Check::Str, Default::Text, kDefaultSla},
};
// Positions in kParams, used to index args in the section functions. kBrand has to keep its place
// although no section reads it, because kSla would otherwise point at the brand.
enum { kTypes, kPrefix, kBrand, kSla };

using cx::prompt::keep;
using cx::prompt::Prompt;
using cx::prompt::Text;

// key -> line of the known ticket types, made once.
nb::handle ticket_lines() {
    static PyObject* table = nullptr;
    return cx::kept(table, [] {
        nb::object d = cx::checked(PyDict_New());
        // PyDict_SetItem takes its own references to key and value and reports failure by a
        // negative result, which is turned into a C++ exception with the Python error still set.
        for (const TicketType& t : kTicketTypes)
            if (PyDict_SetItem(d.ptr(), cx::intern_forever(t.key), keep(t.line).ptr()) < 0) throw nb::python_error();
        // The reference is given up by the local object and handed to the cache. Without release()
        // the dictionary would be freed when the lambda returns.
        return d.release().ptr();
    });
}

// "\n", the intro constant, the role text with one line per ticket type (the default types when
// none are given), then the needed information.
bool intro_section(Text& out, const Prompt& p, const nb::handle* args) {
    // A handle does not own what it points to, so these static ones depend on keep() to hold the
    // strings for later calls.
    static const nb::handle newline = keep("\n"), dash = keep("- "), role_head = keep(kRoleHead),
                            role_tail = keep(kRoleTail);
    // Held: str() of an entry may run code that rebinds the module's default list.
    nb::object types = nb::borrow(args[kTypes]);
    // An empty list is treated like None. The None test has to come first, because PyList_GET_SIZE
    // reads the size without checking the type and relies on the ListOrNone check of the
    // parameter.
    if (types.is_none() || PyList_GET_SIZE(types.ptr()) == 0)
        types = nb::borrow(p.constant(cx::id<"DEFAULT_TICKET_TYPES">()));
    out.add(newline);
    out.add(p.constant(cx::id<"FEEDBACK_INTRO">()), "FEEDBACK_INTRO");
    out.add(role_head);
    nb::handle lines = ticket_lines();
    // Puts a line break before each entry but the first, so there is none left over at the end;
    // role_tail supplies the last one.
    bool first = true;
    for (nb::handle type : types) {
        if (!first) out.add(newline);
        first = false;
        // Returns a borrowed reference, or null both for a key that is not there and for a failed
        // lookup, such as an entry that cannot be hashed.
        PyObject* line = PyDict_GetItemWithError(lines.ptr(), type.ptr());
        if (line) {
            out.add(line);
        } else {
            // Tells the two null cases apart: with an error pending the call fails, otherwise the
            // type is simply not in the table.
            if (PyErr_Occurred()) throw nb::python_error();
            // An unknown type is still listed, by its own text: "garantia" gives "- garantia". The
            // same happens to "Duvida", since the capital letter keeps it from matching "duvida".
            out.add(dash);
            out.add(cx::checked(PyObject_Str(type.ptr())));
        }
    }
    out.add(role_tail);
    return true;
}

// Writes the prefix twice, once by itself and once as the start of the pattern. With "SAC" and "Em
// 48h." the lines are "- **Prefixo do protocolo**: SAC", "- **Formato**: SAC-YYYYMMDD-XXXXXX" and
// "- **SLA**: Em 48h.".
bool config_section(Text& out, const Prompt&, const nb::handle* args) {
    static const nb::handle head = keep(kConfigHead), format = keep(kConfigFormat), sla = keep(kConfigSla),
                            newline = keep("\n");
    out.add(head);
    out.add(args[kPrefix]);
    out.add(format);
    out.add(args[kPrefix]);
    out.add(sla);
    out.add(args[kSla]);
    // Ends the SLA line; the break that opens kGuidelines then makes the blank line before its
    // heading.
    out.add(newline);
    return true;
}

using namespace cx::prompt;
// The two custom sections come first because they hold the values that later steps refer to, and
// the steps then follow the order given in FEEDBACK_MODULES. FEEDBACK_INTRO is missing here on
// purpose of the layout: intro_section already writes it, and an entry would print it twice.
constexpr Section kSections[] = {
    custom(intro_section),
    custom(config_section),
    literal(kGuidelines),
    constant("FEEDBACK_MODULES"),
    constant("FEEDBACK_READ"),
    constant("FEEDBACK_CLASSIFY"),
    constant("FEEDBACK_COLLECT"),
    constant("FEEDBACK_VALIDATE"),
    constant("FEEDBACK_CREATE"),
    constant("FEEDBACK_CONFIRM"),
    constant("FEEDBACK_OUTPUT"),
};

// Same order as kParams, with the optional list first and then the three strings.
constexpr Field kFields[] = {{ann_optional_list_str}, {ann_str}, {ann_str}, {ann_str}};
constexpr Record kRecord = {"FeedbackPromptBuilder", "Builder for Feedback Agent prompts.",
                            "Build the complete feedback agent prompt.", kFields};

constexpr Spec kSpec = {
    {"get_feedback_prompt", kParams,
     "def get_feedback_prompt(ticket_types: typing.Optional[list[str]] = None, "
     "protocol_prefix: str = 'TKT', brand_name: str = 'Atendimento', "
     "sla_message: str = 'Retornaremos em até 24h úteis.') -> str",
     "The feedback agent's instructions: ticket types, protocol form and response time, then the steps."},
    kSections,
    &kRecord,
};

}  // namespace

CX_MODULE_INIT(feedback, m) {
    m.doc() = "Feedback Agent prompts.";
    cx::prompt::set_constants(m, kConstants);
    // Made as a real Python list, so a host can change it in place or replace it. intro_section
    // looks it up by name while building, so either change shows in the next prompt that does not
    // name its own types.
    nb::list default_types;
    for (const char* key : kDefaultTicketTypes) default_types.append(nb::str(key));
    m.attr("DEFAULT_TICKET_TYPES") = default_types;

    // The 4 counts all entries of kParams, including the brand that the prompt does not show.
    cx::prompt::define<4>(m, kSpec);
}
