"""The core's CAP_NET_ADMIN: the check on the command line and in the page,
the grant helper run as root, the polkit action, and the page's grant
through a stand-in for pkexec (TARNO_AUTOMATION_PKEXEC, automation builds
only).

The tests run as root, whose programs get every capability. To see a core
that lacks one, the panel runs as root without root's powers (the
SECBIT_NOROOT securebit) and with every capability it holds but
CAP_NET_ADMIN in its ambient set: its children then hold exactly those,
unless a file capability gives them more, as for a normal user.
"""
import glob
import os
import shutil
import stat
import subprocess
import tempfile
import xml.etree.ElementTree as ET

import pytest

from app_session import FAKE_TARNO, GUI
from page_helpers import button, click, nav, text_of

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="sets file capabilities: needs root")

HELPER = os.path.join(os.path.dirname(os.path.abspath(GUI)), "tarno-gui-grant-core")
BUILD = os.path.dirname(os.path.dirname(os.path.abspath(GUI)))
POLKIT_DTD = "/usr/share/polkit-1/policyconfig-1.dtd"
GRANTED = "Granted: the core can now create its tunnel device."


def lacks(path):
    return f"The core at {path} cannot create its tunnel device: it lacks the CAP_NET_ADMIN capability."


def held_capabilities():
    """The capabilities this process holds, by name, without CAP_NET_ADMIN."""
    with open("/proc/self/status") as f:
        mask = next(int(line.split()[1], 16) for line in f if line.startswith("CapPrm:"))
    names = subprocess.run(["capsh", f"--decode={mask:x}"], check=True, capture_output=True,
                           text=True).stdout.strip().split("=", 1)[1].split(",")
    return [n.removeprefix("cap_") for n in names if n != "cap_net_admin"]


def without_net_admin():
    """A command prefix that runs a program as described above."""
    caps = ",".join(["-all"] + ["+" + c for c in held_capabilities()])
    return ["setpriv", "--securebits=+noroot,+noroot_locked", f"--inh-caps={caps}",
            f"--ambient-caps={caps}"]


def getcap(path):
    return subprocess.run(["getcap", path], check=True, capture_output=True, text=True).stdout.strip()


@pytest.fixture
def core():
    """A copy of the stand-in core in a folder of its own, without capabilities.
    In the build tree: the helper refuses anything under the temporary folder,
    which everyone may write."""
    folder = tempfile.mkdtemp(prefix="core-", dir=BUILD)
    os.chmod(folder, 0o755)
    path = os.path.join(folder, "tarno")
    shutil.copy(FAKE_TARNO, path)
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(folder, ignore_errors=True)


def identity(path):
    st = os.stat(path, follow_symlinks=False)
    return [str(st.st_dev), str(st.st_ino)]


# ---- --check-core ----

def check_core(tarno_bin, prefix=()):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["TARNO_BIN"] = tarno_bin
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    r = subprocess.run([*prefix, os.path.abspath(GUI), "--check-core"], env=env, capture_output=True,
                       text=True, timeout=60)
    return r.returncode, r.stdout


@pytest.mark.parametrize("setup, as_root, status, source", [
    ("capability", False, 0, "file capability cap_net_admin+ep"),
    ("plain", False, 1, "none"),
    ("plain", True, 0, "the panel runs as root"),
    # Root without root's powers gains nothing from a set-user-ID root file.
    ("setuid", False, 1, "none"),
    ("missing", False, 1, "none"),
])
def test_check_core_exit_status(core, setup, as_root, status, source):
    if setup == "capability":
        subprocess.run(["setcap", "cap_net_admin+ep", core], check=True)
    elif setup == "setuid":
        os.chmod(core, 0o4755)
    elif setup == "missing":
        os.remove(core)
    code, out = check_core(core, () if as_root else without_net_admin())
    assert code == status, out
    lines = out.splitlines()
    if setup == "missing":
        assert lines[0] == f"core: {core}"
        assert "No tarno core found" in lines[2]
        return
    assert lines[:2] == [f"core: {core}", f"CAP_NET_ADMIN: {source}"]
    assert lines[2:] == ([] if status == 0 else [lacks(core)])


