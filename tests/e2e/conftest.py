import os
import signal
import subprocess
import sys
import tempfile
import uuid

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from app_session import FAKE_TARNO, short_private_dir, start_app, start_attached_app  # noqa: E402
from deadlines import scaled

# A test command started in the background of a shell without job control
# inherits SIGINT and SIGQUIT ignored, and an ignored signal stays ignored
# across exec: the programs under test would never see the Ctrl-C the
# signal tests send. With handlers here, they start with the defaults.
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGQUIT, signal.SIG_DFL)

_own_display = None


# Every process this run starts inherits the mark, so that what outlives its
# test (cores a keeper holds by design, their keepers) is ended at the end.
_RUN_MARK = "TARNO_E2E_RUN"
_LEFT_OVER_NAMES = ("tarno-gui", "tarno-gui-keeper", "fake-tarno")


def _marked_leftovers(mark):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                name = f.read().strip()
            # The kernel keeps 15 characters of a process's name.
            if name not in {n[:15] for n in _LEFT_OVER_NAMES}:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue  # gone meanwhile
        if f"{_RUN_MARK}={mark}".encode() in environ:
            found.append(int(entry))
    return found


def pytest_configure(config):
    """A display of its own for each parallel worker (tests look for their
    windows on the display) and for a run started without one."""
    global _own_display
    # A mark per process: a parallel worker ends only what it started.
    os.environ[_RUN_MARK] = uuid.uuid4().hex
    # A program a test runs with the test's own environment meets folders of
    # this process's own, never the machine's: it would otherwise find (and
    # a --disconnect would stop) the user's kept core, read the user's
    # settings, or meet another run's core in the keepers' shared fallback
    # folder.
    os.environ["XDG_RUNTIME_DIR"] = os.environ["TMPDIR"] = short_private_dir()
    for name in ("XDG_CONFIG_HOME", "XDG_STATE_HOME"):
        os.environ[name] = tempfile.mkdtemp(prefix="tarno-e2e-home-")
    if not os.environ.get("PYTEST_XDIST_WORKER"):
        # The controller of parallel workers runs no test.
        if os.environ.get("DISPLAY") or getattr(config.option, "dist", "no") != "no":
            return
    read_end, write_end = os.pipe()
    _own_display = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number:
        raise RuntimeError("Xvfb did not start")
    os.environ["DISPLAY"] = ":" + number
    os.environ.pop("WAYLAND_DISPLAY", None)


def pytest_unconfigure(config):
    for pid in _marked_leftovers(os.environ[_RUN_MARK]):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if _own_display is not None:
        _own_display.terminate()
        _own_display.wait(scaled(10))


@pytest.fixture
def launch():
    """launch(env) starts the program with extra environment; closed after the test.
    With attached=True the test starts it, so that its session can be renewed."""
    apps = []

    def _launch(env=None, attached=False, **kwargs):
        app = (start_attached_app if attached else start_app)(env, **kwargs)
        apps.append(app)
        return app

    yield _launch
    for app in apps:
        app.close()


@pytest.fixture
def app(launch):
    """The program with the stand-in core as TARNO_BIN."""
    return launch({"TARNO_BIN": os.path.abspath(FAKE_TARNO)})
