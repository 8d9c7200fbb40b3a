"""What the pages show is what is so, in the real window: Revoke acts on the
list it shows, a filled auth key follows its server, the end of a core shows
at once and says why, a line that is not UTF-8 stays, and the Settings page
speaks in sentences."""
import json
import os
import re
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from app_session import FAKE_TARNO
from deadlines import scaled
from page_helpers import click, nav, text_of
from test_reconnect import bus, home, input_in_group, ok, start_keyring  # noqa: F401

FAKE = os.path.abspath(FAKE_TARNO)


def key_rows(app):
    return app.driver.execute_script(
        "return [...document.querySelectorAll('.key-row .key-value')].map((e) => e.textContent);")


def field_in_group(app, label):
    return app.driver.execute_script("""
        for (const g of document.querySelectorAll('.form-group'))
          if (g.querySelector('label').textContent === arguments[0]) return g.querySelector('input');
        return null;""", label)


def type_over(element, value):
    """Replaces the field's text by typing, as a user does (every key an input event)."""
    element.send_keys(Keys.CONTROL, "a", Keys.BACKSPACE)
    element.send_keys(value)


def test_revoke_acts_on_the_shown_list_while_another_path_is_typed(app, tmp_path):
    a = tmp_path / "a.txt"
    b = tmp_path / "b.txt"
    a.write_text("alice\nbob\ncarol\n")
    b.write_text("dave\nbob\n")
    nav(app, "Keys")
    path = app.driver.find_elements(By.CSS_SELECTOR, "main input.mono")[0]
    type_over(path, str(a))
    click(app, "Load")
    app.wait_until(lambda: key_rows(app) == ["alice", "bob", "carol"], message="file A's keys")
    assert text_of(app, ".keys-source") is None

    type_over(path, str(b))  # typed, not loaded
    app.wait_until(lambda: text_of(app, ".keys-source") == f"Showing {a}", message="which file is shown")
    revoke = app.driver.find_element(By.CSS_SELECTOR, "button[aria-label='Revoke key bob']")
    app.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", revoke)
    revoke.click()
    app.wait_until(lambda: key_rows(app) == ["alice", "carol"], message="A reloaded without bob")
    assert a.read_text() == "alice\ncarol\n"
    assert b.read_text() == "dave\nbob\n"
    assert text_of(app, ".error-msg") is None

    # A failed Load leaves no row whose Revoke would act on a file not read.
    type_over(path, str(tmp_path / "missing.txt"))
    click(app, "Load")
    app.wait_until(lambda: text_of(app, ".error-msg"), message="the load's error")
    assert key_rows(app) == []
    assert app.driver.find_elements(By.CSS_SELECTOR, ".btn-revoke") == []


def test_a_filled_key_follows_its_server(launch, bus, home, tmp_path):  # noqa: F811
    start_keyring(bus, home)
    report = tmp_path / "core.json"
    env = {**home, **bus.env(), "TARNO_BIN": FAKE, "FAKE_TARNO_HANG": "1", "FAKE_TARNO_REPORT": str(report)}
    app = launch(env)
    ok(app, "set_setting", {"name": "rememberAuthKey", "value": True})
    keys = {"a.example:1": "tarno-key-of-a", "b.example:1": "tarno-key-of-b"}
    for server, key in keys.items():  # B last: the connection remembered
        ok(app, "start_client", {"server": server, "authKey": key, "fullTunnel": False})
        ok(app, "stop_vpn")
        app.wait_until(lambda: ok(app, "get_auth_key", {"server": server}) == key, message=f"{server}'s key kept")
    app.close()

    app = launch(env)
    nav(app, "Connect")
    app.wait_until(lambda: input_in_group(app, "Auth Key") == keys["b.example:1"], message="B's key filled")
    server = field_in_group(app, "Server Address")
    server.send_keys(Keys.CONTROL, "a", Keys.BACKSPACE)
    # The first change takes the filled key away, before any look-up.
    assert input_in_group(app, "Auth Key") == ""
    server.send_keys("c.example:1")  # no key kept for it
    app.wait_until(lambda: app.driver.execute_script(
        "return document.querySelector('.btn-primary').disabled") is True, message="Connect disabled without a key")
    type_over(server, "a.example:1")
    app.wait_until(lambda: input_in_group(app, "Auth Key") == keys["a.example:1"], message="A's own key")

    report.unlink(missing_ok=True)
    click(app, "Connect")
    app.wait_until(report.exists, message="the core started")
    argv = json.loads(report.read_text())["argv"]
    assert argv[argv.index("--server") + 1] == "a.example:1"
    assert argv[argv.index("--auth-key") + 1] == keys["a.example:1"]
    ok(app, "stop_vpn")
    for name, key in keys.items():
        assert ok(app, "get_auth_key", {"server": name}) == key


def record_status_events(app):
    """Notes every "vpn-status" the page hears."""
    app.driver.execute_async_script("""
        const done = arguments[0];
        window.heardStatus = [];
        window.bridge.listen('vpn-status', (e) => window.heardStatus.push(e.payload)).then(() => done(null));""")


def hero(app):
    return text_of(app, ".hero-label")


