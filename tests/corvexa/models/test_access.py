"""Access rules: who may use an agent, read a prompt section or get a tool."""

import dataclasses

import pytest
from agents import function_tool

from corvexa.models import (
    AccessFilter,
    AccessFilterResolver,
    FilteredPromptSection,
    FilteredTool,
    UserContext,
)

ADMIN = UserContext("u-1", role="admin", metadata={"plan": "gold", "region": "sul"})
CLIENT = UserContext("u-2", role="cliente", metadata={"plan": "basic"})


@function_tool
def consultar_fatura(numero: str) -> str:
    """Consulta uma fatura."""
    return numero


@function_tool
def estornar(numero: str) -> str:
    """Estorna uma cobrança."""
    return numero


def test_records_look_like_dataclasses_of_the_models_package():
    for cls in (UserContext, AccessFilter, FilteredPromptSection, FilteredTool, AccessFilterResolver):
        assert dataclasses.is_dataclass(cls) and cls.__module__ == "corvexa.models.access"
    assert UserContext("u").metadata == {} and UserContext("u").metadata is not UserContext("v").metadata
    assert AccessFilter() == AccessFilter([], [], {})


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"user_id": ""}, ValueError),
        ({"user_id": "  "}, ValueError),
        ({"user_id": 7}, TypeError),
        ({"user_id": "u", "role": 1}, TypeError),
        ({"user_id": "u", "metadata": [("a", 1)]}, TypeError),
    ],
)
def test_user_context_refuses_what_cannot_identify_a_user(kwargs, error):
    with pytest.raises(error):
        UserContext(**kwargs)


@pytest.mark.parametrize(
    "rule, admin, client, nobody",
    [
        (AccessFilter(), True, True, True),
        (AccessFilter(roles=["admin"]), True, False, False),
        (AccessFilter(user_ids=["u-2"]), False, True, False),
        (AccessFilter(metadata={"plan": "gold"}), True, False, False),
        (AccessFilter(metadata={"plan": ["gold", "basic"]}), True, True, False),
        (AccessFilter(roles=["admin", "cliente"], metadata={"region": "sul"}), True, False, False),
    ],
)
def test_filter_rules(rule, admin, client, nobody):
    assert (rule.allows(ADMIN), rule.allows(CLIENT), rule.allows(None)) == (admin, client, nobody)


def test_filter_checks_its_parts():
    with pytest.raises(TypeError, match="roles"):
        AccessFilter(roles="admin")
    with pytest.raises(TypeError, match="user_ids"):
        AccessFilter(user_ids=[1])


class Template:
    """The access template as the template component hands it over."""

    def __init__(self, agent_filters=None, conditional_prompts=None, tool_access=None):
        self.agent_filters = agent_filters or {}
        self.conditional_prompts = conditional_prompts or {}
        self.tool_access = tool_access or {}


def test_agent_allowed_needs_both_host_and_template_rules():
    template = Template(agent_filters={"usage": AccessFilter(roles=["admin"])})
    host = {"flow": AccessFilter(metadata={"plan": "gold"}), "usage": AccessFilter(roles=["admin", "cliente"])}
    for user, expected in ((ADMIN, (True, True, True)), (CLIENT, (False, False, True)), (None, (False, False, True))):
        resolver = AccessFilterResolver(user_context=user, agent_filters=host, yaml_access_config=template)
        assert tuple(resolver.is_agent_allowed(k) for k in ("flow", "usage", "triage")) == expected


def test_conditional_content_shows_the_sections_the_user_passes():
    resolver = AccessFilterResolver(
        user_context=ADMIN,
        conditional_prompts={
            "answer": [
                FilteredPromptSection("Ofereça o plano ouro.", AccessFilter(metadata={"plan": "gold"})),
                FilteredPromptSection("Nunca ofereça upgrade.", AccessFilter(roles=["cliente"])),
            ]
        },
        yaml_access_config=Template(conditional_prompts={"answer": [FilteredPromptSection("Região sul.", AccessFilter())]}),
    )
    assert resolver.get_conditional_content("answer") == "\n\nOfereça o plano ouro.\n\nRegião sul."
    assert resolver.get_conditional_content("flow") is None
    assert AccessFilterResolver(user_context=CLIENT).get_conditional_content("answer") is None


def test_filtered_tools_drop_reserved_tools_and_add_the_users_own():
    template = Template(tool_access={"answer": {"estornar": AccessFilter(roles=["admin"])}})
    extra = {"answer": [FilteredTool(estornar, AccessFilter(roles=["admin"]))]}
    base = [consultar_fatura, estornar]
    admin = AccessFilterResolver(user_context=ADMIN, filtered_tools=extra, yaml_access_config=template)
    client = AccessFilterResolver(user_context=CLIENT, filtered_tools=extra, yaml_access_config=template)
    assert admin.get_filtered_tools("answer", base) == [consultar_fatura, estornar, estornar]
    kept = client.get_filtered_tools("answer", base)
    assert kept == [consultar_fatura] and base == [consultar_fatura, estornar]
    assert client.get_filtered_tools("flow", base) == base and client.get_filtered_tools("flow", base) is not base


def test_resolver_checks_its_arguments():
    with pytest.raises(TypeError, match="agent_filters"):
        AccessFilterResolver(agent_filters=[("flow", AccessFilter())])
    resolver = AccessFilterResolver()
    with pytest.raises(TypeError, match="base_tools"):
        resolver.get_filtered_tools("flow", None)
    with pytest.raises(TypeError, match="agent_name"):
        resolver.is_agent_allowed(None)
    assert resolver.is_agent_allowed("flow") is True
