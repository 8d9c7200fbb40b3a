"""The program's window, its asset serving and the command bridge, end to end."""
import pytest
from deadlines import holds_throughout, scaled

STOPPED = {"running": False, "mode": None, "uptime_secs": 0}


def test_window_title_and_inner_size(app):
    d = app.driver
    assert d.title == "tarno VPN"
    size = d.execute_script("return [window.innerWidth, window.innerHeight]")
    assert size == [900, 680]
    ok, title = app.invoke("shell:window.title")
    assert (ok, title) == (True, "tarno VPN")


def test_first_status_reply_and_page_shows_it(app):
    assert app.invoke("get_status") == (True, STOPPED)
    app.wait_until(lambda: app.driver.execute_script(
        "return document.querySelector('.hero-label')?.textContent") == "DISCONNECTED",
        message="DISCONNECTED on the Status page")


@pytest.mark.parametrize("command,args,expected", [
    ("get_Status", {}, "Command get_Status not found"),
    ("start_client", {"server": "s", "authKey": "k", "fullTunnel": "true"},
     "invalid args `fullTunnel` for command `start_client`: invalid type: found string, expected a boolean"),
    ("start_client", {"server": "s"},
     "invalid args `authKey` for command `start_client`: command start_client missing required key authKey"),
])
def test_bridge_errors(app, command, args, expected):
    assert app.invoke(command, args) == (False, expected)
    # A refused start runs no core.
    assert app.invoke("get_status") == (True, STOPPED)


def test_raw_bytes_payload(app):
    ok, value = app.invoke("list_keys", raw=[1, 2, 3])
    assert not ok
    assert value == ("invalid args `keysFile` for command `list_keys`: command list_keys expected a "
                     "value for key keysFile but the IPC call used a bytes payload")


def test_nul_in_a_path_or_argument_is_refused_with_nothing_touched(app, tmp_path):
    keys = tmp_path / "keys.txt"
    keys.write_text("k\n")
    # Up to the NUL this names the file above.
    path = str(keys) + "\x00.bak"
    why = "the path contains a NUL character"
    assert app.invoke("list_keys", {"keysFile": path}) == (False, f"Cannot read {path}: {why}")
    assert app.invoke("add_key", {"keysFile": path, "key": "x"}) == (False, f"Cannot open {path}: {why}")
    assert app.invoke("remove_key", {"keysFile": path, "key": "k"}) == (False, f"Cannot read {path}: {why}")
    assert keys.read_text() == "k\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keys.txt"]

    ok, error = app.invoke("start_client", {"server": "a\x00b", "authKey": "k", "fullTunnel": False})
    assert not ok
    assert error.startswith("Failed to start tarno (")
    assert error.endswith("): the --server value contains a NUL character")
    assert app.invoke("get_status") == (True, STOPPED)


def test_subscribe_allowed_but_retitling_refused(app):
    result = app.driver.execute_async_script("""
        const done = arguments[0];
        window.bridge.listen('vpn-status', () => {}).then(
          (un) => done(typeof un), (e) => done('failed: ' + e));
    """)
    assert result == "function"
    assert app.invoke("shell:window.set_title", {"title": "x"}) == (
        False, "Command shell:window.set_title not allowed by ACL")
    assert app.driver.title == "tarno VPN"


def test_events_reach_subscribers_only_after_subscribing(app):
    # stop_vpn always announces the stopped status.
    received = app.driver.execute_async_script("""
        const done = arguments[0];
        const seen = [];
        window.bridge.listen('vpn-status', (e) => seen.push(e.payload)).then(async (unlisten) => {
          await window.bridge.invoke('stop_vpn', {});
          const until = Date.now() + 5000;
          while (seen.length < 1 && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
          await unlisten();
          await window.bridge.invoke('stop_vpn', {});
          await new Promise((r) => setTimeout(r, 300));
          done(seen);
        });
    """)
    assert received == [STOPPED]


def test_unknown_asset_path_answers_the_document_without_csp(app):
    result = app.driver.execute_async_script("""
        const done = arguments[0];
        Promise.all(['/no/such/page', '/index.html'].map((p) => fetch(p).then(async (r) => ({
          status: r.status, type: r.headers.get('content-type'),
          csp: r.headers.get('content-security-policy'), body: await r.text() }))))
          .then(done, (e) => done(String(e)));
    """)
    missing, index = result
    assert missing["status"] == 200 and index["status"] == 200
    assert missing["body"] == index["body"]
    assert missing["body"].startswith("<!DOCTYPE html>") or missing["body"].startswith("<!doctype html>")
    assert index["type"].startswith("text/html")
    assert index["csp"] is None
    assert app.driver.execute_script(
        "return document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]')") is None


def test_start_up_failure_exits_101_with_a_message():
    import os
    import subprocess
    from app_session import GUI
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    result = subprocess.run([GUI], env=env, capture_output=True, text=True, timeout=scaled(60))
    assert result.returncode == 101
    assert "error while running the application" in result.stderr


def test_two_copies_each_control_their_own_core(launch):
    import os
    from app_session import FAKE_TARNO
    env = {"TARNO_BIN": os.path.abspath(FAKE_TARNO)}
    first, second = launch(env), launch(env)
    args = {"server": "10.0.0.1:51820", "authKey": "k", "fullTunnel": False}
    try:
        assert first.invoke("start_client", args) == (True, None)
        assert second.invoke("get_status") == (True, STOPPED)
        assert second.invoke("start_client", args) == (True, None)
        assert first.invoke("start_client", args) == (False, "VPN is already running")
    finally:
        first.invoke("stop_vpn")
        second.invoke("stop_vpn")


def test_bridge_is_frozen_and_navigation_away_is_refused(app):
    d = app.driver
    assert d.execute_script("return Object.isFrozen(window.bridge)")
    # Neither the view nor a frame may leave the application origin.
    d.execute_script("""
        const frame = document.createElement('iframe');
        frame.id = 'probe';
        frame.src = 'data:text/html,<p>outside</p>';
        document.body.appendChild(frame);
        location.href = 'http://127.0.0.1:9/';""")
    holds_throughout(lambda: d.current_url.startswith("tarno://app/"), 1, "the view on the application origin")
    d.switch_to.frame(d.find_element("id", "probe"))
    try:
        assert not d.execute_script("return location.href").startswith("data:")
    finally:
        d.switch_to.default_content()
    assert app.invoke("get_status") == (True, STOPPED)


def test_closing_the_window_exits_0_and_leaves_the_core_running(launch, tmp_path):
    import json
    import os
    import signal
    from app_session import FAKE_TARNO, GUI
    status_file = tmp_path / "status"
    wrapper = tmp_path / "gui.sh"
    # Records the program's exit status, which the driver does not report.
    wrapper.write_text(f'#!/bin/sh\n"{os.path.abspath(GUI)}" "$@"\necho $? > "{status_file}"\n')
    wrapper.chmod(0o755)
    report = tmp_path / "report.json"
    app = launch({"TARNO_BIN": os.path.abspath(FAKE_TARNO), "FAKE_TARNO_HANG": "1",
                  "FAKE_TARNO_REPORT": str(report)}, gui=str(wrapper))
    assert app.invoke("start_client", {"server": "s", "authKey": "k", "fullTunnel": False}) == (True, None)
    app.wait_until(report.exists, message="the core's report")
    core_pid = json.loads(report.read_text())["pid"]
    try:
        app.driver.close()
        app.wait_until(status_file.exists, timeout=20, message="the program to exit")
        assert status_file.read_text().strip() == "0"
        os.kill(core_pid, 0)  # still running
    finally:
        try:
            os.kill(core_pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