@pytest.mark.parametrize("setup", ["capability", "plain"])
def test_check_core_under_no_new_privs(core, setup):
    # Its children inherit no_new_privs: no file capability takes effect, and
    # a grant would change nothing.
    if setup == "capability":
        subprocess.run(["setcap", "cap_net_admin+ep", core], check=True)
    code, out = check_core(core, (*without_net_admin(), "--no-new-privs"))
    assert code == 1, out
    assert out.splitlines() == [
        f"core: {core}", "CAP_NET_ADMIN: none",
        f"The core at {core} cannot create its tunnel device: the panel runs with no_new_privs, "
        "so file capabilities cannot take effect and Grant would not help."]


# ---- The helper, run directly as root ----

def run_helper(*args):
    return subprocess.run([HELPER, *args], capture_output=True, text=True, timeout=60)


def test_helper_sets_exactly_the_capability(core):
    # Any other capability the file had goes: exactly cap_net_admin+ep stays.
    subprocess.run(["setcap", "cap_sys_time+ep", core], check=True)
    r = run_helper(core, *identity(core))
    assert (r.returncode, r.stderr) == (0, "")
    assert getcap(core) == f"{core} cap_net_admin=ep"


def _link(core):
    link = os.path.join(os.path.dirname(core), "link")
    os.symlink(core, link)
    return link, identity(core), "it is a symbolic link"


def _world_writable(core):
    os.chmod(core, 0o757)
    return core, identity(core), "it is world-writable"


def _group_writable(core):
    # A group with no name, so no one's private group.
    os.chown(core, 0, 4242)
    os.chmod(core, 0o775)
    return core, identity(core), "it is writable by group 4242"


def _script(core):
    # A capability on a script does nothing: its interpreter is what runs.
    with open(core, "w") as f:
        f.write(f"#!/bin/sh\nexec {FAKE_TARNO} \"$@\"\n")
    return core, identity(core), "it is a script (it starts with #!), on which file capabilities have no effect"


def _other_file(core):
    # The check saw another file: the one now at the path is not it.
    other = os.path.join(os.path.dirname(core), "other")
    shutil.copy(core, other)
    return core, identity(other), "it is not the file the panel checked"


def _directory(core):
    folder = os.path.join(os.path.dirname(core), "folder")
    os.mkdir(folder, 0o755)
    return folder, identity(folder), "not a regular file"


def _fifo(core):
    fifo = os.path.join(os.path.dirname(core), "fifo")
    os.mkfifo(fifo, 0o755)
    return fifo, identity(fifo), "not a regular file"


def _other_users_file(core):
    os.chown(core, 1001, 0)
    return core, identity(core), "it belongs to another user (uid 1001)"


def _open_folder(core):
    # Another account could replace the core there with a file of its own.
    folder = os.path.dirname(core)
    os.chmod(folder, 0o1777)
    return core, identity(core), f"{folder} is world-writable"


@pytest.mark.parametrize("make", [_link, _world_writable, _group_writable, _script, _other_file, _directory,
                                  _fifo, _other_users_file, _open_folder],
                         ids=lambda f: f.__name__.strip("_"))
def test_helper_refuses(core, make):
    path, ident, why = make(core)
    r = run_helper(path, *ident)
    assert r.returncode == 1
    assert r.stderr == f"Refusing {path}: {why}\n"
    for p in (core, path):
        if os.path.isfile(p) and not os.path.islink(p):
            assert getcap(p) == "", p


def test_helper_refuses_a_path_the_dialog_cannot_show(core):
    path = os.path.join(os.path.dirname(core), "a\nb")
    shutil.copy(core, path)
    r = run_helper(path, *identity(path))
    assert r.returncode == 2
    assert r.stderr == f"Refusing {path.replace(chr(10), chr(0xfffd))}: its name contains a control character\n"
    assert getcap(path) == ""


@pytest.mark.parametrize("pkexec_uid, owner, granted", [
    ("1000", 1000, True),
    ("1000", 0, True),
    ("1000", 1001, False),
])
def test_helper_trusts_root_and_the_user_who_asked(core, pkexec_uid, owner, granted):
    os.chown(core, owner, 0)
    r = subprocess.run([HELPER, core, *identity(core)], capture_output=True, text=True, timeout=60,
                       env={**os.environ, "PKEXEC_UID": pkexec_uid})
    assert r.returncode == (0 if granted else 1), r.stderr
    assert getcap(core) == (f"{core} cap_net_admin=ep" if granted else "")


