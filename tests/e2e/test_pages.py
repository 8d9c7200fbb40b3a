"""The page in the real window, driving the stand-in core."""
import json
import os
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from app_session import FAKE_TARNO
from limits import LOG_LINES
from page_helpers import (action_labels, button, click, distance_from_end, fill, nav, record_action_labels,
                          keys_header, load_keys, scroll_to, stat, text_of)


def connect_client(app, server="203.0.113.5:51820", key="tarno-" + "a" * 32):
    nav(app, "Connect")
    inputs = app.driver.find_elements(By.CSS_SELECTOR, "main input:not([type=checkbox])")
    fill(inputs[0], server)
    fill(inputs[1], key)
    click(app, "Connect")


def test_client_connect_status_logs_and_disconnect(app):
    connect_client(app)
    # A successful start shows the Status page.
    app.wait_until(lambda: text_of(app, ".hero-label") == "CONNECTED", message="CONNECTED")
    assert text_of(app, ".hero-mode") == "Running As Client"
    assert stat(app, "Mode") == "client"
    assert app.driver.find_elements(By.CSS_SELECTOR, ".status-dot.active")
    first = stat(app, "Uptime")
    app.wait_until(lambda: stat(app, "Uptime") not in (first, "—"), timeout=8, message="uptime to advance")

    # The core's output, numbered and coloured.
    nav(app, "Logs")
    app.wait_until(lambda: len(app.driver.find_elements(By.CSS_SELECTOR, ".log-line")) >= 3,
                   message="log lines")
    lines = app.driver.execute_script("""
        return [...document.querySelectorAll('.log-line')].map((l) => ({
          num: l.querySelector('.log-num').textContent, text: l.textContent, cls: l.className }));""")
    assert lines[0]["num"] == "   1"
    for line in lines:
        body = line["text"][len(line["num"]):]
        assert body[:6] in ("[OUT] ", "[ERR] ", "[LOG] ")
        expected = "log-err" if "[ERR]" in body else "log-info" if "[LOG]" in body else None
        assert (expected is None and line["cls"] == "log-line") or expected in line["cls"].split()
    badge = text_of(app, ".log-badge")
    shown = app.driver.execute_script("return document.querySelectorAll('.log-line').length")
    assert badge == (str(shown) if shown < LOG_LINES else f"{LOG_LINES - 1}+")

    nav(app, "Connect")
    assert "Connected as" in text_of(app, ".running-info")
    click(app, "Disconnect")
    app.wait_until(lambda: button(app, "Connect") is not None, message="the idle view")
    nav(app, "Status")
    app.wait_until(lambda: text_of(app, ".hero-label") == "DISCONNECTED", message="DISCONNECTED")
    assert stat(app, "Uptime") == "—"


def test_server_mode_with_nat_passes_the_flag(launch, tmp_path):
    report = tmp_path / "report.json"
    app = launch({"TARNO_BIN": os.path.abspath(FAKE_TARNO), "FAKE_TARNO_REPORT": str(report),
                  "FAKE_TARNO_HANG": "1"})
    nav(app, "Connect")
    click(app, "Server Mode")
    app.driver.find_element(By.CSS_SELECTOR, "label.toggle-row").click()
    assert app.driver.execute_script("return document.querySelector('.toggle-wrap input').checked")
    click(app, "Connect")
    app.wait_until(lambda: text_of(app, ".hero-label") == "CONNECTED", message="CONNECTED")
    assert text_of(app, ".hero-mode") == "Running As Server"
    app.wait_until(report.exists, message="the core's report")
    argv = json.loads(report.read_text())["argv"]
    assert argv[1:] == ["server", "--listen", "0.0.0.0:51820", "--tun-ip", "10.0.0.1",
                        "--keys-file", "/etc/tarno/keys.txt", "--nat"]
    assert app.invoke("stop_vpn") == (True, None)