def test_a_core_that_ends_by_itself_shows_disconnected_at_once(launch, tmp_path):
    gate = tmp_path / "gate"
    app = launch({"TARNO_BIN": FAKE, "FAKE_TARNO_AWAIT": str(gate), "FAKE_TARNO_EXIT": "0"})
    record_status_events(app)
    ok(app, "start_client", {"server": "s:1", "authKey": "k", "fullTunnel": False})
    app.wait_until(lambda: hero(app) == "CONNECTED", message="CONNECTED")
    # The page notes on its own clock (the wall clock, as this test's) when
    # the status changes: the driver's round trips, slow on a loaded machine,
    # are no part of what is measured.
    app.driver.execute_script("""
        const label = document.querySelector('.hero-label');
        window.shownDisconnectedAt = null;
        new MutationObserver(() => {
          if (window.shownDisconnectedAt === null && label.textContent === 'DISCONNECTED')
            window.shownDisconnectedAt = performance.timeOrigin + performance.now();
        }).observe(label, { childList: true, characterData: true, subtree: true });""")
    began = time.time()
    gate.write_text("go")  # the core ends now, by itself
    app.wait_until(lambda: hero(app) == "DISCONNECTED", message="DISCONNECTED")
    took = app.driver.execute_script("return window.shownDisconnectedAt") / 1000 - began
    assert took < scaled(1.0), f"DISCONNECTED after {took:.2f} s"
    heard = app.driver.execute_script("return window.heardStatus")
    # The backend said so: no poll was needed.
    assert [s["running"] for s in heard][-1] is False and any(s["running"] for s in heard), heard


def test_a_core_that_fails_at_once_says_why_on_the_status_page(launch, home):  # noqa: F811
    line = "error: authentication failed: unknown auth key"
    app = launch({**home, "TARNO_BIN": FAKE, "FAKE_TARNO_EXIT": "1",
                  "FAKE_TARNO_STDERR": f"starting\\n{line}\\nbye\\n"})
    nav(app, "Connect")
    field_in_group(app, "Server Address").send_keys("vpn.example:1")
    key = field_in_group(app, "Auth Key")
    key.send_keys("tarno-wrong")
    key.send_keys(Keys.ENTER)  # Enter connects
    why = app.wait_until(lambda: text_of(app, ".early-end"), timeout=15, message="the reason on Status")
    assert re.fullmatch(r"The core ended after \d s \(exit status 1\): " + re.escape(line), why), why
    assert hero(app) == "DISCONNECTED"
    assert app.driver.find_elements(By.CSS_SELECTOR, ".page-title")[0].text == "Connection Status"
    nav(app, "Connect")
    assert app.wait_until(lambda: text_of(app, ".early-end"), message="the reason on Connect") == why
    # A start that failed at once is no connection to come back to.
    assert ok(app, "get_connection") is None


def test_a_latin1_line_is_shown_and_saved_with_a_replacement_mark(launch, tmp_path):
    saved = tmp_path / "saved.log"
    app = launch({"TARNO_BIN": FAKE, "FAKE_TARNO_HANG": "1",
                  "FAKE_TARNO_STDERR": "error: cannot open caf\\xe9.conf\\nnext\\n",
                  "TARNO_AUTOMATION_SAVE_PATH": str(saved)})
    ok(app, "start_client", {"server": "s:1", "authKey": "k", "fullTunnel": False})
    nav(app, "Logs")
    expected = "[ERR] error: cannot open caf\ufffd.conf"

    def lines():
        return app.driver.execute_script(
            "return [...document.querySelectorAll('.log-line')].map((r) => r.childNodes[1].textContent);")

    app.wait_until(lambda: expected in lines() and "[LOG] next" in lines(), message="the line with U+FFFD")
    click(app, "Save\u2026")
    app.wait_until(saved.exists, message="the saved file")
    app.wait_until(lambda: expected in saved.read_text(encoding="utf-8").splitlines(), message="the saved line")
    ok(app, "stop_vpn")


def test_settings_toggles_are_in_sentence_case(launch, home):  # noqa: F811
    app = launch({**home, "TARNO_BIN": FAKE, "DBUS_SESSION_BUS_ADDRESS": "disabled:"})
    nav(app, "Settings")
    app.wait_until(lambda: text_of(app, ".toggle-label"), message="the switches")
    styles = app.driver.execute_script("""
        return [...document.querySelectorAll('.toggle-label, .toggle-hint')].map((e) => {
          const s = getComputedStyle(e);
          return [e.textContent, s.textTransform, s.letterSpacing];
        });""")
    assert styles and all(t == "none" and spacing == "normal" for _, t, spacing in styles), styles
    labels = [e.text for e in app.driver.find_elements(By.CSS_SELECTOR, ".toggle-label")]
    assert "Remember the connection" in labels and "Connect at start" in labels
    # Without a keyring: said in words, the technical reason in small print.
    words = app.wait_until(lambda: text_of(app, ".setting-unavailable"), message="the keyring's absence")
    assert words.startswith("No keyring service answers in this desktop session")
    assert text_of(app, ".setting-unavailable .setting-detail")
