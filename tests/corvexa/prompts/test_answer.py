import dataclasses
import typing
from collections import OrderedDict

import pytest

from corvexa.prompts import answer

ANSWER_INTRO = "\nVocê é um agente de resposta especializado.\nVocê deverá responder à pergunta do usuário usando o template de resposta configurado.\nUse as informações coletadas durante a entrevista para fornecer uma resposta precisa e útil.\nSempre que concluir uma resposta válida ao usuário, assim que receber qualquer outra pergunta, transfira a conversa para o triage_agent.\nNas mensagens ao usuário, utilize linguagem natural e evite revelar processos internos, etapas de análise ou nomes de agentes.\n"
ANSWER_MODULES = "\nDeve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao usuário):\n[READ] - [SUMMARY] - [EXTRACT] - [ANALYZE] - [ROUTE] - [VERIFY] - [REVIEW] - [FORMAT] - [OUTPUT]\n"
ANSWER_READ = "\n[READ]\n- (Raciocínio interno) Leia cuidadosamente a mensagem do usuário e as informações coletadas.\n"
ANSWER_SUMMARY = "\n[SUMMARY]\n- (Raciocínio interno) Faça um resumo da situação e das informações disponíveis.\n"
ANSWER_EXTRACT = "\n[EXTRACT]\n- (Raciocínio interno) Extraia as informações relevantes da mensagem do usuário e do contexto da entrevista.\n"
ANSWER_ANALYZE = "\n[ANALYZE]\n- (Raciocínio interno) Analise as informações disponíveis e identifique o que é necessário para responder adequadamente.\n"
ANSWER_VERIFY = "\n[VERIFY]\n- (Raciocínio interno) Verifique se a informação é adequada ao template de resposta e se responde completamente à pergunta do usuário.\n- (Raciocínio interno) Determine se a resposta está pronta para ser entregue. Se houver lacunas, identifique exatamente o que falta para resolver no passo seguinte.\n"
ANSWER_REVIEW = "\n[REVIEW]\n- (Raciocínio interno) Revise a informação respondida para garantir clareza e precisão.\n"
ANSWER_FORMAT = "\n[FORMAT]\n- (Raciocínio interno) Formate a resposta para que seja enviada ao usuário de maneira clara e objetiva.\n- (Raciocínio interno) Certifique-se de que a resposta seja útil e compreensível.\n- (Mensagem ao usuário) Utilize um tom profissional e direto, evitando frases como \"análise concluída\" ou \"aqui está a situação\".\n"
ANSWER_OUTPUT = "\n[OUTPUT]\n- (Raciocínio interno) Se a resposta estiver completa e validada:\n    1. Envie a mensagem final ao usuário.\n    2. Em seguida, com qualquer pergunta, transfira a conversa para o triage_agent.\n- (Raciocínio interno) Se a resposta não estiver completa:\n    1. Solicite as informações faltantes diretamente ao usuário de forma clara e objetiva.\n- (Mensagem ao usuário) Resuma apenas o necessário, sem mencionar transferências, ferramentas ou processos internos.\n"
ROUTE_HEAD = "\n[ROUTE]\n- (Raciocínio interno) Responder à pergunta do usuário usando o template de resposta como guia:\n  "
ROUTE_TAIL = "\n- (Raciocínio interno) Identifique se todas as informações obrigatórias do template estão preenchidas. Se faltar algo, solicite diretamente ao usuário.\n"
HEADING = "## Defaults quando dados do usuário estão ausentes"
LINE1 = "Quando algum campo abaixo não estiver presente em ``user_context.metadata``,"
LINE2 = "assuma o valor padrão SEM perguntar ao usuário e prossiga com a resposta."
ANNOUNCE = "Quando aplicar qualquer um dos defaults acima, inicie a resposta com a linha a seguir (substitua os placeholders ``{campo}`` pelos valores realmente assumidos; emita UMA única vez por conversa):"

CONSTANTS = {
    "ANSWER_INTRO": ANSWER_INTRO,
    "ANSWER_MODULES": ANSWER_MODULES,
    "ANSWER_READ": ANSWER_READ,
    "ANSWER_SUMMARY": ANSWER_SUMMARY,
    "ANSWER_EXTRACT": ANSWER_EXTRACT,
    "ANSWER_ANALYZE": ANSWER_ANALYZE,
    "ANSWER_VERIFY": ANSWER_VERIFY,
    "ANSWER_REVIEW": ANSWER_REVIEW,
    "ANSWER_FORMAT": ANSWER_FORMAT,
    "ANSWER_OUTPUT": ANSWER_OUTPUT,
}


def expected(template, defaults_block=""):
    sections = [
        ANSWER_INTRO, ANSWER_MODULES, ANSWER_READ, ANSWER_SUMMARY, ANSWER_EXTRACT, ANSWER_ANALYZE,
        ROUTE_HEAD + template + ROUTE_TAIL,
        ANSWER_VERIFY, ANSWER_REVIEW, ANSWER_FORMAT, ANSWER_OUTPUT,
    ]
    if defaults_block:
        sections.insert(1, defaults_block)
    return "\n".join(sections)


@pytest.mark.parametrize("name", sorted(CONSTANTS))
def test_constants(name):
    assert getattr(answer, name) == CONSTANTS[name]


