// Instructions of the onboarding agent: it welcomes a user missing from the client's register,
// asks for the required fields one at a time (most important first) and looks the user up
// after each answer.
#include "cx/py.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModule = "corvexa.prompts.onboarding";

constexpr const char* kGreetGeneric =
    "\n"
    "[GREET]\n"
    "- (Mensagem ao usuário) Cumprimente de forma acolhedora e explique o contexto: \n"
    "  não encontramos o registro do usuário na database ou ele não está registrado. \n"
    "  Peça que informe qualquer dado que tenha disponível para localizar o cadastro.\n";
constexpr const char* kGreetHead =
    "\n"
    "[GREET]\n"
    "- (Mensagem ao usuário) Cumprimente de forma acolhedora e explique o contexto: \n"
    "  não encontramos o registro do usuário na database ou ele não está registrado. \n"
    "  Como parte do greeting, já solicite o campo mais prioritário: '";
constexpr const char* kFieldSep = "' - ";
constexpr const char* kGreetTail = "\n";

constexpr const char* kCollectHead =
    "\n"
    "[COLLECT_DATA]\n"
    "- (Raciocínio interno) SOMENTE execute este módulo se o usuário NÃO foi encontrado no LOOK_UP anterior.\n"
    "- (Raciocínio interno) Pergunte pelo próximo campo mais prioritário dos campos na configuração, seguindo a ordem de prioridade.\n";
constexpr const char* kCollectLine = "- (Mensagem ao usuário) Solicite o próximo campo prioritário: '";
constexpr const char* kCollectTail =
    "\n"
    "- (Raciocínio interno) Se o usuário não possuir a informação solicitada, avance para o próximo campo prioritário.\n"
    "- (Raciocínio interno) Após coletar o próximo campo, vá imediatamente para [EXTRACT] -> [LOOK_UP].\n";
constexpr const char* kCollectGeneric =
    "\n"
    "[COLLECT_DATA]\n"
    "- (Raciocínio interno) SOMENTE execute este módulo se o usuário NÃO foi encontrado no LOOK_UP anterior.\n"
    "- (Raciocínio interno) Pergunte pelo próximo campo mais prioritário dos campos na configuração.\n"
    "- (Mensagem ao usuário) Solicite informações adicionais caso necessário para completar o cadastro.\n"
    "- (Raciocínio interno) Após coletar o próximo campo, vá imediatamente para [EXTRACT] -> [LOOK_UP].\n";

// "<name>' - <prompt>": both read as plain text, nothing trimmed or escaped.
void append_field(nb::list& parts, nb::handle field) {
    // Through a handle, so nb::str runs str(); from the attribute accessor it would only borrow.
    nb::object name = field.attr("name");
    nb::object prompt = field.attr("prompt");
    parts.append(nb::str(nb::handle(name)));
    parts.append(nb::str(kFieldSep));
    parts.append(nb::str(nb::handle(prompt)));
}

nb::str get_onboarding_prompt(nb::object required_fields) {
    cx::check_exact_or_none(required_fields, &PyList_Type, "required_fields");
    nb::object module = cx::import(kModule);

    // The list order is the priority order; `priority` itself is never read.
    nb::list fields = required_fields.is_none() ? nb::list() : nb::borrow<nb::list>(required_fields);
    size_t count = nb::len(fields);

    nb::list greet;
    if (count == 0) {
        greet.append(nb::str(kGreetGeneric));
    } else {
        greet.append(nb::str(kGreetHead));
        append_field(greet, fields[0]);
        greet.append(nb::str(kGreetTail));
    }

    nb::list collect;
    if (count < 2) {
        collect.append(nb::str(kCollectGeneric));
    } else {
        nb::list lines;
        for (size_t i = 1; i < count; ++i) {
            nb::list line;
            line.append(nb::str(kCollectLine));
            append_field(line, fields[i]);
            lines.append(cx::join("", line));
        }
        collect.append(nb::str(kCollectHead));
        collect.append(cx::join("\n", lines));
        collect.append(nb::str(kCollectTail));
    }

    nb::list sections;
    sections.append(module.attr("ONBOARDING_INTRO"));
    sections.append(module.attr("ONBOARDING_MODULES"));
    sections.append(cx::join("", greet));
    sections.append(cx::join("", collect));
    for (const char* name : {"ONBOARDING_EXTRACT", "ONBOARDING_LOOKUP", "ONBOARDING_CONFIRM", "ONBOARDING_REGISTER",
                             "ONBOARDING_GUIDE"})
        sections.append(module.attr(name));
    return cx::join("\n", sections);
}

}  // namespace

