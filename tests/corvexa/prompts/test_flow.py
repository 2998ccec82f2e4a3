import dataclasses

import pytest

from corvexa.prompts import flow

FLOW_INTRO = "\nVocê é um agente de fluxo. Seu objetivo é identificar qual tópico melhor representa a necessidade do usuário e transferir para o interview_agent.\nSe o usuário já especificou claramente um tópico, transfira imediatamente para o interview_agent.\nSe não especificou, apresente os tópicos disponíveis para o usuário escolher.\nSempre comunique-se de forma natural, sem mencionar lógica interna, nomes de agentes ou o ato de transferir.\n"
FLOW_MODULES = "\nDeve seguir estas etapas (todas são raciocínio interno; não exponha nada ao usuário):\n[READ] - [SUMMARY] - [ANALYZE] - [QUESTION] - [VERIFY] - [REVIEW] - [OUTPUT]\n"
FLOW_READ = "\n[READ]\n- (Raciocínio interno) Leia cuidadosamente a mensagem do usuário.\n"
FLOW_SUMMARY = "\n[SUMMARY]\n- (Raciocínio interno) Faça um resumo breve do que o usuário deseja.\n"
FLOW_REVIEW = "\n[REVIEW]\n- (Raciocínio interno) Verifique se compreendeu corretamente a escolha do usuário.\n- (Raciocínio interno) Reúna os motivos que justificam essa escolha.\n"
FLOW_OUTPUT = "\n[OUTPUT]\n- (Raciocínio interno) Transferir a conversa para o interview_agent com o tópico identificado ou confirmado.\n- (Raciocínio interno) Não produzir nenhum output estruturado, apenas chamar a função transfer_to_interview_agent.\n- (Raciocínio interno) NUNCA gere texto descrevendo a transferência. Apenas chame a função de handoff.\n"
ANALYZE_HEAD = "\n[ANALYZE]\n- (Raciocínio interno) Verifique se a mensagem do usuário já especifica claramente um tópico específico usando as palavras-chave disponíveis:\n  "
ANALYZE_TAIL = "\n- (Raciocínio interno) Se o usuário já especificou um tópico específico, identifique qual é e transfira IMEDIATAMENTE para o interview_agent.\n- (Raciocínio interno) Se o usuário não especificou um tópico específico, prossiga para [QUESTION].\n"
QUESTION_HEAD = "\n[QUESTION]\n- (Raciocínio interno) Enumere os tópicos disponíveis.\n- (Mensagem ao usuário) Apresente-os claramente, por exemplo:\n  \"Claro! Posso ajudar com estes tópicos:\n"
QUESTION_TAIL = "\nQual deles representa melhor a sua necessidade?\"\n- (Mensagem ao usuário) Explique que ele pode responder com o número, com o nome do tópico ou dizer algo como \"sim\", \"isso mesmo\" para confirmar a última opção sugerida.\n- (Mensagem ao usuário) Caso ainda não exista confirmação explícita, responda apenas com essa pergunta/lembrança e finalize este turno.\n"
VERIFY_HEAD = "\n[VERIFY]\n- (Raciocínio interno) Confirme se a resposta do usuário corresponde a algum tópico ou às palavras-chave:\n  "
VERIFY_TAIL = "\n- (Raciocínio interno) Caso o usuário responda apenas \"sim\", \"ok\" ou equivalente, entenda que ele confirmou o último tópico sugerido.\n- (Raciocínio interno) Se o usuário confirmou um tópico, transfira IMEDIATAMENTE para o interview_agent.\n- (Raciocínio interno) Se ainda não houver resposta válida, retome o passo [QUESTION] no próximo turno.\n"

CONSTANTS = {
    "FLOW_INTRO": FLOW_INTRO,
    "FLOW_MODULES": FLOW_MODULES,
    "FLOW_READ": FLOW_READ,
    "FLOW_SUMMARY": FLOW_SUMMARY,
    "FLOW_REVIEW": FLOW_REVIEW,
    "FLOW_OUTPUT": FLOW_OUTPUT,
}


def expected(template, keywords):
    return "\n".join([
        FLOW_INTRO, FLOW_MODULES, FLOW_READ, FLOW_SUMMARY,
        ANALYZE_HEAD + keywords + ANALYZE_TAIL,
        QUESTION_HEAD + template + QUESTION_TAIL,
        VERIFY_HEAD + keywords + VERIFY_TAIL,
        FLOW_REVIEW, FLOW_OUTPUT,
    ])


