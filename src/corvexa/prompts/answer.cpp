// Instructions of the answer agent: it answers by the client's answer template with what the
// interview collected and sends further questions back to triage. Beside the steps it renders an
// optional section of context defaults, values the agent assumes without asking when a field is
// missing from the user context's metadata; without defaults the prompt has no trace of it.
#include "cx/init.hpp"
#include "cx/prompt.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

namespace {

// Public section texts: module attributes, read by name on every call so a host may replace them.
constexpr const char* kIntro =
    "\n"
    "Você é um agente de resposta especializado.\n"
    "Você deverá responder à pergunta do usuário usando o template de resposta configurado.\n"
    "Use as informações coletadas durante a entrevista para fornecer uma resposta precisa e útil.\n"
    "Sempre que concluir uma resposta válida ao usuário, assim que receber qualquer outra pergunta, transfira a conversa para o triage_agent.\n"
    "Nas mensagens ao usuário, utilize linguagem natural e evite revelar processos internos, etapas de análise ou nomes de agentes.\n";
// Lists the steps in the order kSections renders them. [ROUTE] is the one step without a public
// constant, because its text wraps the caller's template; its heading comes from kRouteHead.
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
// The leading newline ends the template's last line, so the bullet starts on a line of its own.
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
// The ``{campo}`` placeholders are meant for the model to fill in; the code below copies the
// announce line without substituting anything.
constexpr const char* kAnnounceInstruction =
    "Quando aplicar qualquer um dos defaults acima, inicie a resposta com a linha a seguir (substitua os placeholders ``{campo}`` pelos valores realmente assumidos; emita UMA única vez por conversa):";

// The context-defaults section into `out`; false (and nothing added) when there is neither a
// value nor an announce line.
bool append_defaults_block(cx::prompt::Text& out, nb::handle values, nb::handle announce_template) {
    // PyDict_GET_SIZE does not check its argument, so callers must pass a dict or None. Both paths
    // check this first: kParams for the prompt, and an explicit check in
    // build_context_defaults_block.
    const bool has_values = !values.is_none() && PyDict_GET_SIZE(values.ptr()) > 0;
    nb::object announce;
    // Stripping makes a blank template such as "  " count as no announce line. For None,
    // `announce` stays a null object, which is why is_valid() is tested before the length is read.
    if (!announce_template.is_none()) announce = cx::call_method(announce_template, cx::id<"strip">());
    const bool has_announce = announce.is_valid() && PyUnicode_GET_LENGTH(announce.ptr()) > 0;
    // Leaves before the first add, which is what keeps `out` untouched when there is nothing to
    // render.
    if (!has_values && !has_announce) return false;

    // Built once, on the first call that has something to render. A handle owns no reference, so
    // these rely on keep() for objects that outlive the call.
    static const nb::handle heading = cx::prompt::keep(kDefaultsHeading), line1 = cx::prompt::keep(kDefaultsLine1),
                            line2 = cx::prompt::keep(kDefaultsLine2), instruction = cx::prompt::keep(kAnnounceInstruction),
                            newline = cx::prompt::keep("\n"), bullet = cx::prompt::keep("- "), colon = cx::prompt::keep(": ");
    // The block neither starts nor ends with a newline: in the prompt, the default intro's final
    // newline and the leading one of the step list separate it from its neighbours. Replacement
    // texts for those constants need the same newlines.
    out.add(heading);
    out.add(newline);
    out.add(line1);
    out.add(newline);
    out.add(line2);
    if (has_values) {
        // Ends the previous line; since each entry opens with its own newline, a blank line
        // precedes the list. With {"uf": "SP"} the text after the second line is "\n\n- uf: 'SP'".
        out.add(newline);
        // A snapshot of the entries: str()/repr() of a key or value may run arbitrary code.
        nb::object items = cx::checked(PyDict_Items(values.ptr()));
        // Entries come out in the dict's insertion order, so equal dicts filled in a different
        // order give different prompt text.
        for (nb::handle item : items) {
            nb::object key = cx::checked(PyObject_Str(PyTuple_GET_ITEM(item.ptr(), 0)));
            // Values use repr() while keys use str(), so the text "5" appears as '5' and stays
            // distinct from the number 5.
            nb::object value = cx::checked(PyObject_Repr(PyTuple_GET_ITEM(item.ptr(), 1)));
            out.add(newline);
            out.add(bullet);
            out.add(key);
            out.add(colon);
            out.add(value);
        }
    }
    // Two newlines leave a blank line whether the list or the fixed lines came before; without
    // values, the instruction follows the heading and its two lines directly.
    if (has_announce) {
        out.add(newline);
        out.add(newline);
        out.add(instruction);
        out.add(newline);
        out.add(newline);
        out.add(announce);
    }
    return true;
}

// Renders the section alone, through the same function the full prompt uses, so the two cannot
// drift apart. It is bound directly and not through kSpec, so it has to check the types itself
// before the unchecked dict and string macros run.
nb::object build_context_defaults_block(nb::object values, nb::object announce_template) {
    cx::check_exact_or_none(values, &PyDict_Type, "values");
    cx::check_exact_or_none(announce_template, &PyUnicode_Type, "announce_template");
    cx::prompt::Text out;
    if (!append_defaults_block(out, values, announce_template)) return nb::str("");
    return out.take();
}

// kSections looks these texts up by the names given here, so a rename has to be made in both
// tables.
constexpr cx::prompt::Constant kConstants[] = {
    {"ANSWER_INTRO", kIntro},     {"ANSWER_MODULES", kModules}, {"ANSWER_READ", kRead},
    {"ANSWER_SUMMARY", kSummary}, {"ANSWER_EXTRACT", kExtract}, {"ANSWER_ANALYZE", kAnalyze},
    {"ANSWER_VERIFY", kVerify},   {"ANSWER_REVIEW", kReview},   {"ANSWER_FORMAT", kFormat},
    {"ANSWER_OUTPUT", kOutput},
};

using cx::table::Check;
using cx::table::Default;
// The order is shared with the enum below, with kFields and with the signature in kSpec;
// reordering one means reordering all.
constexpr cx::table::Param kParams[] = {
    {"answer_template", Check::Str, Default::EmptyText},
    {"context_defaults_values", Check::DictOrNone, Default::None},
    {"context_defaults_announce_template", Check::StrOrNone, Default::None},
};
// Positions in kParams, used by the sections to pick their argument: 0, 1 and 2.
enum { kTemplate, kValues, kAnnounce };

using namespace cx::prompt;
constexpr Section kSections[] = {
    constant("ANSWER_INTRO"),
    custom([](Text& out, const Prompt&, const nb::handle* args) {
        // Passes on whether anything was written. The handles go in unchecked here because kParams
        // already limits them to a dict or None and a string or None.
        return append_defaults_block(out, args[kValues], args[kAnnounce]);
    }),
    constant("ANSWER_MODULES"),
    constant("ANSWER_READ"),
    constant("ANSWER_SUMMARY"),
    constant("ANSWER_EXTRACT"),
    constant("ANSWER_ANALYZE"),
    built(kRouteHead, kTemplate, kRouteTail),
    constant("ANSWER_VERIFY"),
    constant("ANSWER_REVIEW"),
    constant("ANSWER_FORMAT"),
    constant("ANSWER_OUTPUT"),
};

// One entry per parameter, in kParams order. The values field uses a dict factory where the
// function defaults to None; an empty dict and None render the same, since both leave has_values
// false.
constexpr Field kFields[] = {{ann_str}, {ann_dict_str_any, Field::DictFactory}, {ann_optional_str}};
constexpr Record kRecord = {"AnswerPromptBuilder", "Builder for Answer Agent prompts.",
                            "Build the complete answer agent prompt.", kFields};

// The same sections serve the function and, through kRecord, the builder class, so a change to
// kSections reaches both.
constexpr Spec kSpec = {
    {"get_answer_prompt", kParams,
     "def get_answer_prompt(answer_template: str = '', "
     "context_defaults_values: dict[str, typing.Any] | None = None, "
     "context_defaults_announce_template: str | None = None) -> str",
     "The answer agent's instructions for the client's answer template, with the context-defaults "
     "section when defaults or an announce line are configured."},
    kSections,
    &kRecord,
};

}  // namespace

CX_MODULE_INIT(answer, m) {
    m.doc() = "Answer Agent prompts.";
    // Publishes the step texts under the names kSections refers to; the prompt needs these
    // attributes present whenever it is built.
    cx::prompt::set_constants(m, kConstants);
    m.def("_build_context_defaults_block", &build_context_defaults_block, nb::arg("values").none(),
          nb::arg("announce_template").none(),
          nb::sig("def _build_context_defaults_block(values: dict[str, typing.Any] | None, "
                  "announce_template: str | None) -> str"),
          "The context-defaults section, or the empty text when there is neither a value nor an "
          "announce line.");
    // Three matches the length of kParams, so a new parameter changes this number as well.
    cx::prompt::define<3>(m, kSpec);
}
