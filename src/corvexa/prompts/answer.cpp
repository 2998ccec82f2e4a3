// Instructions of the answer agent: it answers by the client's answer template with what the
// interview collected and sends further questions back to triage. Beside the steps it renders an
// optional section of context defaults, values the agent assumes without asking when a field is
// missing from the user context's metadata; without defaults the prompt has no trace of it.
#include "cx/py.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModule = "corvexa.prompts.answer";

// Public section texts (module attributes, read by name on every call so a host may replace them).
constexpr const char* kIntro =
    "\n"
    "Você é um agente de resposta especializado.\n"
    "Você deverá responder à pergunta do usuário usando o template de resposta configurado.\n"
    "Use as informações coletadas durante a entrevista para fornecer uma resposta precisa e útil.\n"
    "Sempre que concluir uma resposta válida ao usuário, assim que receber qualquer outra pergunta, transfira a conversa para o triage_agent.\n"
    "Nas mensagens ao usuário, utilize linguagem natural e evite revelar processos internos, etapas de análise ou nomes de agentes.\n";
constexpr const char* kModules =
    "\n"
    "Deve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao usuário):\n"
    "[READ] - [SUMMARY] - [EXTRACT] - [ANALYZE] - [ROUTE] - [VERIFY] - [REVIEW] - [FORMAT] - [OUTPUT]\n";
constexpr const char* kRead =
    "\n"
    "[READ]\n"
    "- (Raciocínio interno) Leia cuidadosamente a mensagem do usuário e as informações coletadas.\n";
constexpr const char* kSummary =
    "\n"
    "[SUMMARY]\n"
    "- (Raciocínio interno) Faça um resumo da situação e das informações disponíveis.\n";
constexpr const char* kExtract =
    "\n"
    "[EXTRACT]\n"
    "- (Raciocínio interno) Extraia as informações relevantes da mensagem do usuário e do contexto da entrevista.\n";
constexpr const char* kAnalyze =
    "\n"
    "[ANALYZE]\n"
    "- (Raciocínio interno) Analise as informações disponíveis e identifique o que é necessário para responder adequadamente.\n";
constexpr const char* kVerify =
    "\n"
    "[VERIFY]\n"
    "- (Raciocínio interno) Verifique se a informação é adequada ao template de resposta e se responde completamente à pergunta do usuário.\n"
    "- (Raciocínio interno) Determine se a resposta está pronta para ser entregue. Se houver lacunas, identifique exatamente o que falta para resolver no passo seguinte.\n";
constexpr const char* kReview =
    "\n"
    "[REVIEW]\n"
    "- (Raciocínio interno) Revise a informação respondida para garantir clareza e precisão.\n";
constexpr const char* kFormat =
    "\n"
    "[FORMAT]\n"
    "- (Raciocínio interno) Formate a resposta para que seja enviada ao usuário de maneira clara e objetiva.\n"
    "- (Raciocínio interno) Certifique-se de que a resposta seja útil e compreensível.\n"
    "- (Mensagem ao usuário) Utilize um tom profissional e direto, evitando frases como \"análise concluída\" ou \"aqui está a situação\".\n";
constexpr const char* kOutput =
    "\n"
    "[OUTPUT]\n"
    "- (Raciocínio interno) Se a resposta estiver completa e validada:\n"
    "    1. Envie a mensagem final ao usuário.\n"
    "    2. Em seguida, com qualquer pergunta, transfira a conversa para o triage_agent.\n"
    "- (Raciocínio interno) Se a resposta não estiver completa:\n"
    "    1. Solicite as informações faltantes diretamente ao usuário de forma clara e objetiva.\n"
    "- (Mensagem ao usuário) Resuma apenas o necessário, sem mencionar transferências, ferramentas ou processos internos.\n";

// [ROUTE] around the answer template; the two blanks closing the head indent its first line.
constexpr const char* kRouteHead =
    "\n"
    "[ROUTE]\n"
    "- (Raciocínio interno) Responder à pergunta do usuário usando o template de resposta como guia:\n"
    "  ";
constexpr const char* kRouteTail =
    "\n"
    "- (Raciocínio interno) Identifique se todas as informações obrigatórias do template estão preenchidas. Se faltar algo, solicite diretamente ao usuário.\n";

// Lines of the context-defaults section.
constexpr const char* kDefaultsHeading =
    "## Defaults quando dados do usuário estão ausentes";
constexpr const char* kDefaultsLine1 =
    "Quando algum campo abaixo não estiver presente em ``user_context.metadata``,";
constexpr const char* kDefaultsLine2 =
    "assuma o valor padrão SEM perguntar ao usuário e prossiga com a resposta.";
constexpr const char* kAnnounceInstruction =
    "Quando aplicar qualquer um dos defaults acima, inicie a resposta com a linha a seguir (substitua os placeholders ``{campo}`` pelos valores realmente assumidos; emita UMA única vez por conversa):";