def test_keys_page_load_generate_add_copy_revoke(app, tmp_path):
    keys = tmp_path / "keys.txt"
    keys.write_text("first-key\r\n\n  second-key  \n")
    nav(app, "Keys")
    path_input, new_key = app.driver.find_elements(By.CSS_SELECTOR, "main input.mono")
    fill(path_input, str(keys))
    click(app, "Load")
    app.wait_until(lambda: len(app.driver.find_elements(By.CSS_SELECTOR, ".key-row")) == 2, message="2 keys")
    assert [e.get_attribute("textContent") for e in app.driver.find_elements(By.CSS_SELECTOR, ".key-value")] == [
        "first-key", "  second-key  "]

    click(app, "Generate")
    app.wait_until(lambda: new_key.get_attribute("value").startswith("tarno-"), message="a generated key")
    generated = new_key.get_attribute("value")
    assert len(generated) == len("tarno-") + 32

    # Copy writes to the real clipboard: paste it back into the emptied field.
    click(app, "Copy")
    app.wait_until(lambda: button(app, "Copied!") is not None, message="Copied!")
    fill(new_key, "")
    new_key.send_keys(Keys.CONTROL, "v")
    app.wait_until(lambda: new_key.get_attribute("value") == generated, message="the pasted key")

    click(app, "Add to File")
    app.wait_until(lambda: len(app.driver.find_elements(By.CSS_SELECTOR, ".key-row")) == 3, message="3 keys")
    assert new_key.get_attribute("value") == ""
    assert keys.read_text().endswith(generated + "\n")
    assert "Active Keys (3)" in app.driver.page_source

    rows = app.driver.find_elements(By.CSS_SELECTOR, ".key-row")
    rows[1].find_element(By.CSS_SELECTOR, ".btn-revoke").click()
    app.wait_until(lambda: len(app.driver.find_elements(By.CSS_SELECTOR, ".key-row")) == 2, message="revoked")
    assert keys.read_text() == "first-key\n\n" + generated + "\n"


def test_keys_page_with_100000_keys_reaches_copies_and_revokes_the_last(app, tmp_path):
    keys = tmp_path / "keys.txt"
    keys.write_text("".join(f"key-{i:06d}\n" for i in range(1, 100_001)))
    load_keys(app, keys)

    def header():
        return keys_header(app)

    app.wait_until(lambda: header() == "Active Keys (100000)", timeout=30, message="the count")
    shown = app.driver.execute_script(
        "return [...document.querySelectorAll('.key-value')].map((e) => e.textContent)")
    assert shown[0] == "key-000001"
    assert 0 < len(shown) < 1000

    # Scrolled to the end, the last key is on screen, in its own row with both buttons.
    app.driver.execute_script("const c = document.querySelector('main.content'); c.scrollTop = c.scrollHeight;")

    def last_row_in_view():
        return app.driver.execute_script("""
            const rows = document.querySelectorAll('.key-row');
            const row = rows[rows.length - 1];
            if (!row || row.querySelector('.key-value').textContent !== 'key-100000') return null;
            const box = row.getBoundingClientRect();
            return box.top >= 0 && box.bottom <= window.innerHeight ? row : null;""")

    row = app.wait_until(last_row_in_view, message="the last key in view")
    row.find_element(By.XPATH, ".//button[text()='Copy']").click()
    app.wait_until(lambda: last_row_in_view().find_element(By.XPATH, ".//button[text()='Copied!']"),
                   message="Copied! on the last key")
    last_row_in_view().find_element(By.CSS_SELECTOR, ".btn-revoke").click()
    app.wait_until(lambda: header() == "Active Keys (99999)", timeout=30, message="the reload after revoking")
    assert keys.read_text() == "".join(f"key-{i:06d}\n" for i in range(1, 100_000))


def test_failed_load_shows_the_exact_backend_error(app, tmp_path):
    missing = tmp_path / "nope" / "keys.txt"
    nav(app, "Keys")
    path_input = app.driver.find_elements(By.CSS_SELECTOR, "main input.mono")[0]
    fill(path_input, str(missing))
    click(app, "Load")
    app.wait_until(lambda: text_of(app, ".error-msg"), message="the error box")
    assert text_of(app, ".error-msg") == f"Cannot read {missing}: No such file or directory (os error 2)"


