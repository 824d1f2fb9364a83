"""The type stub (iopsim/__init__.pyi) names what the module has, no more and no less, so an
editor completes every name and none that is not there."""
import ast
import os

import pytest

import iopsim

STUB = os.path.join(os.path.dirname(iopsim.__file__), "__init__.pyi")
KEEP = {"__init__", "__enter__", "__exit__", "__iter__", "__len__"}


def stub_classes():
    tree = ast.parse(open(STUB).read())
    return {node.name: {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
            for node in tree.body if isinstance(node, ast.ClassDef)}


@pytest.mark.parametrize("name", sorted(stub_classes()))
def test_the_stub_names_each_attribute_of_the_module(name):
    cls = getattr(iopsim, name)
    have = {a for a in dir(cls) if not a.startswith("_") or a in KEEP} - set(dir(Exception) if issubclass(cls, BaseException) else ())
    assert stub_classes()[name] - KEEP <= have
    assert have - KEEP == stub_classes()[name] - KEEP


def test_the_stub_has_every_public_name():
    tree = ast.parse(open(STUB).read())
    names = {n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    assert names == set(iopsim.__all__)
