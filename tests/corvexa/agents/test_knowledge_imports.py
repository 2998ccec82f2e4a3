"""What a worker imports for its document questions: a fresh process builds the example client's
network, warms its corpora and answers a question through the knowledge tool
(tests/support/first_question.py); scikit-learn is checked for but never imported, and the answer
request's client resources are loaded by the warm-up rather than by the question."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys

import pytest

from tests.corvexa.test_network_end_to_end import CLIENT, EXAMPLE, REPO


def first_question(tmp_path, *mode):
    shutil.copytree(EXAMPLE, tmp_path / CLIENT)
    out = subprocess.run([sys.executable, "-m", "tests.support.first_question", str(tmp_path), *mode],
                         capture_output=True, text=True, cwd=REPO, env={**os.environ, "PYTHONPATH": str(REPO)},
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("mode, answered", [((), True), (("blocked",), False)], ids=["installed", "blocked"])
def test_the_first_question_after_warm_up_imports_nothing_heavy(tmp_path, mode, answered):
    seen = first_question(tmp_path, *mode)
    assert seen["sklearn"] is False
    # A blocked dependency is still reported (the tool answers its failure text).
    assert ("jejum de 8 horas" in seen["answer"]) is answered
    if answered:
        assert not [m for m in seen["loaded_by_question"] if m.startswith(("openai.", "sklearn", "scipy"))]
