"""A pass driven from Python against the same passes from iopsim, interleaved, best of several
runs. Both are the steady passes after the first: from Python, run(passes=N) on a board that ran
its first pass already; from iopsim, a process of N + 1 passes less one of 1 pass (its start, the
ELF and the first pass).

    PYTHONPATH=build/python /usr/bin/python3 tests/bench/python_bench.py BUILD_DIR [PASSES] [ROUNDS]
"""
import subprocess
import sys
import time

import iopsim


def timed(f):
    started = time.perf_counter()
    f()
    return time.perf_counter() - started


def main():
    build = sys.argv[1]
    passes = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    elf = build + "/firmware/app/iv_bug.elf"

    def process(n):
        subprocess.run([build + "/sim/iopsim", "-q", "--passes", str(n), elf], check=True, stdout=subprocess.DEVNULL)

    python = one = many = float("inf")
    for _ in range(rounds):
        board = iopsim.Board(elf)
        board.run(passes=1)
        python = min(python, timed(lambda: board.run(passes=passes)))
        s = board.last_summary
        assert (s.status, s.passes) == (0, passes + 1), s
        board.close()
        one = min(one, timed(lambda: process(1)))
        many = min(many, timed(lambda: process(passes + 1)))
    from_iopsim = many - one
    print("python_bench: passes 2 to {}, best of {} interleaved runs; {}".format(passes + 1, rounds, elf))
    print("a pass driven from Python: {:.3f} ms; from iopsim: {:.3f} ms; python / iopsim {:.3f} (target <= 1.05)".format(
        python / passes * 1e3, from_iopsim / passes * 1e3, python / from_iopsim))


if __name__ == "__main__":
    main()
