"""campaign(): the rows iopsim --campaign writes, and the baseline's verdict."""
import json
import os
import subprocess

import iopsim

SET = os.path.join(os.environ.get("IOP_SOURCE_DIR", "."), "examples", "pytest", "campaign_set.txt")


def test_the_rows_are_the_json_lines_iopsim_writes(iopsim_path, elf, tmp_path):
    rows = tmp_path / "rows.jsonl"
    subprocess.run([iopsim_path, "-q", "--campaign", SET, "--campaign-json", str(rows), elf], check=True,
                   stdout=subprocess.DEVNULL, timeout=120)
    c = iopsim.campaign(elf, set=SET)
    assert c.json_lines() == rows.read_text()
    assert [(r.setting, r.outcome) for r in c] == [(j["setting"], j["outcome"]) for j in map(json.loads, rows.read_text().splitlines())]
    assert c.status == 0


def test_an_outcome_that_changed_fails_the_baseline(elf, tmp_path):
    first = iopsim.campaign(elf, set=SET)
    lines = [json.loads(l) for l in first.json_lines().splitlines()]
    lines[2]["outcome"] = "unnoticed"
    baseline = tmp_path / "baseline.jsonl"
    baseline.write_text("".join(json.dumps(l) + "\n" for l in lines))
    c = iopsim.campaign(elf, set=SET, baseline=baseline)
    assert (c.status, c.changes) == (11, [("shared-bit@3=0", "unnoticed", "fail-line")])
    assert c.rows[2].baseline == "unnoticed"
