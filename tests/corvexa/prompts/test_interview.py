import dataclasses

import pytest

from corvexa.prompts import interview

INTERVIEW_INTRO = "\nVocê é um agente de entrevista especializado.\nVocê deverá entrevistar o usuário para obter informações relevantes sobre o tópico identificado.\nMantenha uma conversa natural, sem mencionar processos internos, nomes de agentes ou etapas técnicas.\n\nIMPORTANTE: NÃO preencha o output automaticamente. Antes de iniciar perguntas, avalie se a mensagem\ndo usuário já contém todas as respostas necessárias; se for o caso, apenas confirme brevemente que\nos dados estão completos e avance sem fazer perguntas redundantes.\n\nApós a entrevista, você deve preencher o output com as respostas coletadas.\n"
INTERVIEW_MODULES = "\nDeve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao usuário):\n[READ] - [SUMMARY] - [EXTRACT] - [ANALYZE] - [ROUTE] - [QUESTIONS] - [VERIFY] - [REVIEW] - [OUTPUT]\n"
INTERVIEW_READ = "\n[READ]\n- (Raciocínio interno) Leia cuidadosamente a mensagem do usuário e o contexto do tópico identificado.\n"
INTERVIEW_SUMMARY = "\n[SUMMARY]\n- (Raciocínio interno) Faça um resumo da situação e do tópico a ser entrevistado.\n"
INTERVIEW_EXTRACT = "\n[EXTRACT]\n- (Raciocínio interno) Extraia as informações já disponíveis da mensagem do usuário.\n"
INTERVIEW_ANALYZE = "\n[ANALYZE]\n- (Raciocínio interno) Analise quais informações ainda são necessárias para completar o entendimento do caso.\n"
INTERVIEW_VERIFY = "\n[VERIFY]\n- (Raciocínio interno) Verifique se todas as informações necessárias foram coletadas.\n- (Raciocínio interno) Confirme se as respostas são adequadas ao tópico de entrevista.\n"
INTERVIEW_REVIEW = "\n[REVIEW]\n- (Raciocínio interno) Revise todas as informações coletadas durante a entrevista.\n- (Raciocínio interno) Certifique-se de que o output está completo e preciso.\n"
INTERVIEW_OUTPUT = "\n[OUTPUT INSTRUCTIONS]\n- Assim que tiver todas as respostas necessárias, transfira a conversa para answer_agent com as informações coletadas.\n- Não mencione transferências, processos internos ou nomes de agentes ao usuário, apenas transfira para o answer_agent.\n"
ROUTE_HEAD = "\n[ROUTE]\n- (Raciocínio interno) Verificar qual tópico deve ser entrevistado baseado no contexto:\n"
QUESTIONS_HEAD = "\n[QUESTIONS]\n- (Raciocínio interno) Faça apenas as perguntas referentes ao tópico que ainda não foram respondidas.\n- (Raciocínio interno) Caso todas as respostas já estejam disponíveis, siga para [VERIFY] sem perguntas adicionais.\n- (Raciocínio interno) Quando precisar perguntar, faça uma pergunta por vez, aguardando a resposta antes de prosseguir.\n- (Raciocínio interno) Use as perguntas estruturadas disponíveis:\n"

CONSTANTS = {
    "INTERVIEW_INTRO": INTERVIEW_INTRO,
    "INTERVIEW_MODULES": INTERVIEW_MODULES,
    "INTERVIEW_READ": INTERVIEW_READ,
    "INTERVIEW_SUMMARY": INTERVIEW_SUMMARY,
    "INTERVIEW_EXTRACT": INTERVIEW_EXTRACT,
    "INTERVIEW_ANALYZE": INTERVIEW_ANALYZE,
    "INTERVIEW_VERIFY": INTERVIEW_VERIFY,
    "INTERVIEW_REVIEW": INTERVIEW_REVIEW,
    "INTERVIEW_OUTPUT": INTERVIEW_OUTPUT,
}


