"""Every deadline the end-to-end tests wait against, scaled by one factor.

A loaded machine (or a soak run) raises TARNO_TEST_TIME_SCALE instead of each
test growing a constant of its own.
"""

import os


def time_scale():
    try:
        value = float(os.environ.get("TARNO_TEST_TIME_SCALE", "1"))
    except ValueError:
        return 1.0
    return value if value >= 1.0 else 1.0


def scaled(seconds):
    """`seconds` stretched by the time scale."""
    return seconds * time_scale()