@pytest.fixture
def nosuid_core(core):
    folder = tempfile.mkdtemp(prefix="nosuid-", dir=BUILD)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "nosuid,mode=755", "tmpfs", folder]).returncode != 0:
        os.rmdir(folder)
        pytest.skip("cannot mount a tmpfs here")
    path = os.path.join(folder, "tarno")
    shutil.copy(core, path)
    yield path
    subprocess.run(["umount", folder], check=True)
    os.rmdir(folder)


def test_helper_refuses_a_nosuid_file_system(nosuid_core):
    r = run_helper(nosuid_core, *identity(nosuid_core))
    assert r.returncode == 1
    assert r.stderr == (f"Refusing {nosuid_core}: it is on a file system mounted nosuid, "
                        "where the capability has no effect\n")
    assert getcap(nosuid_core) == ""


@pytest.mark.parametrize("args", [
    [],
    ["tarno"],
    ["/usr/bin/tarno", "1"],
    ["/usr/bin/tarno", "1", "x"],
    ["/usr/bin/tarno", "-1", "2"],
    ["/usr/bin/tarno", "1", "2", "3"],
])
def test_helper_refuses_other_arguments(args):
    r = run_helper(*args)
    assert r.returncode == 2
    assert r.stderr == "usage: tarno-gui-grant-core PATH DEVICE INODE\n"


def test_helper_refuses_a_relative_path(core):
    r = run_helper("tarno", *identity(core))
    assert (r.returncode, r.stderr) == (2, "Refusing tarno: not an absolute path\n")


# ---- The polkit action ----

def test_polkit_action_is_valid_and_names_the_helper():
    [policy] = glob.glob(os.path.join(BUILD, "packaging", "*.grant-core.policy"))
    subprocess.run(["xmllint", "--noout", "--dtdvalid", POLKIT_DTD, policy], check=True)
    [action] = ET.parse(policy).getroot().findall("action")
    assert action.get("id") == "dev.tarno.gui.grant-core"
    defaults = action.find("defaults")
    # Never kept: a kept authorisation would let any process of the session
    # grant the capability to other files without a prompt.
    assert {defaults.find(k).text for k in ("allow_any", "allow_inactive", "allow_active")} == {"auth_admin"}
    annotations = {a.get("key"): a.text for a in action.findall("annotate")}
    assert annotations["org.freedesktop.policykit.exec.path"].endswith(
        "/libexec/tarno-gui/tarno-gui-grant-core")
    # pkexec puts the helper's command line, and so the core's path, there.
    assert "$(command_line)" in action.find("message").text


# ---- The page ----

@pytest.fixture
def panel_without_net_admin(tmp_path):
    """A wrapper that starts the program as described at the top."""
    wrapper = tmp_path / "tarno-gui-without-net-admin"
    quoted = " ".join(f"'{a}'" for a in [*without_net_admin(), os.path.abspath(GUI)])
    wrapper.write_text(f'#!/bin/sh\nexec {quoted} "$@"\n')
    wrapper.chmod(0o755)
    return str(wrapper)


def stand_in_pkexec(tmp_path, body):
    """A stand-in for pkexec: notes its arguments in "args", then runs `body`."""
    path = tmp_path / "pkexec"
    path.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{tmp_path}/args"\n{body}\n')
    path.chmod(0o755)
    return str(path)


def problem_text(app):
    return text_of(app, "main .core-access-problem span")


def outcome_text(app):
    return text_of(app, "main .core-access [role=status]")


