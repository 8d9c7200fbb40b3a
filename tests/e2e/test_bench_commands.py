"""Every benchmark command bench/README.md quotes runs as written: the script
is there and executable, answers --help, and the quote gives each option that
the script's usage marks as required."""
import os
import re
import shlex
import subprocess

import pytest

from deadlines import scaled

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def quoted_commands():
    """The commands of the README: its indented lines starting with bench/
    (with their continuation lines) and inline `bench/... --option` quotes."""
    with open(os.path.join(ROOT, "bench", "README.md"), encoding="utf-8") as f:
        text = f.read()
    commands = []
    lines = text.split("\n")
    for i, line in enumerate(lines):
        if not line.startswith("    bench/"):
            continue
        command = line.strip()
        while command.endswith("\\"):
            i += 1
            command = command[:-1] + " " + lines[i].strip()
        commands.append(command)
    commands += re.findall(r"`(bench/[^`\s]+ [^`]*)`", text)
    return commands


def required_options(usage):
    """The options a usage line names outside brackets."""
    outside = re.sub(r"\[[^\[\]]*(?:\[[^\[\]]*\][^\[\]]*)*\]", " ", usage)
    return set(re.findall(r"(?<![\w-])(--[\w-]+)", outside))


COMMANDS = quoted_commands()


def test_the_readme_quotes_commands():
    assert len({shlex.split(c)[0] for c in COMMANDS}) >= 5, COMMANDS


@pytest.mark.parametrize("command", COMMANDS)
def test_a_quoted_command_runs_as_written(command):
    words = shlex.split(command.replace("[", "").replace("]", "").replace("...", ""))
    script = os.path.join(ROOT, words[0])
    assert os.access(script, os.X_OK), f"{words[0]} cannot be run as quoted"
    done = subprocess.run([script, "--help"], cwd=ROOT, capture_output=True, text=True, timeout=scaled(60))
    assert done.returncode == 0, done.stderr
    usage = done.stdout.split("\n\n")[0]
    missing = required_options(usage) - set(words)
    assert not missing, f"{command!r} lacks {sorted(missing)}"
