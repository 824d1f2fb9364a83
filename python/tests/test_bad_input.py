"""What a script passes never crashes the interpreter: wrong types name the argument, values
outside the board are refused, a closed board says so."""
import threading
import time

import pytest

import iopsim


@pytest.mark.parametrize("call, argument", [
    (lambda elf: iopsim.Board(5), "elf"),
    (lambda elf: iopsim.Board(elf, seed="1"), "seed"),
    (lambda elf: iopsim.Board(elf, seed=True), "seed"),
    (lambda elf: iopsim.Board(elf, faults="iv-ignored"), "faults"),
    (lambda elf: iopsim.Board(elf, faults=[1]), "faults"),
    (lambda elf: iopsim.Board(elf, result_cache=1), "result_cache"),
    (lambda elf: iopsim.Board(elf, timer_start=1.0), "timer_start"),
    (lambda elf: iopsim.Board(elf, wall_clock_timer=1), "wall_clock_timer"),
    (lambda elf: iopsim.Board(elf, checkpoints="yes"), "checkpoints"),
    (lambda elf: iopsim.Board(elf).add_fault(5), "spec"),
    (lambda elf: iopsim.Board(elf).symbol(b"main"), "name"),
    (lambda elf: iopsim.Board(elf).run(passes=1.5), "passes"),
    (lambda elf: iopsim.Board(elf).run(timeout="1"), "timeout"),
    (lambda elf: iopsim.Board(elf).run(until=3), "until"),
    (lambda elf: iopsim.Board(elf).read("0x10000000", 4), "address"),
    (lambda elf: iopsim.Board(elf).read(0x10000000, None), "length"),
    (lambda elf: iopsim.campaign(elf, threads="4"), "threads"),
])
def test_a_wrong_type_names_the_argument(elf, call, argument):
    with pytest.raises(TypeError, match="^" + argument + ": "):
        call(elf)


@pytest.mark.parametrize("call, text", [
    (lambda b: b.read(0x10000000, 2**40), "more than the memory map holds"),
    (lambda b: b.read(0xFFFFFFFF, 2), "more than the memory map holds"),
    (lambda b: b.read(0, 2**31), "more than the memory map holds"),
    (lambda b: b.read(0x20000000, 4), "outside the memory map"),
    (lambda b: b.read(-1, 4), "address -1"),
    (lambda b: b.read(2**32, 1), "address 4294967296"),
    (lambda b: b.read(0, -1), "length -1"),
    (lambda b: b.write(0xFFFFFFFE, b"1234"), "outside the memory map"),
    (lambda b: b.write(0x20000000, b"1"), "outside the memory map"),
    (lambda b: b.run(until="no_such_function"), "no function of that name"),
    (lambda b: b.add_fault("bogus"), "accepted forms"),
    (lambda b: iopsim.Board("x\0y"), "embedded null"),
])
def test_a_value_outside_the_board_is_refused(elf, call, text):
    with pytest.raises(ValueError, match=text):
        call(iopsim.Board(elf))


def test_a_closed_board_says_so_and_what_it_gave_stays(elf):
    board = iopsim.Board(elf)
    s = board.run(passes=1)
    lines = board.console
    board.close()
    for use in (lambda: board.run(), lambda: board.leds, lambda: board.read(0x10000000, 4),
                lambda: board.registers, lambda: board.symbol("main"), lambda: board.save("/tmp/x"),
                lambda: board.summary(), lambda: board.objects()):
        with pytest.raises(ValueError, match="the board is closed"):
            use()
    assert (s.passes, s.registers["pc"] & ~1) == (1, lines and board.last_summary.registers["pc"] & ~1)
    assert [l.text for l in board.console] == [l.text for l in lines]
    board.close()  # twice is harmless


def test_the_board_refuses_use_while_it_runs_in_another_thread(elf):
    board = iopsim.Board(elf)
    errors = []

    def look():
        while True:  # until the run has begun
            try:
                board.leds
            except RuntimeError:
                break
            time.sleep(0.01)
        for use in (lambda: board.leds, lambda: board.console, lambda: board.close(), lambda: board.read(0x10000000, 4)):
            try:
                use()
            except RuntimeError as e:
                errors.append(str(e))
        board.interrupt()

    t = threading.Thread(target=look)
    t.start()
    s = board.run(timeout=60)
    t.join()
    assert s.stop == "interrupted"
    assert errors == ["the board is running (in another thread)"] * 4
    assert board.run(passes=1).status == 0  # and usable once the run ended
