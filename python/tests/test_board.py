"""The board driven from Python: its runs against iopsim's, running on from a stop, the stops a
script asks for, Ctrl-C, checkpoints and faults added on the way."""
import os
import signal
import subprocess
import threading
import time

import pytest

import iopsim
from conftest import target


def iopsim_run(iopsim_path, args, elf):
    p = subprocess.run([iopsim_path, *args, elf], capture_output=True, timeout=120)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


# The same run both ways: the console, the status and what the summary line says.
@pytest.mark.parametrize("args, settings, limits", [
    (["--passes", "1"], {}, {"passes": 1}),
    (["--passes", "1", "--fault", "iv-ignored"], {"faults": ["iv-ignored"]}, {"passes": 1}),
    (["--passes", "1", "--fault", "ZEPC_GenerateCertificateWithRandoms@3=-1017"],
     {"faults": ["ZEPC_GenerateCertificateWithRandoms@3=-1017"]}, {"passes": 1}),
    (["--max-instructions", "100000", "--seed", "5"], {"seed": 5}, {"max_instructions": 100000}),
])
def test_a_run_shows_what_iopsim_shows(iopsim_path, elf, args, settings, limits):
    status, stdout, stderr = iopsim_run(iopsim_path, args, elf)
    board = iopsim.Board(elf, **settings)
    s = board.run(**limits)
    assert board.console_text == stdout
    assert s.status == status
    line = next(l for l in stderr.splitlines() if l.startswith("iopsim: stopped"))
    assert "stopped: " + s.stop in line
    assert "passes {}; failure lines {};".format(s.passes, s.failure_lines) in line
    assert "LEDs 0x{:02x}; live crypto objects {}".format(s.leds, s.live_objects) in line
    if "max_instructions" in limits:
        assert "instructions {};".format(s.instructions) in line  # a budget is exact both ways


def test_a_guest_fault_is_named_as_iopsim_names_it(iopsim_path):
    program = target("busfault_hole_prog")
    status, _, stderr = iopsim_run(iopsim_path, [], program)
    s = iopsim.Board(program).run()
    assert (s.stop, s.status) == ("guest fault", status)
    assert "fault: {} at pc 0x{:08x} in {}".format(s.fault.message, s.fault.pc, s.fault.function) in stderr


def test_runs_one_after_another_make_one_run(elf):
    whole = iopsim.Board(elf)
    s = whole.run(passes=3)
    parts = iopsim.Board(elf)
    parts.run(passes=1)
    parts.run(until="ZEPC_Encrypt")
    parts.run(max_instructions=1000)
    t = parts.run(passes=2 - parts.passes + 1)  # the pass under way, then one more
    assert (t.passes, t.instructions) == (s.passes, s.instructions)
    assert parts.console_text == whole.console_text


def test_until_stops_at_the_functions_entry(elf):
    board = iopsim.Board(elf)
    s = board.run(until="ZEPC_Encrypt")
    assert (s.stop, s.status, s.function) == ("until", None, "ZEPC_Encrypt")
    assert board.registers["pc"] == board.symbol("ZEPC_Encrypt") & ~1
    assert board.run(until="ZEPC_Encrypt").instructions > s.instructions  # the next call, not this one


def test_a_budget_is_exact_and_the_board_runs_on_after_it(elf):
    board = iopsim.Board(elf)
    assert board.run(max_instructions=12000).instructions == 12000
    s = board.run(max_instructions=1000)
    assert (s.stop, s.status, s.instructions) == ("instruction budget", 5, 13000)
    assert board.run(passes=1).stop == "pass limit"


def test_a_timeout_ends_the_run_and_leaves_the_board_usable(elf):
    board = iopsim.Board(elf)
    started = time.monotonic()
    s = board.run(timeout=0.2)
    assert (s.stop, s.status) == ("timeout", 6)
    assert time.monotonic() - started < 5
    passes = s.passes
    assert board.run(passes=1).passes == passes + 1


def interrupt_soon(board, action):
    """action, from another thread, once the board runs (a use of it is refused then)."""
    def wait_then_act():
        while True:
            try:
                board.leds
            except RuntimeError:
                break
            time.sleep(0.01)
        action()
    threading.Thread(target=wait_then_act, daemon=True).start()


def test_ctrl_c_raises_keyboard_interrupt_and_the_board_runs_on(elf):
    board = iopsim.Board(elf)
    interrupt_soon(board, lambda: os.kill(os.getpid(), signal.SIGINT))
    with pytest.raises(KeyboardInterrupt):
        board.run()
    done = board.passes
    assert board.run(passes=1).passes == done + 1
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_ctrl_c_goes_to_a_handler_of_the_script(elf):
    board = iopsim.Board(elf)
    seen = []
    old = signal.signal(signal.SIGINT, lambda n, f: seen.append(n))
    try:
        interrupt_soon(board, lambda: os.kill(os.getpid(), signal.SIGINT))
        s = board.run()
    finally:
        signal.signal(signal.SIGINT, old)
    assert (s.stop, s.status, seen) == ("interrupted", None, [signal.SIGINT])


def test_interrupt_from_another_thread(elf):
    board = iopsim.Board(elf)
    interrupt_soon(board, board.interrupt)
    assert board.run().stop == "interrupted"


def test_a_restored_checkpoint_runs_as_it_ran(elf):
    board = iopsim.Board(elf, checkpoints=True)
    board.run(passes=1)
    cp = board.checkpoint()
    first = board.run(passes=1)
    board.restore(cp)
    again = board.run(passes=1)
    assert (again.passes, again.instructions) == (first.passes, first.instructions)


def test_a_checkpoint_restores_only_on_its_own_board(elf):
    a = iopsim.Board(elf, checkpoints=True)
    b = iopsim.Board(elf, checkpoints=True)
    cp = a.checkpoint()
    with pytest.raises(iopsim.Refused, match="another board"):
        b.restore(cp)
    a.close()
    with pytest.raises(ValueError, match="closed"):
        a.restore(cp)
    with pytest.raises(iopsim.Refused, match="checkpoints=True"):
        iopsim.Board(elf).checkpoint()


def test_a_fault_added_on_the_way_applies_to_calls_to_come(elf):
    board = iopsim.Board(elf)
    board.run(passes=1)
    with pytest.raises(iopsim.Refused, match="ZEPC_Encrypt call 3 was made already"):
        board.add_fault("ZEPC_Encrypt@3=-1")
    board.add_fault("ZEPC_GenerateCertificateWithRandoms@25=-1017")
    assert board.faults == ["ZEPC_GenerateCertificateWithRandoms@25=-1017"]
    s = board.run(passes=1)
    assert (s.stop, s.exit_status, s.status) == ("exit", -1, 1)


def test_memory_reads_back_what_was_written(elf):
    board = iopsim.Board(elf)
    board.run(until="doKeyGenTest")
    at = board.symbol("doKeyGenTest") & ~1
    code = board.read(at, 8)
    board.write(0x10F00000, b"\x01\x02\x03")
    assert board.read(0x10F00000, 3) == b"\x01\x02\x03"
    assert board.read(at, 8) == code
    assert board.function_at(at) == "doKeyGenTest"