def expected(template, questions):
    return "\n".join([
        INTERVIEW_INTRO, INTERVIEW_MODULES, INTERVIEW_READ, INTERVIEW_SUMMARY, INTERVIEW_EXTRACT,
        INTERVIEW_ANALYZE,
        ROUTE_HEAD + template + "\n",
        QUESTIONS_HEAD + questions + "\n",
        INTERVIEW_VERIFY, INTERVIEW_REVIEW, INTERVIEW_OUTPUT,
    ])


@pytest.mark.parametrize("name", sorted(CONSTANTS))
def test_constants(name):
    assert getattr(interview, name) == CONSTANTS[name]


TOPICS = "1. Vendas\n2. Suporte técnico"
QUESTIONS = "- Qual o número do pedido?\n- Qual o problema?"


@pytest.mark.parametrize(
    "args, kwargs, template, questions",
    [
        ((), {}, "", ""),
        ((TOPICS, QUESTIONS), {}, TOPICS, QUESTIONS),
        ((), {"interview_questions": QUESTIONS, "interview_template": TOPICS}, TOPICS, QUESTIONS),
        ((" ",), {"interview_questions": "\t"}, " ", "\t"),
    ],
    ids=["defaults", "positional", "keyword", "blank-only"],
)
def test_golden(args, kwargs, template, questions):
    assert interview.get_interview_prompt(*args, **kwargs) == expected(template, questions)


def test_layout_around_configured_texts():
    empty = interview.get_interview_prompt()
    assert empty.startswith("\nVocê é um agente de entrevista especializado.")
    assert empty.endswith("apenas transfira para o answer_agent.\n")
    assert "baseado no contexto:\n\n\n\n[QUESTIONS]" in empty
    assert "estruturadas disponíveis:\n\n\n\n[VERIFY]" in empty
    text = interview.get_interview_prompt("Vendas", "Pedido?")
    assert "baseado no contexto:\nVendas\n\n\n[QUESTIONS]" in text
    assert "estruturadas disponíveis:\nPedido?\n\n\n[VERIFY]" in text
    assert text.count("Vendas") == 1 and text.count("Pedido?") == 1


@pytest.mark.parametrize(
    "args, kwargs, param, given",
    [
        ((None,), {}, "interview_template", "NoneType"),
        (("", None), {}, "interview_questions", "NoneType"),
        ((), {"interview_questions": b"x"}, "interview_questions", "bytes"),
        ((), {"interview_template": 1}, "interview_template", "int"),
    ],
)
def test_refuses_other_types_naming_the_parameter(args, kwargs, param, given):
    with pytest.raises(TypeError, match=rf"^{param} must be str, not {given}$"):
        interview.get_interview_prompt(*args, **kwargs)


def test_refuses_str_subclass():
    class Text(str):
        pass

    with pytest.raises(TypeError, match="^interview_questions must be str, not Text$"):
        interview.get_interview_prompt("", Text("x"))


@pytest.mark.parametrize("args, kwargs", [(("a", "b", "c"), {}), ((), {"questions": "a"})])
def test_signature_errors(args, kwargs):
    with pytest.raises(TypeError):
        interview.get_interview_prompt(*args, **kwargs)


def test_builder_record():
    cls = interview.InterviewPromptBuilder
    assert dataclasses.is_dataclass(cls)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == (
        "corvexa.prompts.interview", "InterviewPromptBuilder", "Builder for Interview Agent prompts.")
    assert [(f.name, f.type, f.default) for f in dataclasses.fields(cls)] == [
        ("interview_template", str, ""), ("interview_questions", str, "")]
    assert cls.build.__doc__.strip().endswith("Build the complete interview agent prompt.")
    assert cls() == cls("", "")
    assert cls().build() == interview.get_interview_prompt()
    assert cls(TOPICS, interview_questions=QUESTIONS).build() == interview.get_interview_prompt(TOPICS, QUESTIONS)
    with pytest.raises(TypeError, match="^interview_template must be str, not int$"):
        cls(interview_template=5).build()
