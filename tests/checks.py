"""The tally of a test script's checks, shared by every module the script
imports: a line for each check that failed as it fails, `N passed, M failed`
at the end, and the exit status 1 when any failed."""

passed = 0
failed = 0


def check(condition, message, prefix="FAIL "):
    """Counts a check; prints prefix and message when it failed. Returns
    the condition."""
    global passed, failed
    if condition:
        passed += 1
    else:
        failed += 1
        print(prefix + message)
    return condition


def case(name, problems):
    """Counts a case, failed when it found problems: a line `FAIL NAME:
    PROBLEM` for each."""
    return check(not problems, "\n".join(f"FAIL {name}: {problem}" for problem in problems), prefix="")


def tally():
    """Prints `N passed, M failed`; returns the exit status."""
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0
