#!/usr/bin/env python3
"""The closing report of scripts/test: the 20 slowest tests from ctest's JUnit file, the wall
time of each phase, and the count of passed and failed tests.
Usage: test_report.py JUNIT_XML [PHASE_LINE...]"""
import sys
import xml.etree.ElementTree as ElementTree

junit, phase_lines = sys.argv[1], sys.argv[2:]
try:
    cases = ElementTree.parse(junit).getroot().iter("testcase")
    tests = [(float(case.get("time", 0)), case.get("name"), case.get("status", "")) for case in cases]
except (OSError, ElementTree.ParseError) as error:
    print(f"test report: no JUnit file ({error})")
    tests = []

if tests:
    slowest = sorted(tests, reverse=True)[:20]
    print(f"\nslowest 20 tests ({sum(t for t, _, _ in slowest):.1f} s together):")
    for seconds, name, _ in slowest:
        print(f"  {seconds:7.2f} s  {name}")
if phase_lines:
    print("\nphases (wall):")
    for line in phase_lines:
        print(f"  {line}")
if tests:
    failed = sum(1 for _, _, status in tests if status == "fail")
    skipped = sum(1 for _, _, status in tests if status in ("notrun", "disabled"))
    passed = len(tests) - failed - skipped
    print(f"\ntests: {passed} passed, {failed} failed, {skipped} skipped")
