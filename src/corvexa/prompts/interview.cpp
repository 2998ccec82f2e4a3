// Instructions of the interview agent: it asks only the topic's questions that are still open,
// one at a time, fills its structured output and hands over to the answer agent unannounced.
#include "cx/py.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModule = "corvexa.prompts.interview";

// Public section texts (module attributes, read by name on every call so a host may replace them).
constexpr const char* kIntro =
    "\n"
    "Você é um agente de entrevista especializado.\n"
    "Você deverá entrevistar o usuário para obter informações relevantes sobre o tópico identificado.\n"
    "Mantenha uma conversa natural, sem mencionar processos internos, nomes de agentes ou etapas técnicas.\n"
    "\n"
    "IMPORTANTE: NÃO preencha o output automaticamente. Antes de iniciar perguntas, avalie se a mensagem\n"
    "do usuário já contém todas as respostas necessárias; se for o caso, apenas confirme brevemente que\n"
    "os dados estão completos e avance sem fazer perguntas redundantes.\n"
    "\n"
    "Após a entrevista, você deve preencher o output com as respostas coletadas.\n";
constexpr const char* kModules =
    "\n"
    "Deve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao usuário):\n"
    "[READ] - [SUMMARY] - [EXTRACT] - [ANALYZE] - [ROUTE] - [QUESTIONS] - [VERIFY] - [REVIEW] - [OUTPUT]\n";
constexpr const char* kRead =
    "\n"
    "[READ]\n"
    "- (Raciocínio interno) Leia cuidadosamente a mensagem do usuário e o contexto do tópico identificado.\n";
constexpr const char* kSummary =
    "\n"
    "[SUMMARY]\n"
    "- (Raciocínio interno) Faça um resumo da situação e do tópico a ser entrevistado.\n";
constexpr const char* kExtract =
    "\n"
    "[EXTRACT]\n"
    "- (Raciocínio interno) Extraia as informações já disponíveis da mensagem do usuário.\n";
constexpr const char* kAnalyze =
    "\n"
    "[ANALYZE]\n"
    "- (Raciocínio interno) Analise quais informações ainda são necessárias para completar o entendimento do caso.\n";
constexpr const char* kVerify =
    "\n"
    "[VERIFY]\n"
    "- (Raciocínio interno) Verifique se todas as informações necessárias foram coletadas.\n"
    "- (Raciocínio interno) Confirme se as respostas são adequadas ao tópico de entrevista.\n";
constexpr const char* kReview =
    "\n"
    "[REVIEW]\n"
    "- (Raciocínio interno) Revise todas as informações coletadas durante a entrevista.\n"
    "- (Raciocínio interno) Certifique-se de que o output está completo e preciso.\n";
constexpr const char* kOutput =
    "\n"
    "[OUTPUT INSTRUCTIONS]\n"
    "- Assim que tiver todas as respostas necessárias, transfira a conversa para answer_agent com as informações coletadas.\n"
    "- Não mencione transferências, processos internos ou nomes de agentes ao usuário, apenas transfira para o answer_agent.\n";

// Heads of the two sections that carry configured texts; each text is closed by one line break.
constexpr const char* kRouteHead =
    "\n"
    "[ROUTE]\n"
    "- (Raciocínio interno) Verificar qual tópico deve ser entrevistado baseado no contexto:\n";
constexpr const char* kQuestionsHead =
    "\n"
    "[QUESTIONS]\n"
    "- (Raciocínio interno) Faça apenas as perguntas referentes ao tópico que ainda não foram respondidas.\n"
    "- (Raciocínio interno) Caso todas as respostas já estejam disponíveis, siga para [VERIFY] sem perguntas adicionais.\n"
    "- (Raciocínio interno) Quando precisar perguntar, faça uma pergunta por vez, aguardando a resposta antes de prosseguir.\n"
    "- (Raciocínio interno) Use as perguntas estruturadas disponíveis:\n";

nb::object get_interview_prompt(nb::object interview_template, nb::object interview_questions) {
    cx::check_str(interview_template, "interview_template");
    cx::check_str(interview_questions, "interview_questions");
    nb::object mod = cx::import(kModule);
    nb::list sections;
    sections.append(mod.attr("INTERVIEW_INTRO"));
    sections.append(mod.attr("INTERVIEW_MODULES"));
    sections.append(mod.attr("INTERVIEW_READ"));
    sections.append(mod.attr("INTERVIEW_SUMMARY"));
    sections.append(mod.attr("INTERVIEW_EXTRACT"));
    sections.append(mod.attr("INTERVIEW_ANALYZE"));
    sections.append(cx::concat({nb::str(kRouteHead), interview_template, nb::str("\n")}));
    sections.append(cx::concat({nb::str(kQuestionsHead), interview_questions, nb::str("\n")}));
    sections.append(mod.attr("INTERVIEW_VERIFY"));
    sections.append(mod.attr("INTERVIEW_REVIEW"));
    sections.append(mod.attr("INTERVIEW_OUTPUT"));
    return cx::join("\n", sections);
}

}  // namespace

NB_MODULE(interview, m) {
    m.doc() = "Interview Agent prompts.";
    m.attr("INTERVIEW_INTRO") = nb::str(kIntro);
    m.attr("INTERVIEW_MODULES") = nb::str(kModules);
    m.attr("INTERVIEW_READ") = nb::str(kRead);
    m.attr("INTERVIEW_SUMMARY") = nb::str(kSummary);
    m.attr("INTERVIEW_EXTRACT") = nb::str(kExtract);
    m.attr("INTERVIEW_ANALYZE") = nb::str(kAnalyze);
    m.attr("INTERVIEW_VERIFY") = nb::str(kVerify);
    m.attr("INTERVIEW_REVIEW") = nb::str(kReview);
    m.attr("INTERVIEW_OUTPUT") = nb::str(kOutput);

    m.def("get_interview_prompt", &get_interview_prompt, "interview_template"_a.none() = nb::str(""),
          "interview_questions"_a.none() = nb::str(""),
          nb::sig("def get_interview_prompt(interview_template: str = '', interview_questions: str = '') -> str"),
          "The interview agent's instructions for the client's topic routing and configured questions.");

    nb::object str_type = cx::type_object(&PyUnicode_Type);
    nb::object builder = cx::make_dataclass(
        kModule, "InterviewPromptBuilder",
        {{"interview_template", str_type, nb::str("")}, {"interview_questions", str_type, nb::str("")}},
        false, nb::dict(), "Builder for Interview Agent prompts.");
    cx::add_build_method(builder, kModule, "get_interview_prompt", "Build the complete interview agent prompt.");
    m.attr("InterviewPromptBuilder") = builder;
}
