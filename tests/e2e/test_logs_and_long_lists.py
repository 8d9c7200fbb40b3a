"""The Logs page's tools and long lines, and a keys list of millions, in the real window."""
import os

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from app_session import FAKE_TARNO, start_app
from limits import LOG_LINES
from page_helpers import button, click, fill, keys_header, load_keys, nav

START = {"server": "s", "authKey": "k", "fullTunnel": False}
WHOLE = "b" * (40 * 1024)
LONG = 100 * 1024
KEPT = 48 * 1024
KEYS = 3_000_000


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return tmp_path_factory.mktemp("logs")


@pytest.fixture(scope="module")
def app(files):
    # One program for every test here. Automation builds answer the save
    # dialog with TARNO_AUTOMATION_SAVE_PATH instead of showing it.
    app = start_app({"TARNO_BIN": os.path.abspath(FAKE_TARNO), "FAKE_TARNO_HANG": "1",
                     "FAKE_TARNO_STDOUT": f"needle here\\n{WHOLE}\\nother\\n",
                     "FAKE_TARNO_STDERR": "warn: slow\\nan error: NEEDLE\\n",
                     "FAKE_TARNO_LONG_LINE": str(LONG),
                     "TARNO_AUTOMATION_SAVE_PATH": str(files / "saved.log")})
    yield app
    app.invoke("stop_vpn")
    app.close()


def shown_lines(app):
    """The texts of the rows the filter lets through, as far as they are unfolded."""
    return app.driver.execute_script("""
        return [...document.querySelectorAll('.log-line')].filter((r) => !r.hidden)
          .map((r) => r.childNodes[1].textContent);""")


def unfold_all(app):
    for more in app.driver.find_elements(By.CSS_SELECTOR, ".log-more"):
        more.click()


def test_long_lines_filter_copy_and_save(app, files):
    nav(app, "Logs")
    assert app.invoke("start_client", START) == (True, None)
    app.wait_until(lambda: len(shown_lines(app)) == 6, timeout=30, message="six lines")

    # Long lines come folded; unfolded in place they are whole up to 48 KiB,
    # and cut there with the marker beyond it.
    labels = sorted(e.text for e in app.driver.find_elements(By.CSS_SELECTOR, ".log-more"))
    assert labels == ["show all (41 KB)", "show all (49 KB)"]
    unfold_all(app)
    lines = shown_lines(app)
    assert "[OUT] " + WHOLE in lines
    assert "[OUT] " + "a" * KEPT + f" \u2026 [{LONG - KEPT} bytes cut]" in lines
    assert app.driver.find_element(By.CSS_SELECTOR, ".log-count").text == "6 of 6 lines"

    # The filter ignores case; the kinds leave out whole sources.
    fill(app.driver.find_element(By.CSS_SELECTOR, ".log-tools input"), "needle")
    app.wait_until(lambda: len(shown_lines(app)) == 2, message="two lines")
    assert sorted(shown_lines(app)) == ["[ERR] an error: NEEDLE", "[OUT] needle here"]
    click(app, "ERR")
    app.wait_until(lambda: shown_lines(app) == ["[OUT] needle here"], message="one line")
    assert app.driver.find_element(By.CSS_SELECTOR, ".log-count").text == "1 of 6 lines"

    # Copy puts the shown line on the real clipboard: paste it back.
    click(app, "Copy")
    app.wait_until(lambda: button(app, "Copied!") is not None, message="Copied!")
    box = app.driver.find_element(By.CSS_SELECTOR, ".log-tools input")

    def pasted():
        # The clipboard is written after the click returns: paste until it is there.
        fill(box, "")
        box.send_keys(Keys.CONTROL, "v")
        return box.get_attribute("value")

    app.wait_until(lambda: pasted() == "[OUT] needle here", message="the pasted line")

    # Save writes the shown lines, whole, to the chosen file. (Typing empties
    # the box as a user would; clear() sends no input event.)
    box.send_keys(Keys.CONTROL, "a", Keys.BACKSPACE)
    click(app, "OUT")
    click(app, "ERR")
    app.wait_until(lambda: len(shown_lines(app)) == 2, message="the standard-error lines")
    click(app, "Save\u2026")
    app.wait_until(lambda: button(app, "Saved!") is not None, message="Saved!")
    saved = (files / "saved.log").read_text()
    assert sorted(saved.splitlines()) == ["[ERR] an error: NEEDLE", "[LOG] warn: slow"]
    assert saved.endswith("\n")


def test_the_last_of_3000000_keys_is_reached_and_revoked(app, files):
    keys = files / "keys.txt"
    keys.write_text("".join(f"k{i:07d}\n" for i in range(1, KEYS + 1)))
    load_keys(app, keys)

    def header():
        return keys_header(app)

    app.wait_until(lambda: header() == f"Active Keys ({KEYS})", timeout=90, message="the count")
    app.driver.execute_script("const c = document.querySelector('main.content'); c.scrollTop = c.scrollHeight;")

    def last_row_in_view():
        return app.driver.execute_script("""
            const rows = document.querySelectorAll('.key-row');
            const row = rows[rows.length - 1];
            if (!row || row.querySelector('.key-value').textContent !== arguments[0]) return null;
            const box = row.getBoundingClientRect();
            return box.top >= 0 && box.bottom <= window.innerHeight ? row : null;""", f"k{KEYS:07d}")

    app.wait_until(last_row_in_view, message="the last key in view").find_element(By.CSS_SELECTOR, ".btn-revoke").click()
    app.wait_until(lambda: header() == f"Active Keys ({KEYS - 1})", timeout=90, message="the reload after revoking")
    with open(keys, "rb") as f:
        f.seek(-18, os.SEEK_END)
        assert f.read() == f"k{KEYS - 2:07d}\nk{KEYS - 1:07d}\n".encode()
    assert keys.stat().st_size == 9 * (KEYS - 1)