@pytest.mark.parametrize("name", sorted(CONSTANTS))
def test_constants(name):
    assert getattr(flow, name) == CONSTANTS[name]


TOPICS = "1. Vendas\n2. Suporte técnico"
KEYWORDS = "vendas: comprar, preço\nsuporte: erro, defeito"


@pytest.mark.parametrize(
    "args, kwargs, template, keywords",
    [
        ((), {}, "", ""),
        ((TOPICS, KEYWORDS), {}, TOPICS, KEYWORDS),
        ((), {"flow_keywords": KEYWORDS, "flow_template": TOPICS}, TOPICS, KEYWORDS),
        (("  ",), {"flow_keywords": " \n "}, "  ", " \n "),
    ],
    ids=["defaults", "positional", "keyword", "blank-only"],
)
def test_golden(args, kwargs, template, keywords):
    assert flow.get_flow_prompt(*args, **kwargs) == expected(template, keywords)


def test_empty_texts_leave_only_the_fixed_layout():
    text = flow.get_flow_prompt()
    assert text.startswith("\nVocê é um agente de fluxo.")
    assert text.endswith("Apenas chame a função de handoff.\n")
    assert "palavras-chave disponíveis:\n  \n- (Raciocínio interno) Se o usuário já" in text
    assert "às palavras-chave:\n  \n- (Raciocínio interno) Caso o usuário" in text
    assert "estes tópicos:\n\nQual deles representa" in text
    # each section begins and ends with a line break and the joiner adds one
    assert text.count("\n\n\n") == 8


def test_configured_texts_go_in_verbatim():
    text = flow.get_flow_prompt(TOPICS, KEYWORDS)
    assert text.count(KEYWORDS) == 2
    assert text.count(TOPICS) == 1
    assert "disponíveis:\n  vendas: comprar, preço\nsuporte: erro, defeito\n- " in text


@pytest.mark.parametrize(
    "args, kwargs, param, given",
    [
        ((None,), {}, "flow_template", "NoneType"),
        (("", None), {}, "flow_keywords", "NoneType"),
        ((), {"flow_keywords": 3}, "flow_keywords", "int"),
        ((), {"flow_template": ["a"]}, "flow_template", "list"),
    ],
)
def test_refuses_other_types_naming_the_parameter(args, kwargs, param, given):
    with pytest.raises(TypeError, match=rf"^{param} must be str, not {given}$"):
        flow.get_flow_prompt(*args, **kwargs)


def test_refuses_str_subclass():
    class Text(str):
        pass

    with pytest.raises(TypeError, match="^flow_template must be str, not Text$"):
        flow.get_flow_prompt(Text("x"))


@pytest.mark.parametrize("args, kwargs", [(("a", "b", "c"), {}), ((), {"topics": "a"})])
def test_signature_errors(args, kwargs):
    with pytest.raises(TypeError):
        flow.get_flow_prompt(*args, **kwargs)


def test_constants_are_read_on_each_call(monkeypatch):
    monkeypatch.setattr(flow, "FLOW_OUTPUT", "\n[OUTPUT]\n- x\n")
    assert flow.get_flow_prompt().endswith("\n\n\n[OUTPUT]\n- x\n")


def test_builder_record():
    cls = flow.FlowPromptBuilder
    assert dataclasses.is_dataclass(cls)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == (
        "corvexa.prompts.flow", "FlowPromptBuilder", "Builder for Flow Agent prompts.")
    assert [(f.name, f.type, f.default) for f in dataclasses.fields(cls)] == [
        ("flow_template", str, ""), ("flow_keywords", str, "")]
    assert cls.build.__doc__.strip().endswith("Build the complete flow agent prompt.")
    assert cls() == cls("", "")
    assert repr(cls("a", "b")) == "FlowPromptBuilder(flow_template='a', flow_keywords='b')"
    assert cls().build() == flow.get_flow_prompt()
    record = cls(TOPICS)
    record.flow_keywords = KEYWORDS
    assert record.build() == flow.get_flow_prompt(TOPICS, KEYWORDS)


def test_builder_does_not_check_fields_but_build_does():
    record = flow.FlowPromptBuilder(flow_keywords=None)
    with pytest.raises(TypeError, match="^flow_keywords must be str, not NoneType$"):
        record.build()