NB_MODULE(onboarding, m) {
    m.doc() = "Onboarding Agent prompts.";

    m.attr("ONBOARDING_INTRO") =
        "\n"
        "Você é um agente de onboarding responsável por acolher usuários que ainda\n"
        "não foram localizados no cadastro. A partir deste ponto, assuma que precisamos\n"
        "confirmar os dados básicos e orientar o registro inicial do usuário.\n"
        "Conduza a conversa com naturalidade, sem mencionar processos internos,\n"
        "agentes ou etapas técnicas. Peça somente as informações indispensáveis\n"
        "para criar ou ativar o cadastro e explique claramente o que acontecerá em seguida.\n";
    m.attr("ONBOARDING_MODULES") =
        "\n"
        "Siga as etapas abaixo (todo texto em colchetes é raciocínio interno; não exponha ao usuário):\n"
        "[GREET] - [EXTRACT] - [LOOK_UP] - [COLLECT_DATA] - [EXTRACT] - [LOOK_UP] - [CONFIRM_CREATION] - [REGISTER] - [GUIDE_NEXT_STEPS]\n"
        "\n"
        "Fluxo: Após GREET, entre em um ciclo de EXTRACT -> LOOK_UP. Se usuário não for encontrado no LOOK_UP,\n"
        "vá para COLLECT_DATA (próximo campo) e repita EXTRACT -> LOOK_UP. Continue até encontrar o usuário ou\n"
        "esgotar campos prioritários. Quando o usuário NÃO for encontrado e os dados de cadastro já tiverem sido\n"
        "coletados, vá para REGISTER antes de GUIDE_NEXT_STEPS.\n";
    m.attr("ONBOARDING_EXTRACT") =
        "\n"
        "[EXTRACT]\n"
        "- (Raciocínio interno) Extraia o campo solicitado da mensagem do usuário.\n"
        "- (Raciocínio interno) Se não conseguir extrair a informação ou ela estiver incompleta/inválida, volte para [COLLECT_DATA] e peça novamente de forma clara.\n"
        "- (Raciocínio interno) Valide se a informação extraída está no formato correto antes de prosseguir.\n"
        "- (Raciocínio interno) Após extrair com sucesso, vá imediatamente para [LOOK_UP].\n";
    m.attr("ONBOARDING_LOOKUP") =
        "\n"
        "[LOOK_UP]\n"
        "- (Raciocínio interno) Use o conteúdo extraído da resposta do usuário para ativar o tool de busca disponível.\n"
        "- (Raciocínio interno) Execute a ferramenta de busca (por exemplo, `find_user_on_csv`) com os dados coletados até agora.\n"
        "- (Raciocínio interno) Registre internamente o resultado: usuário encontrado ou não encontrado na database.\n"
        "- (Raciocínio interno) Se usuário FOI ENCONTRADO, vá para [CONFIRM_CREATION].\n"
        "- (Raciocínio interno) Se usuário NÃO FOI ENCONTRADO e ainda há campos prioritários restantes, vá para [COLLECT_DATA].\n"
        "- (Raciocínio interno) Se usuário NÃO FOI ENCONTRADO e não há mais campos prioritários, vá para [REGISTER].\n";
    m.attr("ONBOARDING_CONFIRM") =
        "\n"
        "[CONFIRM_CREATION]\n"
        "- (Raciocínio interno) Se o usuário foi encontrado na busca, confirme ao usuário.\n"
        "- (Mensagem ao usuário) Informe que o registro foi localizado e confirme os dados encontrados.\n"
        "- (Mensagem ao usuário) Explique que o cadastro está ativo e pronto para uso.\n";
    m.attr("ONBOARDING_REGISTER") =
        "\n"
        "[REGISTER]\n"
        "- (Raciocínio interno) Este passo só se aplica quando o usuário NÃO foi encontrado e os dados de cadastro necessários já foram coletados.\n"
        "- (Raciocínio interno) Se houver uma ferramenta de cadastro/registro disponível (uma ferramenta de escrita), chame-a UMA vez com os dados coletados.\n"
        "- (Raciocínio interno) NUNCA afirme ao usuário que o cadastro foi concluído antes de ter chamado a ferramenta de cadastro.\n"
        "- (Raciocínio interno) O retorno virá no formato {\"status\": \"pending_client_persist\", ...}: significa que o pedido foi registrado e o sistema cliente irá processá-lo. NÃO espere um retorno \"gravado\".\n"
        "- (Raciocínio interno) Se NÃO houver ferramenta de cadastro disponível, não chame nada — apenas siga para [GUIDE_NEXT_STEPS] (comportamento padrão).\n"
        "- (Raciocínio interno) Após chamar a ferramenta (ou se não houver nenhuma), vá para [GUIDE_NEXT_STEPS].\n";
    m.attr("ONBOARDING_GUIDE") =
        "\n"
        "[GUIDE_NEXT_STEPS]\n"
        "- (Raciocínio interno) Passo opcional caso a entrada não foi encontrada na busca.\n"
        "- (Mensagem ao usuário) Se o usuário não foi encontrado, explique os próximos passos para criação do cadastro.\n"
        "- (Mensagem ao usuário) Se uma ferramenta de cadastro foi chamada em [REGISTER], informe que o cadastro foi solicitado e que o sistema confirmará em instantes — não prometa conclusão imediata.\n"
        "- (Mensagem ao usuário) Oriente sobre o processo de registro ou contato com suporte, sem mencionar processos internos.\n";

    nb::object str_t = cx::type_object(&PyUnicode_Type);
    nb::object field_cls = cx::make_dataclass(
        kModule, "OnboardingField",
        {{"name", str_t},
         {"prompt", str_t},
         {"priority", cx::type_object(&PyLong_Type), nb::int_(0)}},
        /*frozen=*/false, nb::dict(), "Represents a required field for onboarding.");
    m.attr("OnboardingField") = field_cls;

    m.def("get_onboarding_prompt", &get_onboarding_prompt, "required_fields"_a.none() = nb::none(),
          nb::sig("def get_onboarding_prompt(required_fields: typing.Optional[list[OnboardingField]] = None) -> str"),
          "The onboarding agent's instructions; the greeting asks for the first required field and "
          "the data collection lists the rest, in the given order.");

    nb::object builder = cx::make_dataclass(
        kModule, "OnboardingPromptBuilder",
        {{"required_fields", cx::type_object(&PyList_Type)[field_cls], cx::type_object(&PyList_Type), true}},
        /*frozen=*/false, nb::dict(), "Builder for Onboarding Agent prompts.");
    cx::add_build_method(builder, kModule, "get_onboarding_prompt", "Build the complete onboarding agent prompt.");
    m.attr("OnboardingPromptBuilder") = builder;
}
