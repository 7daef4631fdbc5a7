#!/usr/bin/env python3
"""Says which test cases skipped, and why, after a ctest run: ctest counts a suite as passed when
some of its cases skipped, and its summary names none of them. Reads the full output of the last
run, which ctest keeps in BUILD/Testing/Temporary/LastTest.log.

    python3 scripts/skipped.py BUILD
"""

import os
import re
import sys

# ctest's header of each test's output, and its lines for a test it skipped itself.
TEST_START = re.compile(r'^\d+/\d+ Test: (\S+)$')
CTEST_SKIPPED = re.compile(r'^\d+/\d+ Test +#\d+: (\S+) .*\*+Skipped\s*(.*)$')
# Qt Test: "SKIP   : TestRelayService::init() the reason"
QT_SKIP = re.compile(r'^SKIP\s+: (\S+?\(.*?\)) (.*)$')
# unittest -v: "test_name (module.Class.test_name) ... skipped 'the reason'", the case's name on
# the line before when it has a docstring.
UNITTEST_CASE = re.compile(r'^(\w+) \([\w.]+\)')
UNITTEST_SKIP = re.compile(r"\.\.\. skipped '(.*)'$")


def skipped_cases(log):
    suite, case = None, None
    for line in log:
        line = line.rstrip('\n')
        if match := TEST_START.match(line):
            suite = match.group(1)
        elif match := CTEST_SKIPPED.match(line):
            yield match.group(1), '', match.group(2) or 'skipped by ctest'
        elif match := QT_SKIP.match(line):
            yield suite, match.group(1), match.group(2)
        else:
            if match := UNITTEST_CASE.match(line):
                case = match.group(1)
            if match := UNITTEST_SKIP.search(line):
                yield suite, case, match.group(1)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build'
    path = os.path.join(build, 'Testing', 'Temporary', 'LastTest.log')
    try:
        with open(path, errors='replace') as log:
            cases = list(dict.fromkeys(skipped_cases(log)))
    except FileNotFoundError:
        print(f'no test log in {build}: nothing to tell of skipped cases')
        return
    if not cases:
        print(f'{build}: no test case skipped')
        return
    print(f'{build}: {len(cases)} test case(s) skipped; ctest counts their suites as passed:')
    for suite, case, reason in cases:
        print(f'  SKIPPED {suite} {case}: {reason}')


if __name__ == '__main__':
    main()
