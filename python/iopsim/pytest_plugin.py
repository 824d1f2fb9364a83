"""pytest plugin for boards: ``pytest -p iopsim.pytest_plugin`` (or ``pytest_plugins = ["iopsim.pytest_plugin"]``
in a conftest.py).

Fixtures:
  board       a Board of --iopsim-elf (default: this build's application), made with the settings of
              the test's ``@pytest.mark.iopsim(faults=[...], seed=..., ...)`` marker
  make_board  make_board(**settings) makes one (for settings that come from parametrize)
  iopsim_elf  the ELF's path

A test that fails gets its boards' console tail and last summary in pytest's report.
"""
import os

import pytest

import iopsim

CONSOLE_TAIL = 20
FIRST_FAILURES = 5


def pytest_addoption(parser):
    group = parser.getgroup("iopsim")
    group.addoption("--iopsim-elf", metavar="PATH", default=None,
                    help="the application ELF the board fixture runs (default: $IOPSIM_ELF, else this build's application)")


def pytest_configure(config):
    config.addinivalue_line("markers", "iopsim(**settings): iopsim.Board settings of the board fixture (faults=[...], seed=...)")


def _default_elf():
    if os.environ.get("IOPSIM_ELF"):
        return os.environ["IOPSIM_ELF"]
    from iopsim import _build
    return _build.APPLICATION_ELF


@pytest.fixture
def iopsim_elf(request):
    return request.config.getoption("--iopsim-elf") or _default_elf()


@pytest.fixture
def make_board(request, iopsim_elf):
    boards = []
    request.node._iopsim_boards = boards

    def make(elf=None, **settings):
        b = iopsim.Board(elf or iopsim_elf, **settings)
        boards.append(b)
        return b

    yield make
    for b in boards:
        b.close()


@pytest.fixture
def board(request, make_board):
    marker = request.node.get_closest_marker("iopsim")
    return make_board(**(marker.kwargs if marker else {}))


def _describe(board):
    lines = [str(line) for line in board.console[-CONSOLE_TAIL:]]
    shown = "\n".join(lines) if lines else "(no console output)"
    text = "console, last {} lines:\n{}".format(len(lines), shown)
    failures = [line for line in board.console if line.failure]
    if failures:
        text += "\nfailure lines ({}), the first {}:\n".format(len(failures), min(len(failures), FIRST_FAILURES))
        text += "\n".join("pass {}{}: {}".format(l.pass_number, "" if l.iteration is None else ", iter {}".format(l.iteration), l)
                           for l in failures[:FIRST_FAILURES])
    if board.last_summary is not None:
        s = board.last_summary
        text += "\nsummary: {!r}".format(s)
        if s.fault is not None:
            text += "\nfault: {!r}".format(s.fault)
        if s.unapplied_faults:
            text += "\nnever applied: {}".format(", ".join(s.unapplied_faults))
    return text


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    for i, b in enumerate(getattr(item, "_iopsim_boards", [])):
        report.sections.append(("iopsim board {}".format(i) if i else "iopsim board", _describe(b)))
