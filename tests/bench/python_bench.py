"""A pass driven from Python against the same passes from iopsim: the application for N passes on
a new board each way, interleaved, best of several runs. Like for like, each a whole process (a
script that imports iopsim and runs the board, iopsim itself); and the board made and run inside
this process, which no process start weighs on.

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
    passes = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    elf = build + "/firmware/app/iv_bug.elf"

    def from_python():
        with iopsim.Board(elf) as board:
            s = board.run(passes=passes)
            assert (s.status, s.passes) == (0, passes), s

    def from_iopsim():
        subprocess.run([build + "/sim/iopsim", "-q", "--passes", str(passes), elf], check=True,
                       stdout=subprocess.DEVNULL)

    script = "import iopsim; s = iopsim.Board({!r}).run(passes={}); assert s.status == 0, s".format(elf, passes)

    def from_script():
        subprocess.run([sys.executable, "-c", script], check=True)

    inside = python = process = float("inf")
    for _ in range(rounds):
        python = min(python, timed(from_script))
        process = min(process, timed(from_iopsim))
        inside = min(inside, timed(from_python))
    per = lambda t: t / passes * 1e3
    print("python_bench: {} passes a board, best of {} interleaved runs; {}".format(passes, rounds, elf))
    print("a pass driven from Python: {:.3f} ms; from iopsim: {:.3f} ms; python / iopsim {:.3f} (target <= 1.05)".format(
        per(python), per(process), python / process))
    print("the board inside this process (no process start): {:.3f} ms a pass; / iopsim {:.3f}".format(
        per(inside), inside / process))


if __name__ == "__main__":
    main()