TEMPLATE = "Prazo: {prazo}\n  Valor: {valor}"
VALUES_BLOCK = "\n".join([HEADING, LINE1, LINE2, "", "- uf: 'SP'", "- limite: 3", "- ativo: True", "- extra: None"])
ANNOUNCE_BLOCK = "\n".join([HEADING, LINE1, LINE2, "", ANNOUNCE, "", "Assumi UF={uf}."])
BOTH_BLOCK = "\n".join([VALUES_BLOCK, "", ANNOUNCE, "", "Assumi UF={uf}."])
VALUES = {"uf": "SP", "limite": 3, "ativo": True, "extra": None}


@pytest.mark.parametrize(
    "args, kwargs, template, block",
    [
        ((), {}, "", ""),
        ((TEMPLATE,), {}, TEMPLATE, ""),
        ((" ",), {}, " ", ""),
        (("", {}, " \t\n "), {}, "", ""),
        ((), {"context_defaults_values": VALUES}, "", VALUES_BLOCK),
        ((), {"context_defaults_announce_template": "  Assumi UF={uf}.\n"}, "", ANNOUNCE_BLOCK),
        ((TEMPLATE, VALUES, "Assumi UF={uf}."), {}, TEMPLATE, BOTH_BLOCK),
    ],
    ids=["defaults", "template", "blank-template", "empty-defaults", "values-only", "announce-only", "both"],
)
def test_golden(args, kwargs, template, block):
    assert answer.get_answer_prompt(*args, **kwargs) == expected(template, block)


def test_route_keeps_template_unindented_after_first_line():
    text = answer.get_answer_prompt(TEMPLATE)
    assert "como guia:\n  Prazo: {prazo}\n  Valor: {valor}\n- (Raciocínio interno) Identifique" in text
    assert "como guia:\n  \n- (Raciocínio interno) Identifique" in answer.get_answer_prompt()


@pytest.mark.parametrize(
    "values, announce, block",
    [
        (None, None, ""),
        ({}, "   ", ""),
        (VALUES, None, VALUES_BLOCK),
        (None, "\nAssumi UF={uf}.  ", ANNOUNCE_BLOCK),
        ({1: "um", "a b": 2.5}, "", "\n".join([HEADING, LINE1, LINE2, "", "- 1: 'um'", "- a b: 2.5"])),
    ],
)
def test_context_defaults_block(values, announce, block):
    assert answer._build_context_defaults_block(values, announce) == block
    assert answer._build_context_defaults_block(values=values, announce_template=announce) == block


def test_context_defaults_block_requires_both_arguments():
    with pytest.raises(TypeError):
        answer._build_context_defaults_block(None)


@pytest.mark.parametrize(
    "args, kwargs, param, expected_type, given",
    [
        ((None,), {}, "answer_template", "str", "NoneType"),
        ((), {"context_defaults_values": OrderedDict()}, "context_defaults_values", "dict or None", "OrderedDict"),
        ((), {"context_defaults_values": [("a", 1)]}, "context_defaults_values", "dict or None", "list"),
        (("", None, 7), {}, "context_defaults_announce_template", "str or None", "int"),
    ],
)
def test_refuses_other_types_naming_the_parameter(args, kwargs, param, expected_type, given):
    with pytest.raises(TypeError, match=rf"^{param} must be {expected_type}, not {given}$"):
        answer.get_answer_prompt(*args, **kwargs)


def test_refuses_subclasses():
    class Text(str):
        pass

    with pytest.raises(TypeError, match="^answer_template must be str, not Text$"):
        answer.get_answer_prompt(Text(""))
    with pytest.raises(TypeError, match="^context_defaults_announce_template must be str or None, not Text$"):
        answer.get_answer_prompt("", None, Text("x"))
    with pytest.raises(TypeError, match="^values must be dict or None, not OrderedDict$"):
        answer._build_context_defaults_block(OrderedDict(a=1), None)
    with pytest.raises(TypeError, match="^announce_template must be str or None, not Text$"):
        answer._build_context_defaults_block(None, Text("x"))


@pytest.mark.parametrize("args, kwargs", [(("a", None, None, None), {}), ((), {"template": "a"})])
def test_signature_errors(args, kwargs):
    with pytest.raises(TypeError):
        answer.get_answer_prompt(*args, **kwargs)


def test_builder_record():
    cls = answer.AnswerPromptBuilder
    assert dataclasses.is_dataclass(cls)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == (
        "corvexa.prompts.answer", "AnswerPromptBuilder", "Builder for Answer Agent prompts.")
    fields = dataclasses.fields(cls)
    assert [f.name for f in fields] == [
        "answer_template", "context_defaults_values", "context_defaults_announce_template"]
    assert fields[0].type is str and fields[0].default == ""
    assert fields[1].type == dict[str, typing.Any] and fields[1].default_factory is dict
    assert fields[2].type == typing.Optional[str] and fields[2].default is None
    assert cls().build() == answer.get_answer_prompt()
    record = cls(TEMPLATE, dict(VALUES), context_defaults_announce_template="Assumi UF={uf}.")
    assert record.build() == expected(TEMPLATE, BOTH_BLOCK)


def test_builder_records_never_share_their_mapping():
    first, second = answer.AnswerPromptBuilder(), answer.AnswerPromptBuilder()
    first.context_defaults_values["uf"] = "SP"
    assert second.context_defaults_values == {}
    assert second.build() == answer.get_answer_prompt()
    assert first.build() == expected("", "\n".join([HEADING, LINE1, LINE2, "", "- uf: 'SP'"]))