def test_log_flood_keeps_window_responsive_and_the_newest_lines(launch):
    app = launch({"TARNO_BIN": os.path.abspath(FAKE_TARNO), "FAKE_TARNO_FLOOD": "100000",
                  "FAKE_TARNO_HANG": "1"})
    nav(app, "Logs")
    assert app.invoke("start_client", {"server": "s", "authKey": "k", "fullTunnel": False}) == (True, None)
    last = "[OUT] line 100000"

    def settled():
        return app.driver.execute_script("""
            const lines = document.querySelectorAll('.log-line');
            if (!lines.length) return null;
            const body = (l) => l.textContent.slice(l.querySelector('.log-num').textContent.length);
            return [lines.length, body(lines[0]), body(lines[lines.length - 1]),
                    lines[lines.length - 1].querySelector('.log-num').textContent];""")
    app.wait_until(lambda: (settled() or [0, "", ""])[2] == last, timeout=60, message="the last flood line")
    assert settled() == [LOG_LINES, f"[OUT] line {100000 - LOG_LINES + 1}", last, f"{LOG_LINES:4d}"]
    assert text_of(app, ".log-badge") == f"{LOG_LINES - 1}+"
    # Still responsive: a round trip answers promptly.
    started = time.monotonic()
    assert app.invoke("get_status")[0]
    assert time.monotonic() - started < 5
    app.invoke("stop_vpn")


def log_line_count(app):
    return app.driver.execute_script("return document.querySelectorAll('.log-line').length")


def test_logs_rest_at_their_very_end_and_follow_again_after_clear(launch):
    app = launch({"TARNO_BIN": os.path.abspath(FAKE_TARNO), "FAKE_TARNO_FLOOD": "200",
                  "FAKE_TARNO_HANG": "1"})
    args = {"server": "s", "authKey": "k", "fullTunnel": False}
    nav(app, "Logs")
    assert app.invoke("start_client", args) == (True, None)
    app.wait_until(lambda: log_line_count(app) == 200, message="200 log lines")
    # At the end means at the end: the output area's bottom padding included.
    app.wait_until(lambda: distance_from_end(app, ".log-output") < 1, message="the view at the very end")

    # Clear from the very top, where clearing fires no scroll event.
    scroll_to(app, ".log-output", 0)
    click(app, "Clear")
    app.wait_until(lambda: text_of(app, ".log-empty") is not None, message="the emptied log")
    assert app.invoke("stop_vpn") == (True, None)
    assert app.invoke("start_client", args) == (True, None)
    app.wait_until(lambda: log_line_count(app) == 200, message="200 new log lines")
    app.wait_until(lambda: distance_from_end(app, ".log-output") < 1, message="the new lines followed")
    app.invoke("stop_vpn")


def test_each_page_is_shown_from_its_top(app, tmp_path):
    keys = tmp_path / "keys.txt"
    keys.write_text("".join(f"key-{i:02}\n" for i in range(40)))
    nav(app, "Keys")
    fill(app.driver.find_elements(By.CSS_SELECTOR, "main input.mono")[0], str(keys))
    click(app, "Load")
    app.wait_until(lambda: len(app.driver.find_elements(By.CSS_SELECTOR, ".key-row")) == 40, message="40 keys")
    scroll_to(app, "main.content", 100000)
    assert app.driver.execute_script("return document.querySelector('main.content').scrollTop") > 0

    # Features is taller than the window too, so it could open scrolled down.
    nav(app, "Features")
    assert app.driver.execute_script("""
        const c = document.querySelector('main.content');
        return [c.scrollTop, c.scrollHeight > c.clientHeight];""") == [0, True]


def test_busy_button_names_the_action_in_flight(launch):
    # The status event that flips the Connect page's view arrives before the
    # call's reply; meanwhile the button of the other view says what runs.
    app = launch({"TARNO_BIN": os.path.abspath(FAKE_TARNO), "FAKE_TARNO_HANG": "1"})
    nav(app, "Connect")
    record_action_labels(app)
    connect_client(app)
    app.wait_until(lambda: text_of(app, ".hero-label") == "CONNECTED", message="CONNECTED")
    assert "Starting…" in action_labels(app)
    assert set(action_labels(app)) <= {"Connect", "Starting…"}

    nav(app, "Connect")
    record_action_labels(app)
    click(app, "Disconnect")
    app.wait_until(lambda: button(app, "Connect") is not None, message="the idle view at rest")
    assert "Disconnecting…" in action_labels(app)
    assert set(action_labels(app)) <= {"Disconnect", "Disconnecting…", "Connect"}
