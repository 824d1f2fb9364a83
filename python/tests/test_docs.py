"""The samples docs/python.md shows are what they print. A ```python block after a line
<!-- python sample, checked: stdout --> runs (the samples of the page one after another, in one
namespace, from the checkout), and what it prints must be the fenced block that follows it. Paths
under build/ are this build's."""
import contextlib
import io
import os
import re

import pytest

SOURCE = os.environ.get("IOP_SOURCE_DIR", ".")
BUILD = os.path.dirname(os.environ.get("IOP_FW_DIR", "build/firmware"))
MARKER = "<!-- python sample, checked: stdout -->"


def samples():
    lines = open(os.path.join(SOURCE, "docs", "python.md")).read().splitlines()
    found = []
    for i, line in enumerate(lines):
        if line != MARKER:
            continue
        j = lines.index("```python", i)
        end = lines.index("```", j + 1)
        out = next(k for k in range(end + 1, len(lines)) if lines[k].startswith("```"))
        out_end = lines.index("```", out + 1)
        found.append((i + 1, "\n".join(lines[j + 1:end]), "\n".join(lines[out + 1:out_end])))
    return found


def test_the_page_has_samples():
    assert len(samples()) >= 3


def test_every_sample_prints_what_the_page_shows():
    namespace = {}
    here = os.getcwd()
    os.chdir(SOURCE)
    try:
        for line, code, wanted in samples():
            code = re.sub(r'"build/', '"' + BUILD + "/", code)
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                exec(compile(code, "docs/python.md line {}".format(line), "exec"), namespace)
            assert printed.getvalue().rstrip("\n") == wanted, "docs/python.md line {}".format(line)
    finally:
        os.chdir(here)
