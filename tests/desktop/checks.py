"""What the AT-SPI check scripts share: named checks that are counted and
reported at the end, waiting for an outcome, and walking the accessibility tree."""
import sys
import time

DEADLINE = 20  # seconds to wait for an outcome before calling it missing; never a measurement

failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def wait_for(probe, deadline=DEADLINE):
    """Polls probe() until it returns a true value or the deadline passes; returns its last value."""
    end = time.monotonic() + deadline
    while True:
        value = probe()
        if value or time.monotonic() > end:
            return value
        time.sleep(0.05)


def descendants(node):
    for index in range(node.childCount):
        child = node.getChildAtIndex(index)
        if child is not None:
            yield child
            yield from descendants(child)


def text_of(node):
    """The text an object shows, through its text interface; None without one."""
    try:
        text = node.queryText()
    except NotImplementedError:
        return None
    return text.getText(0, text.characterCount)


def finish():
    """Names the failed checks and exits 1 when there are any."""
    if failures:
        print(f"{len(failures)} check(s) failed:")
        for failure in failures:
            print("  " + failure)
        sys.exit(1)
    print("every check passed")
