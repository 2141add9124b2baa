#!/usr/bin/env python3
"""The closing report of scripts/test: the 20 slowest tests from ctest's JUnit file, the wall
time of each phase, each skipped test with the reason it gave, and the count of passed, failed
and skipped tests.
Usage: test_report.py JUNIT_XML [PHASE_LINE...]"""
import sys
import xml.etree.ElementTree as ElementTree


def skip_reason(output):
    """The reason a GoogleTest test gave for skipping: the message line before its SKIPPED mark."""
    lines = output.splitlines()
    for at, line in enumerate(lines):
        if "[  SKIPPED ]" in line:
            message = [l.strip() for l in lines[max(0, at - 3):at] if l.strip() and not l.startswith("[")]
            return message[-1] if message else "no reason given"
    return "not run"


junit, phase_lines = sys.argv[1], sys.argv[2:]
try:
    cases = ElementTree.parse(junit).getroot().iter("testcase")
    tests = [(float(case.get("time", 0)), case.get("name"), case.get("status", ""), case.findtext("system-out") or "")
             for case in cases]
except (OSError, ElementTree.ParseError) as error:
    print(f"test report: no JUnit file ({error})")
    tests = []

if tests:
    slowest = sorted(tests, reverse=True)[:20]
    print(f"\nslowest 20 tests ({sum(t for t, *_ in slowest):.1f} s together):")
    for seconds, name, *_ in slowest:
        print(f"  {seconds:7.2f} s  {name}")
if phase_lines:
    print("\nphases (wall):")
    for line in phase_lines:
        print(f"  {line}")


if tests:
    # A DISABLED_ test is the entry of a child process that another test starts, not a test.
    children = sorted(name for _, name, status, _ in tests if status == "disabled")
    if children:
        print(f"\nchild entries, run only by the tests that start them ({len(children)}): {', '.join(children)}")
    skipped_tests = sorted((name, output) for _, name, status, output in tests if status == "notrun")
    if skipped_tests:
        print(f"\nskipped tests ({len(skipped_tests)}):")
        for name, output in skipped_tests:
            print(f"  {name}: {skip_reason(output)}")
    failed = sum(1 for _, _, status, _ in tests if status == "fail")
    passed = len(tests) - failed - len(skipped_tests) - len(children)
    print(f"\ntests: {passed} passed, {failed} failed, {len(skipped_tests)} skipped")