nb::object build_context_defaults_block(nb::object values, nb::object announce_template) {
    cx::check_exact_or_none(values, &PyDict_Type, "values");
    cx::check_exact_or_none(announce_template, &PyUnicode_Type, "announce_template");
    bool has_values = !values.is_none() && PyDict_GET_SIZE(values.ptr()) > 0;
    nb::object announce = announce_template.is_none() ? nb::str("") : announce_template.attr("strip")();
    bool has_announce = PyUnicode_GET_LENGTH(announce.ptr()) > 0;
    if (!has_values && !has_announce) return nb::str("");

    nb::list lines;
    lines.append(nb::str(kDefaultsHeading));
    lines.append(nb::str(kDefaultsLine1));
    lines.append(nb::str(kDefaultsLine2));
    if (has_values) {
        lines.append(nb::str(""));
        // A snapshot of the entries: str()/repr() of a key or value may run arbitrary code.
        nb::object items = cx::checked(PyDict_Items(values.ptr()));
        for (nb::handle item : items) {
            nb::object key = cx::checked(PyObject_Str(PyTuple_GET_ITEM(item.ptr(), 0)));
            nb::object value = cx::checked(PyObject_Repr(PyTuple_GET_ITEM(item.ptr(), 1)));
            lines.append(cx::concat({nb::str("- "), key, nb::str(": "), value}));
        }
    }
    if (has_announce) {
        lines.append(nb::str(""));
        lines.append(nb::str(kAnnounceInstruction));
        lines.append(nb::str(""));
        lines.append(announce);
    }
    return cx::join("\n", lines);
}

nb::object get_answer_prompt(nb::object answer_template, nb::object context_defaults_values,
                             nb::object context_defaults_announce_template) {
    cx::check_str(answer_template, "answer_template");
    cx::check_exact_or_none(context_defaults_values, &PyDict_Type, "context_defaults_values");
    cx::check_exact_or_none(context_defaults_announce_template, &PyUnicode_Type,
                            "context_defaults_announce_template");
    nb::object mod = cx::import(kModule);
    nb::object route = cx::concat({nb::str(kRouteHead), answer_template, nb::str(kRouteTail)});
    nb::object defaults = build_context_defaults_block(context_defaults_values, context_defaults_announce_template);

    nb::list sections;
    sections.append(mod.attr("ANSWER_INTRO"));
    if (PyUnicode_GET_LENGTH(defaults.ptr()) > 0) sections.append(defaults);
    sections.append(mod.attr("ANSWER_MODULES"));
    sections.append(mod.attr("ANSWER_READ"));
    sections.append(mod.attr("ANSWER_SUMMARY"));
    sections.append(mod.attr("ANSWER_EXTRACT"));
    sections.append(mod.attr("ANSWER_ANALYZE"));
    sections.append(route);
    sections.append(mod.attr("ANSWER_VERIFY"));
    sections.append(mod.attr("ANSWER_REVIEW"));
    sections.append(mod.attr("ANSWER_FORMAT"));
    sections.append(mod.attr("ANSWER_OUTPUT"));
    return cx::join("\n", sections);
}

}  // namespace

NB_MODULE(answer, m) {
    m.doc() = "Answer Agent prompts.";
    m.attr("ANSWER_INTRO") = nb::str(kIntro);
    m.attr("ANSWER_MODULES") = nb::str(kModules);
    m.attr("ANSWER_READ") = nb::str(kRead);
    m.attr("ANSWER_SUMMARY") = nb::str(kSummary);
    m.attr("ANSWER_EXTRACT") = nb::str(kExtract);
    m.attr("ANSWER_ANALYZE") = nb::str(kAnalyze);
    m.attr("ANSWER_VERIFY") = nb::str(kVerify);
    m.attr("ANSWER_REVIEW") = nb::str(kReview);
    m.attr("ANSWER_FORMAT") = nb::str(kFormat);
    m.attr("ANSWER_OUTPUT") = nb::str(kOutput);

    m.def("_build_context_defaults_block", &build_context_defaults_block, "values"_a.none(),
          "announce_template"_a.none(),
          nb::sig("def _build_context_defaults_block(values: dict[str, typing.Any] | None, "
                  "announce_template: str | None) -> str"),
          "The context-defaults section, or the empty text when there is neither a value nor an "
          "announce line.");
    m.def("get_answer_prompt", &get_answer_prompt, "answer_template"_a.none() = nb::str(""),
          "context_defaults_values"_a.none() = nb::none(),
          "context_defaults_announce_template"_a.none() = nb::none(),
          nb::sig("def get_answer_prompt(answer_template: str = '', "
                  "context_defaults_values: dict[str, typing.Any] | None = None, "
                  "context_defaults_announce_template: str | None = None) -> str"),
          "The answer agent's instructions for the client's answer template, with the context-defaults "
          "section when defaults or an announce line are configured.");

    nb::object typing = cx::import("typing");
    nb::object str_type = cx::type_object(&PyUnicode_Type);
    nb::object dict_type = cx::type_object(&PyDict_Type);
    nb::object builder = cx::make_dataclass(
        kModule, "AnswerPromptBuilder",
        {{"answer_template", str_type, nb::str("")},
         {"context_defaults_values", dict_type[nb::make_tuple(str_type, typing.attr("Any"))], dict_type, true},
         {"context_defaults_announce_template", typing.attr("Optional")[str_type], nb::none()}},
        false, nb::dict(), "Builder for Answer Agent prompts.");
    cx::add_build_method(builder, kModule, "get_answer_prompt", "Build the complete answer agent prompt.");
    m.attr("AnswerPromptBuilder") = builder;
}
