// Instructions of the feedback agent: it records a user's request as a ticket, has a
// confirmation e-mail sent and hands out the protocol number.
#include "cx/py.hpp"

#include <initializer_list>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModule = "corvexa.prompts.feedback";

constexpr const char* kDefaultPrefix = "TKT";
constexpr const char* kDefaultBrand = "Atendimento";
constexpr const char* kDefaultSla = "Retornaremos em até 24h úteis.";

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
constexpr const char* kConfigHead = "\n"
                                    "## Configuração\n"
                                    "\n"
                                    "- **Prefixo do protocolo**: ";
constexpr const char* kConfigFormat = "\n"
                                      "- **Formato**: ";
constexpr const char* kConfigSla = "-YYYYMMDD-XXXXXX\n"
                                   "- **SLA**: ";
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

nb::str get_feedback_prompt(nb::object ticket_types, nb::object protocol_prefix, nb::object brand_name,
                            nb::object sla_message) {
    cx::check_exact_or_none(ticket_types, &PyList_Type, "ticket_types");
    cx::check_str(protocol_prefix, "protocol_prefix");
    // Accepted for the caller's sake; the prompt has no place for the brand.
    cx::check_str(brand_name, "brand_name");
    cx::check_str(sla_message, "sla_message");

    nb::object module = cx::import(kModule);
    nb::object types = ticket_types;
    if (types.is_none() || PyList_GET_SIZE(types.ptr()) == 0) types = module.attr("DEFAULT_TICKET_TYPES");

    nb::dict table;
    for (const TicketType& t : kTicketTypes) table[t.key] = nb::str(t.line);
    nb::list type_lines;
    for (nb::handle type : types) {
        PyObject* line = PyDict_GetItemWithError(table.ptr(), type.ptr());
        if (line) {
            type_lines.append(nb::borrow(line));
        } else {
            if (PyErr_Occurred()) throw nb::python_error();
            type_lines.append(nb::str("- ") + nb::str(type));
        }
    }

    nb::list intro_parts;
    intro_parts.append(nb::str("\n"));
    intro_parts.append(module.attr("FEEDBACK_INTRO"));
    intro_parts.append(nb::str(kRoleHead));
    intro_parts.append(cx::join("\n", type_lines));
    intro_parts.append(nb::str(kRoleTail));

    nb::list config_parts;
    config_parts.append(nb::str(kConfigHead));
    config_parts.append(protocol_prefix);
    config_parts.append(nb::str(kConfigFormat));
    config_parts.append(protocol_prefix);
    config_parts.append(nb::str(kConfigSla));
    config_parts.append(sla_message);
    config_parts.append(nb::str("\n"));

    nb::list sections;
    sections.append(cx::join("", intro_parts));
    sections.append(cx::join("", config_parts));
    sections.append(nb::str(kGuidelines));
    for (const char* name : {"FEEDBACK_MODULES", "FEEDBACK_READ", "FEEDBACK_CLASSIFY", "FEEDBACK_COLLECT",
                             "FEEDBACK_VALIDATE", "FEEDBACK_CREATE", "FEEDBACK_CONFIRM", "FEEDBACK_OUTPUT"})
        sections.append(module.attr(name));
    return cx::join("\n", sections);
}

}  // namespace

NB_MODULE(feedback, m) {
    m.doc() = "Feedback Agent prompts.";

    m.attr("FEEDBACK_INTRO") =
        "\n"
        "Você é o Agente de Feedback, responsável por registrar solicitações dos usuários.\n"
        "Sua função é coletar informações e criar tickets para acompanhamento posterior.\n";
    m.attr("FEEDBACK_MODULES") =
        "\n"
        "Deve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao usuário):\n"
        "[READ] - [CLASSIFY] - [COLLECT] - [VALIDATE] - [CREATE] - [CONFIRM] - [OUTPUT]\n";
    m.attr("FEEDBACK_READ") =
        "\n"
        "[READ]\n"
        "- (Raciocínio interno) Leia cuidadosamente a mensagem do usuário e identifique o tipo de solicitação.\n"
        "- (Raciocínio interno) Determine se é dúvida, feedback, reclamação, sugestão, elogio ou problema.\n";
    m.attr("FEEDBACK_CLASSIFY") =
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
    m.attr("FEEDBACK_COLLECT") =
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
    m.attr("FEEDBACK_VALIDATE") =
        "\n"
        "[VALIDATE]\n"
        "- (Raciocínio interno) Valide as informações coletadas:\n"
        "  - Email em formato válido\n"
        "  - Descrição com detalhes suficientes\n"
        "  - Tipo válido entre os disponíveis\n"
        "- (Raciocínio interno) Se faltar informação, solicite de forma gentil.\n";
    m.attr("FEEDBACK_CREATE") =
        "\n"
        "[CREATE]\n"
        "- (Raciocínio interno) Utilize a ferramenta criar_ticket para registrar o ticket.\n"
        "- (Raciocínio interno) Anote o número do protocolo gerado.\n"
        "- (Raciocínio interno) Após criar, use enviar_email_confirmacao para notificar o usuário.\n";
    m.attr("FEEDBACK_CONFIRM") =
        "\n"
        "[CONFIRM]\n"
        "- (Raciocínio interno) Prepare a confirmação com:\n"
        "  - Número do protocolo\n"
        "  - Tipo e prioridade do ticket\n"
        "  - Prazo estimado de resposta (SLA)\n"
        "  - Orientação para guardar o protocolo\n";
    m.attr("FEEDBACK_OUTPUT") =
        "\n"
        "[OUTPUT]\n"
        "- (Mensagem ao usuário) Confirme o registro do ticket de forma clara e amigável.\n"
        "- (Mensagem ao usuário) Forneça o protocolo em destaque.\n"
        "- (Mensagem ao usuário) Agradeça o contato e informe o prazo de retorno.\n"
        "- (Mensagem ao usuário) Oriente a guardar o protocolo para acompanhamento.\n";

    nb::list default_types;
    for (const char* key : kDefaultTicketTypes) default_types.append(nb::str(key));
    m.attr("DEFAULT_TICKET_TYPES") = default_types;

    m.def("get_feedback_prompt", &get_feedback_prompt, "ticket_types"_a.none() = nb::none(),
          "protocol_prefix"_a.none() = nb::str(kDefaultPrefix), "brand_name"_a.none() = nb::str(kDefaultBrand),
          "sla_message"_a.none() = nb::str(kDefaultSla),
          nb::sig("def get_feedback_prompt(ticket_types: typing.Optional[list[str]] = None, "
                  "protocol_prefix: str = 'TKT', brand_name: str = 'Atendimento', "
                  "sla_message: str = 'Retornaremos em até 24h úteis.') -> str"),
          "The feedback agent's instructions: ticket types, protocol form and response time, "
          "then the steps.");

    nb::object typing = cx::import("typing");
    nb::object str_t = cx::type_object(&PyUnicode_Type);
    nb::object cls = cx::make_dataclass(
        kModule, "FeedbackPromptBuilder",
        {{"ticket_types", typing.attr("Optional")[cx::type_object(&PyList_Type)[str_t]], nb::none()},
         {"protocol_prefix", str_t, nb::str(kDefaultPrefix)},
         {"brand_name", str_t, nb::str(kDefaultBrand)},
         {"sla_message", str_t, nb::str(kDefaultSla)}},
        /*frozen=*/false, nb::dict(), "Builder for Feedback Agent prompts.");
    cx::add_build_method(cls, kModule, "get_feedback_prompt", "Build the complete feedback agent prompt.");
    m.attr("FeedbackPromptBuilder") = cls;
}
