"""The tests a firmware team writes first for the application on the virtual board.

Run with: PYTHONPATH=build/python /usr/bin/python3 -m pytest -p iopsim.pytest_plugin examples/pytest
"""
import pathlib

import pytest

import iopsim

HERE = pathlib.Path(__file__).parent


def test_a_healthy_pass(board):
    s = board.run(passes=1)
    assert (s.stop, s.status, s.failure_lines, s.leds) == ("pass limit", 0, 0, 0)


# Each defect of the README's fault table, and the console line of the check that catches it.
@pytest.mark.parametrize("fault, caught_by, status", [
    ("iv-ignored", "Shared key computation FAIL, generated keys, iter = 0", 8),
    ("encrypt-bit@24=3", "Shared key computation FAIL, generated keys, iter = 0", 8),
    ("shared-bit@3=0", "Shared key computation, imported keys FAIL, iter = 1", 8),
    ("ZEPC_GenerateCertificateWithRandoms@3=-1017", "FAIL: error in ZEPC call", 1),
])
def test_each_defect_is_caught_by_its_check(make_board, fault, caught_by, status):
    board = make_board(faults=[fault])
    s = board.run(passes=1)
    assert caught_by in [line.text for line in board.console]
    assert s.status == status


@pytest.mark.iopsim(faults=["iv-ignored"])
def test_the_leds_light_after_a_known_answer_failure(board):
    board.run(until="doKeyGenTest")
    board.run(passes=1)
    first = next(line for line in board.console if line.text == "PPC fail")
    assert (first.pass_number, board.leds) == (1, 0xFF)


def test_no_crypto_objects_left_after_three_passes(board):
    s = board.run(passes=3)
    assert s.live_objects == 0
    assert [handle for handle, kind in board.objects()] == [4]  # the board's own key only


def test_the_campaign_keeps_to_its_baseline(iopsim_elf):
    c = iopsim.campaign(iopsim_elf, set=HERE / "campaign_set.txt", baseline=HERE / "campaign_baseline.jsonl")
    assert c.changes == [] and c.status == 0
    assert {row.setting: row.outcome for row in c}["shared-bit@3=0"] == "fail-line"


def test_a_saved_board_runs_on_as_the_board_it_was(make_board, iopsim_elf, tmp_path):
    board = make_board(seed=7)
    board.run(passes=2)
    board.save(tmp_path / "board")
    ran_on = board.run(passes=1)
    resumed = iopsim.Board.resume(tmp_path / "board", iopsim_elf, seed=7)
    s = resumed.run(passes=1)
    assert (s.passes, s.instructions, s.status) == (ran_on.passes, ran_on.instructions, 0)
    assert [l.text for l in resumed.console] == [l.text for l in board.console if l.pass_number == 3]
