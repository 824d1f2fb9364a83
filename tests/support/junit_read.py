#!/usr/bin/python3
"""Reads a JUnit XML file as a CI system does, with junitparser, and prints what it found as one
JSON object: the totals, and per testsuite its counts, time, properties and testcases (name,
classname, time, result kind, message, type, text, system-out)."""
import json
import sys

from junitparser import JUnitXml, TestSuite


def case_of(case):
    results = [
        {"kind": type(r).__name__.lower(), "message": r.message, "type": r.type, "text": r.text}
        for r in case.result
    ]
    return {
        "name": case.name,
        "classname": case.classname,
        "time": case.time,
        "results": results,
        "systemOut": case.system_out,
    }


def suite_of(suite):
    return {
        "name": suite.name,
        "tests": suite.tests,
        "failures": suite.failures,
        "errors": suite.errors,
        "skipped": suite.skipped,
        "time": suite.time,
        "properties": {p.name: p.value for p in suite.properties()},
        "cases": [case_of(c) for c in suite],
    }


xml = JUnitXml.fromfile(sys.argv[1])
suites = [xml] if isinstance(xml, TestSuite) else list(xml)
print(json.dumps({
    "name": xml.name,
    "tests": xml.tests,
    "failures": xml.failures,
    "errors": xml.errors,
    "skipped": xml.skipped,
    "time": xml.time,
    "suites": [suite_of(s) for s in suites],
}))