def test_end_and_up_step_through_the_last_of_3000000_keys_by_keyboard(app, files):
    keys = files / "keys-by-keyboard.txt"
    keys.write_text("".join(f"k{i:07d}\n" for i in range(1, KEYS + 1)))
    # Another page first: the Keys page then starts afresh, without a list of millions held.
    nav(app, "Status")
    load_keys(app, keys)
    app.wait_until(lambda: keys_header(app) == f"Active Keys ({KEYS})", timeout=90, message="the count")

    def focused_row():
        """The key of the row whose button has the focus, if that row is wholly in view."""
        return app.driver.execute_script("""
            const b = document.activeElement;
            const row = b && b.closest('.key-row');
            if (!row) return null;
            const box = row.getBoundingClientRect();
            const view = document.querySelector('main.content').getBoundingClientRect();
            if (box.top < view.top - 1 || box.bottom > view.bottom + 1) return null;
            return [row.querySelector('.key-value').textContent, b.getAttribute('aria-label')];""")

    app.driver.execute_script("document.querySelector('.key-row .btn-revoke').focus()")
    app.wait_until(lambda: focused_row() == ["k0000001", "Revoke key k0000001"], message="the first row's Revoke")
    last, before_last = f"k{KEYS:07d}", f"k{KEYS - 1:07d}"
    app.driver.switch_to.active_element.send_keys(Keys.END)
    app.wait_until(lambda: focused_row() == [last, f"Revoke key {last}"], message="the last key in view, focused")
    app.driver.switch_to.active_element.send_keys(Keys.ARROW_UP)
    app.wait_until(lambda: focused_row() == [before_last, f"Revoke key {before_last}"],
                   message="the key before the last, in view and focused")
    # Home goes back to the first, and a step down from it is the second key.
    app.driver.switch_to.active_element.send_keys(Keys.HOME)
    app.wait_until(lambda: focused_row() == ["k0000001", "Revoke key k0000001"], message="the first key again")
    app.driver.switch_to.active_element.send_keys(Keys.ARROW_DOWN)
    app.wait_until(lambda: focused_row() == ["k0000002", "Revoke key k0000002"], message="the second key")


def test_pause_holds_the_view_still_during_a_flood(launch):
    # A full buffer first, then a line every 2 ms.
    app = launch({"TARNO_BIN": os.path.abspath(FAKE_TARNO), "FAKE_TARNO_FLOOD": str(LOG_LINES),
                  "FAKE_TARNO_TICK_MS": "2"})
    nav(app, "Logs")
    assert app.invoke("start_client", START) == (True, None)

    def snapshot():
        """In one go: the first line reaching into the output area and its top
        relative to the area's top, the oldest and newest tick in the buffer,
        whether the view counts as paused, and how far it stands from the end."""
        return app.driver.execute_script("""
            const out = document.querySelector('.log-output');
            const top = out.getBoundingClientRect().top;
            const rows = [...out.querySelectorAll('.log-line')];
            const text = (r) => r.childNodes[1].textContent;
            const tick = (r) => text(r).startsWith('[OUT] tick ') ? parseInt(text(r).slice(11), 10) : 0;
            const at = rows.findIndex((r) => r.getBoundingClientRect().bottom > top);
            const row = rows[at];
            const ticks = rows.map(tick).filter((t) => t > 0);
            const nextTick = rows.slice(at).map(tick).find((t) => t > 0) ?? 0;
            const pause = [...document.querySelectorAll('main button')].find((b) => b.textContent === 'Pause');
            return {first: text(row), top: row.getBoundingClientRect().top - top, nextTick,
                    oldest: ticks.length ? ticks[0] : 0, newest: ticks.length ? ticks[ticks.length - 1] : 0,
                    paused: pause.getAttribute('aria-pressed'),
                    fromEnd: out.scrollHeight - out.scrollTop - out.clientHeight};""")

    app.wait_until(lambda: snapshot()["newest"] >= LOG_LINES * 3 // 2, timeout=60, message="the flood under way")
    click(app, "Pause")
    # The click is delivered on its own way; the view is held from the frame after it.
    app.wait_until(lambda: snapshot()["paused"] == "true", message="paused")
    app.driver.execute_async_script(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
    held = snapshot()
    # The held line leaves the buffer no later than the first tick at or
    # below it (it may be another line of the core's, before any tick).
    held_tick = held["nextTick"]
    assert held_tick > 0, held
    seen = []
    # While the held line is in the buffer (it leaves a buffer's worth of
    # lines after it came), and at most until 70 % of that in ticks have come.
    while True:
        now = snapshot()
        if now["oldest"] >= held_tick or now["newest"] >= held["newest"] + LOG_LINES * 7 // 10:
            break
        assert (now["first"], now["top"]) == (held["first"], pytest.approx(held["top"], abs=1)), (now, held)
        seen.append(now)
    # Samples over hundreds of lines that left the buffer above the held one.
    assert len(seen) > 3
    assert seen[-1]["oldest"] - held["oldest"] >= LOG_LINES * 3 // 10, (held, seen[-1])
    app.invoke("stop_vpn")
