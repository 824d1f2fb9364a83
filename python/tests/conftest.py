import os
import pathlib

import pytest

FW = pathlib.Path(os.environ.get("IOP_FW_DIR", "build/firmware"))


@pytest.fixture
def elf():
    return str(FW / "app" / "iv_bug.elf")


@pytest.fixture
def iopsim_path():
    return os.environ.get("IOPSIM_PATH", "build/sim/iopsim")


def target(name):
    """A target test program of the firmware build."""
    return str(FW / "tests" / "target" / (name + ".elf"))