@pytest.mark.parametrize("scenario", ["granted", "refused", "cancelled", "claimed"])
def test_connect_page_grants_the_capability(launch, tmp_path, core, panel_without_net_admin, scenario):
    body = {
        # pkexec runs the helper as root; the panel's own ambient
        # capabilities let the helper run here the same way.
        "granted": 'exec "$@"',
        "refused": 'exec "$@"',
        "cancelled": "exit 126",
        # Success reported, nothing set: the panel's new check decides.
        "claimed": "exit 0",
    }[scenario]
    if scenario == "refused":
        os.chmod(core, 0o757)
    app = launch({"TARNO_BIN": core, "TARNO_AUTOMATION_PKEXEC": stand_in_pkexec(tmp_path, body)},
                 gui=panel_without_net_admin)
    nav(app, "Connect")
    # Shown before anything is pressed, and Connect still works.
    app.wait_until(lambda: problem_text(app) == lacks(core), message="the missing capability")
    assert button(app, "Connect").is_enabled() is False  # no server and key typed yet
    app.driver.find_element("css selector", "main input").send_keys("10.0.0.1:51820")
    app.driver.find_elements("css selector", "main input")[1].send_keys("tarno-key")
    assert button(app, "Connect").is_enabled()

    click(app, "Grant\u2026")
    if scenario == "granted":
        app.wait_until(lambda: outcome_text(app) == GRANTED, message="the grant's outcome")
        app.wait_until(lambda: problem_text(app) is None, message="the problem gone")
        assert getcap(core) == f"{core} cap_net_admin=ep"
    elif scenario == "refused":
        want = f"Refusing {core}: it is world-writable"
        app.wait_until(lambda: outcome_text(app) == want, message="the helper's refusal")
        assert problem_text(app) == lacks(core)
        assert getcap(core) == ""
    elif scenario == "claimed":
        app.wait_until(lambda: outcome_text(app) == lacks(core), message="what the new check found")
        assert problem_text(app) == lacks(core)
        assert getcap(core) == ""
    else:
        # Once the stand-in has answered, the button comes back.
        app.wait_until(lambda: os.path.exists(tmp_path / "args"), message="the stand-in asked")
        app.wait_until(lambda: button(app, "Grant\u2026") is not None and button(app, "Grant\u2026").is_enabled(),
                       message="the grant over")
        assert outcome_text(app) is None
        assert problem_text(app) == lacks(core)
        assert getcap(core) == ""
    # The helper was asked for exactly the located file, as the check saw it.
    with open(tmp_path / "args") as f:
        assert f.read().split("\n")[:4] == [HELPER, core, *identity(core)]


def test_connect_page_offers_no_grant_under_no_new_privs(launch, tmp_path, core, panel_without_net_admin):
    wrapper = tmp_path / "tarno-gui-no-new-privs"
    wrapper.write_text(f'#!/bin/sh\nexec setpriv --no-new-privs \'{panel_without_net_admin}\' "$@"\n')
    wrapper.chmod(0o755)
    subprocess.run(["setcap", "cap_net_admin+ep", core], check=True)
    app = launch({"TARNO_BIN": core}, gui=str(wrapper))
    nav(app, "Connect")
    want = (f"The core at {core} cannot create its tunnel device: the panel runs with no_new_privs, "
            "so file capabilities cannot take effect and Grant would not help.")
    app.wait_until(lambda: problem_text(app) == want, message="the true reason")
    assert button(app, "Grant\u2026") is None


def test_status_page_names_the_cause_after_a_failed_start(launch, core, panel_without_net_admin):
    env_file = os.path.join(os.path.dirname(core), "knobs")
    with open(env_file, "w") as f:
        f.write("FAKE_TARNO_STDERR=Error: failed to create TUN device: Operation not permitted (os error 1)\\n\n")
        f.write("FAKE_TARNO_EXIT=1\n")
    app = launch({"TARNO_BIN": core, "FAKE_TARNO_ENV_FILE": env_file}, gui=panel_without_net_admin)
    nav(app, "Connect")
    ok, value = app.invoke("start_server", {"listen": "0.0.0.0:1", "tunIp": "10.0.0.1",
                                            "keysFile": "/nonexistent", "nat": False})
    assert ok, value
    nav(app, "Status")
    app.wait_until(lambda: problem_text(app) == lacks(core), message="the cause on the Status page")
    assert button(app, "Grant\u2026") is not None


def test_no_core_shows_the_locators_message(launch, tmp_path):
    missing = str(tmp_path / "no-tarno")
    app = launch({"TARNO_BIN": missing})
    nav(app, "Connect")
    app.wait_until(lambda: (problem_text(app) or "").startswith("No tarno core found"),
                   message="the locator's message")
    assert button(app, "Grant\u2026") is None
