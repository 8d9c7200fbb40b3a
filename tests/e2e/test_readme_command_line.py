"""The README's command-line section holds: each tarno-gui command line it
quotes prints what the README shows and exits with the status it shows.

The section has two console blocks: the first with no panel running (and no
display), the second with a panel running a client. In a block, "$ tarno-gui
..." runs the program, the lines up to the next "$ " are what it prints
(standard output and error together, as a terminal shows them), and
"$ echo $?" is followed by its exit status. Only the README's own
placeholders in angle brackets may vary, each by what the README says of it.
"""
import os
import re
import shlex
import subprocess

import pytest

from app_session import GUI, short_private_dir
from session_bus import SessionBus, wait_for
from test_desktop import core_env, gone, start_core
from deadlines import scaled

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
SECTION = "## The command line"
# What the README says each placeholder stands for.
PLACEHOLDERS = {"version": r"\d+\.\d+\.\d+", "seconds": r"\d+"}


def console_blocks():
    text = open(README, encoding="utf-8").read()
    start = text.index(SECTION + "\n")
    end = text.find("\n## ", start + len(SECTION))
    section = text[start:end if end >= 0 else len(text)]
    return re.findall(r"^```console\n(.*?)^```$", section, re.MULTILINE | re.DOTALL)


def steps(block):
    """[(argv, expected output lines, expected exit status or None)]."""
    out = []
    for line in block.splitlines():
        if line.startswith("$ "):
            command = line[2:]
            if command == "echo $?":
                out.append(("status", []))
            else:
                argv = shlex.split(command)
                assert argv[0] == "tarno-gui", f"the README runs {argv[0]!r}, not tarno-gui"
                out.append((argv[1:], []))
        else:
            assert out, f"output before any command: {line!r}"
            out[-1][1].append(line)
    runs = []
    for kind, lines in out:
        if kind == "status":
            assert runs and runs[-1][2] is None and len(lines) == 1, "echo $? follows one command"
            runs[-1] = (runs[-1][0], runs[-1][1], int(lines[0]))
        else:
            runs.append((kind, lines, None))
    return runs


def line_pattern(expected):
    parts = re.split(r"<([a-z]+)>", expected)
    pattern = ""
    for i, part in enumerate(parts):
        if i % 2:
            assert part in PLACEHOLDERS, f"the README's <{part}> is not said to vary"
            pattern += PLACEHOLDERS[part]
        else:
            pattern += re.escape(part)
    return re.compile(pattern + r"\Z")


def project_version():
    cmake = open(os.path.join(os.path.dirname(README), "CMakeLists.txt")).read()
    return re.search(r"project\(tarno-gui VERSION (\S+)", cmake).group(1)


def run_as_shown(argv, expected, expected_status, env):
    result = subprocess.run([os.path.abspath(GUI), *argv], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=scaled(60))
    printed = result.stdout.splitlines()
    where = f"tarno-gui {' '.join(argv)}"
    assert len(printed) == len(expected), f"{where} printed {printed!r}, the README shows {expected!r}"
    for got, want in zip(printed, expected):
        assert line_pattern(want).match(got), f"{where} printed {got!r}, the README shows {want!r}"
    if expected_status is not None:
        assert result.returncode == expected_status, f"{where} exited {result.returncode}"
    return printed


def base_env(tmp_path):
    return {**os.environ, "WEBKIT_DISABLE_DMABUF_RENDERER": "1", "XDG_CONFIG_HOME": str(tmp_path / "config"),
            "XDG_RUNTIME_DIR": short_private_dir()}


def test_the_readme_quotes_two_console_blocks_of_tarno_gui():
    blocks = console_blocks()
    assert len(blocks) == 2, "the command-line section has one block without a panel, one with"
    quoted = {tuple(argv) for block in blocks for argv, _, _ in steps(block)}
    assert {("--help",), ("--version",), ("--status",), ("--disconnect",)} <= quoted


@pytest.mark.parametrize("bus_kind", ["none", "private"])
def test_with_no_panel_running_the_command_lines_print_what_the_readme_shows(tmp_path, bus_kind):
    bus = SessionBus(str(tmp_path)) if bus_kind == "private" else None
    try:
        env = {**base_env(tmp_path), "DBUS_SESSION_BUS_ADDRESS": "disabled:",
               **(bus.env() if bus else {})}
        # The README says these need no display.
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        for argv, expected, status in steps(console_blocks()[0]):
            printed = run_as_shown(argv, expected, status, env)
            if argv == ["--version"]:
                assert printed == [f"tarno-gui {project_version()}"]
    finally:
        if bus:
            bus.close()


def test_with_a_panel_running_a_client_the_command_lines_print_what_the_readme_shows(launch, tmp_path):
    bus = SessionBus(str(tmp_path))
    try:
        # A desktop with a tray, as the README's reader has.
        bus.start_watcher()
        env = {**core_env(tmp_path, HANG="1"), **bus.env(), "XDG_CONFIG_HOME": str(tmp_path / "config")}
        app = launch(env)
        pid = start_core(app, tmp_path)
        full_env = {**base_env(tmp_path), **env}
        for argv, expected, status in steps(console_blocks()[1]):
            run_as_shown(argv, expected, status, full_env)
            if argv == ["--disconnect"]:
                wait_for(lambda: gone(pid), message="the core gone after --disconnect")
    finally:
        bus.close()
