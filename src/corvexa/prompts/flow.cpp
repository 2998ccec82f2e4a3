// Instructions of the flow agent: it finds the client's topic that fits the user's need by the
// routing keywords, offers the topic list when the message does not settle it, and hands the
// conversation to the interview agent without saying so.
#include "cx/py.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModule = "corvexa.prompts.flow";

// Public section texts (module attributes, read by name on every call so a host may replace them).
constexpr const char* kIntro =
    "\n"
    "Você é um agente de fluxo. Seu objetivo é identificar qual tópico melhor representa a necessidade do usuário e transferir para o interview_agent.\n"
    "Se o usuário já especificou claramente um tópico, transfira imediatamente para o interview_agent.\n"
    "Se não especificou, apresente os tópicos disponíveis para o usuário escolher.\n"
    "Sempre comunique-se de forma natural, sem mencionar lógica interna, nomes de agentes ou o ato de transferir.\n";
constexpr const char* kModules =
    "\n"
    "Deve seguir estas etapas (todas são raciocínio interno; não exponha nada ao usuário):\n"
    "[READ] - [SUMMARY] - [ANALYZE] - [QUESTION] - [VERIFY] - [REVIEW] - [OUTPUT]\n";
constexpr const char* kRead =
    "\n"
    "[READ]\n"
    "- (Raciocínio interno) Leia cuidadosamente a mensagem do usuário.\n";
constexpr const char* kSummary =
    "\n"
    "[SUMMARY]\n"
    "- (Raciocínio interno) Faça um resumo breve do que o usuário deseja.\n";
constexpr const char* kReview =
    "\n"
    "[REVIEW]\n"
    "- (Raciocínio interno) Verifique se compreendeu corretamente a escolha do usuário.\n"
    "- (Raciocínio interno) Reúna os motivos que justificam essa escolha.\n";
constexpr const char* kOutput =
    "\n"
    "[OUTPUT]\n"
    "- (Raciocínio interno) Transferir a conversa para o interview_agent com o tópico identificado ou confirmado.\n"
    "- (Raciocínio interno) Não produzir nenhum output estruturado, apenas chamar a função transfer_to_interview_agent.\n"
    "- (Raciocínio interno) NUNCA gere texto descrevendo a transferência. Apenas chame a função de handoff.\n";

// Heads and tails around the configured texts. The two blanks closing the [ANALYZE] and [VERIFY]
// heads indent the first line of the keywords.
constexpr const char* kAnalyzeHead =
    "\n"
    "[ANALYZE]\n"
    "- (Raciocínio interno) Verifique se a mensagem do usuário já especifica claramente um tópico específico usando as palavras-chave disponíveis:\n"
    "  ";
constexpr const char* kAnalyzeTail =
    "\n"
    "- (Raciocínio interno) Se o usuário já especificou um tópico específico, identifique qual é e transfira IMEDIATAMENTE para o interview_agent.\n"
    "- (Raciocínio interno) Se o usuário não especificou um tópico específico, prossiga para [QUESTION].\n";
constexpr const char* kQuestionHead =
    "\n"
    "[QUESTION]\n"
    "- (Raciocínio interno) Enumere os tópicos disponíveis.\n"
    "- (Mensagem ao usuário) Apresente-os claramente, por exemplo:\n"
    "  \"Claro! Posso ajudar com estes tópicos:\n";
constexpr const char* kQuestionTail =
    "\n"
    "Qual deles representa melhor a sua necessidade?\"\n"
    "- (Mensagem ao usuário) Explique que ele pode responder com o número, com o nome do tópico ou dizer algo como \"sim\", \"isso mesmo\" para confirmar a última opção sugerida.\n"
    "- (Mensagem ao usuário) Caso ainda não exista confirmação explícita, responda apenas com essa pergunta/lembrança e finalize este turno.\n";
constexpr const char* kVerifyHead =
    "\n"
    "[VERIFY]\n"
    "- (Raciocínio interno) Confirme se a resposta do usuário corresponde a algum tópico ou às palavras-chave:\n"
    "  ";
constexpr const char* kVerifyTail =
    "\n"
    "- (Raciocínio interno) Caso o usuário responda apenas \"sim\", \"ok\" ou equivalente, entenda que ele confirmou o último tópico sugerido.\n"
    "- (Raciocínio interno) Se o usuário confirmou um tópico, transfira IMEDIATAMENTE para o interview_agent.\n"
    "- (Raciocínio interno) Se ainda não houver resposta válida, retome o passo [QUESTION] no próximo turno.\n";

nb::object get_flow_prompt(nb::object flow_template, nb::object flow_keywords) {
    cx::check_str(flow_template, "flow_template");
    cx::check_str(flow_keywords, "flow_keywords");
    nb::object mod = cx::import(kModule);
    nb::list sections;
    sections.append(mod.attr("FLOW_INTRO"));
    sections.append(mod.attr("FLOW_MODULES"));
    sections.append(mod.attr("FLOW_READ"));
    sections.append(mod.attr("FLOW_SUMMARY"));
    sections.append(cx::concat({nb::str(kAnalyzeHead), flow_keywords, nb::str(kAnalyzeTail)}));
    sections.append(cx::concat({nb::str(kQuestionHead), flow_template, nb::str(kQuestionTail)}));
    sections.append(cx::concat({nb::str(kVerifyHead), flow_keywords, nb::str(kVerifyTail)}));
    sections.append(mod.attr("FLOW_REVIEW"));
    sections.append(mod.attr("FLOW_OUTPUT"));
    return cx::join("\n", sections);
}

}  // namespace

NB_MODULE(flow, m) {
    m.doc() = "Flow Agent prompts.";
    m.attr("FLOW_INTRO") = nb::str(kIntro);
    m.attr("FLOW_MODULES") = nb::str(kModules);
    m.attr("FLOW_READ") = nb::str(kRead);
    m.attr("FLOW_SUMMARY") = nb::str(kSummary);
    m.attr("FLOW_REVIEW") = nb::str(kReview);
    m.attr("FLOW_OUTPUT") = nb::str(kOutput);

    m.def("get_flow_prompt", &get_flow_prompt, "flow_template"_a.none() = nb::str(""),
          "flow_keywords"_a.none() = nb::str(""),
          nb::sig("def get_flow_prompt(flow_template: str = '', flow_keywords: str = '') -> str"),
          "The flow agent's instructions for the client's topic list and routing keywords.");

    nb::object str_type = cx::type_object(&PyUnicode_Type);
    nb::object builder = cx::make_dataclass(
        kModule, "FlowPromptBuilder",
        {{"flow_template", str_type, nb::str("")}, {"flow_keywords", str_type, nb::str("")}},
        false, nb::dict(), "Builder for Flow Agent prompts.");
    cx::add_build_method(builder, kModule, "get_flow_prompt", "Build the complete flow agent prompt.");
    m.attr("FlowPromptBuilder") = builder;
}
