"""The figures the documents state are the program's: each phrase that states
one is found and its number compared with the figure's one home, limits.json.
A phrase written another way is not checked, so each pattern must still find
something (or be removed with the sentence)."""
import os
import re

import pytest

from limits import (LAST_WORDS_HOURS, LOG_LINES, RECONNECT_FAILED_TRY_RUN_S, RECONNECT_FIRST_WAIT_S,
                    RECONNECT_LONGEST_WAIT_S, RECONNECT_MOST_FAILED_TRIES, SETTINGS_DEPTH, STOP_GRACE_MS)

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DOCUMENTS = ("README.md", "docs/architecture.md", "packaging/tarno-gui.1.scd")

# (figure, its value, patterns whose one group states it)
FIGURES = [
    ("log lines", LOG_LINES, [r"(?:newest|last) (\d[\d,]*) lines"]),
    ("stop grace", STOP_GRACE_MS // 1000,
     [r"SIGKILL after (\d+) seconds", r"waits up to (\d+) seconds for it to end"]),
    ("last words", LAST_WORDS_HOURS, [r"(\d+) hours"]),
    ("settings depth", SETTINGS_DEPTH, [r"(\d+) levels"]),
    ("first reconnection wait", RECONNECT_FIRST_WAIT_S, [r"started again after (\d+), "]),
    ("longest reconnection wait", RECONNECT_LONGEST_WAIT_S, [r"at most (\d+) s apart"]),
    ("failed tries", RECONNECT_MOST_FAILED_TRIES,
     [r"After (\d+) tries in a row", r"stopped after (\d+) failed tries"]),
    ("failed try's run", RECONNECT_FAILED_TRY_RUN_S,
     [r"each ran less than (\d+) s", r"ends within (\d+) s of its start"]),
]


def document_text(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        # Sentences run across lines (and the manual's tabs).
        return re.sub(r"\s+", " ", f.read())


@pytest.mark.parametrize("figure, value, patterns", FIGURES, ids=[f[0] for f in FIGURES])
def test_the_documents_state_the_programs_figure(figure, value, patterns):
    texts = {name: document_text(name) for name in DOCUMENTS}
    for pattern in patterns:
        found = [(name, match.group(0), int(match.group(1).replace(",", "")))
                 for name, text in texts.items() for match in re.finditer(pattern, text)]
        assert found, f"no document says {pattern!r} any more: change the pattern with the sentence"
        wrong = [(name, phrase) for name, phrase, number in found if number != value]
        assert not wrong, f"{figure} is {value}, but: {wrong}"


def test_the_badge_of_a_full_buffer_is_stated_nowhere_else():
    # The page's "N+" follows the line count; a document that names it
    # would have to follow it too.
    for name in DOCUMENTS:
        assert not re.search(r'"\d+\+"', document_text(name)), name
