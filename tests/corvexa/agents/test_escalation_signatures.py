"""The escalation module's functions are builtin functions with a signature (what type-stub
checkers and help() read); `python -m mypy.stubtest` checks them against the stubs."""

import pytest


def test_builtin_functions_show_their_signature():
    import inspect

    import corvexa.agents.escalation as esc

    assert str(inspect.signature(esc._buscar_escalacao)) == "(protocolo, *, tenant_id=None)"
    assert esc._buscar_escalacao.__module__ == "corvexa.agents.escalation"
    with pytest.raises(TypeError):
        esc._buscar_escalacao("x", "y")
