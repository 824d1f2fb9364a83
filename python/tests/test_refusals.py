"""Every refusal of iopsim's command line is the module's too, with the same text: each case is
run both ways, iopsim as a process and the module in this one."""
import os
import subprocess

import pytest

import iopsim

SERVICE = os.environ.get("IOP_SERVICE_EXAMPLE", "")
MISSING = "/nonexistent/iopsim-test"


def board(**settings):
    return lambda elf: iopsim.Board(elf, **settings)


def run(**limits):
    return lambda elf: iopsim.Board(elf).run(**limits)


# (iopsim's arguments before the ELF, the same request from Python)
CASES = [
    (["--seed", "-1"], board(seed=-1)),
    (["--seed", str(2**64)], board(seed=2**64)),
    (["--timer-start", str(2**32)], board(timer_start=2**32)),
    (["--fault", "bogus"], board(faults=["bogus"])),
    (["--fault", "ZEPC_Encrypt@0=-1"], board(faults=["ZEPC_Encrypt@0=-1"])),
    (["--fault", "iv-ignored", "--fault", "iv-ignored"], board(faults=["iv-ignored", "iv-ignored"])),
    (["--fault", "ZEPC_Encrypt@3=-1", "--fault", "ZEPC_Encrypt@3=-2"],
     board(faults=["ZEPC_Encrypt@3=-1", "ZEPC_Encrypt@3=-2"])),
    (["--unaligned", "sideways"], board(unaligned="sideways")),
    (["--service", MISSING], board(service=MISSING)),
    (["--service", SERVICE, "--result-cache", "off"], board(service=SERVICE, result_cache=False)),
    (["--trace", ""], board(trace="")),
    (["--passes", str(2**53)], run(passes=2**53)),
    (["--max-instructions", "-5"], run(max_instructions=-5)),
    (["--timeout", "inf"], run(timeout=float("inf"))),
    (["--timeout", "2592001"], run(timeout=2592001)),
    (["--campaign", "--passes", "0"], lambda elf: iopsim.campaign(elf, passes=0)),
    (["--campaign", "--threads", "0"], lambda elf: iopsim.campaign(elf, threads=0)),
    (["--campaign=" + MISSING], lambda elf: iopsim.campaign(elf, set=MISSING)),
    (["--resume", MISSING], lambda elf: iopsim.Board.resume(MISSING, elf)),
]


def iopsim_refusal(iopsim_path, args, elf):
    p = subprocess.run([iopsim_path, *args, elf], capture_output=True, text=True, timeout=60)
    assert p.returncode in (2, 3), p.stderr
    return p.stderr.splitlines()[0]


@pytest.mark.parametrize("args, call", CASES, ids=[" ".join(a) for a, _ in CASES])
def test_the_module_refuses_as_iopsim_does(iopsim_path, elf, args, call):
    wanted = iopsim_refusal(iopsim_path, args, elf)
    with pytest.raises(iopsim.Refused) as refused:
        call(elf)
    assert "iopsim: " + str(refused.value) == wanted
    assert isinstance(refused.value, ValueError)


@pytest.mark.parametrize("name", ["/etc/passwd", MISSING])
def test_an_elf_refused_by_iopsim_is_refused_alike(iopsim_path, name):
    with pytest.raises(iopsim.Refused) as refused:
        iopsim.Board(name)
    assert "iopsim: " + str(refused.value) == iopsim_refusal(iopsim_path, [], name)
