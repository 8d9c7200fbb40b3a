"""Every deadline the end-to-end tests wait against, scaled by one factor.

A loaded machine (or a soak run) raises TARNO_TEST_TIME_SCALE instead of each
test growing a constant of its own.
"""

import os
import time


def time_scale():
    try:
        value = float(os.environ.get("TARNO_TEST_TIME_SCALE", "1"))
    except ValueError:
        return 1.0
    return value if value >= 1.0 else 1.0


def scaled(seconds):
    """`seconds` stretched by the time scale."""
    return seconds * time_scale()


def holds_throughout(predicate, seconds, message="condition"):
    """Asserts that `predicate` stays true for `seconds`, failing as soon as it
    does not: for something that must not happen, over the time in which it
    would have happened. Not a wait for a state, so it is not scaled."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        assert predicate(), f"no longer so: {message}"
        time.sleep(0.05)
    assert predicate(), f"no longer so: {message}"
