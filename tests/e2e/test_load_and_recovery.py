"""The window under a core's heavy output, and after its web process dies."""
import json
import os
import signal

from selenium.webdriver.common.by import By

from app_session import FAKE_TARNO
from page_helpers import nav, text_of

START = {"server": "s", "authKey": "k", "fullTunnel": False}


def log_lines(app):
    """The Logs page's lines, without their numbers."""
    return app.driver.execute_script("""
        return [...document.querySelectorAll('.log-line')].map(
          (l) => l.textContent.slice(l.querySelector('.log-num').textContent.length));""")


def kill_quietly(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def test_page_comes_back_after_its_web_process_is_killed(launch, tmp_path):
    report = tmp_path / "report.json"
    # A child of the core writes a line long after the page has come back,
    # which only a page that subscribed again receives.
    app = launch({"TARNO_BIN": os.path.abspath(FAKE_TARNO), "FAKE_TARNO_HANG": "1",
                  "FAKE_TARNO_REPORT": str(report), "FAKE_TARNO_STDOUT": "before the crash\\n",
                  "FAKE_TARNO_CHILD_HOLDS_PIPES": "12", "FAKE_TARNO_CHILD_SAYS": "after the crash\\n"},
                 attached=True)
    assert app.invoke("start_client", START) == (True, None)
    app.wait_until(report.exists, message="the core's report")
    core_pid = json.loads(report.read_text())["pid"]
    try:
        app.wait_until(lambda: text_of(app, ".hero-label") == "CONNECTED", message="CONNECTED")
        nav(app, "Logs")
        app.wait_until(lambda: log_lines(app) == ["[OUT] before the crash"], message="the first line")
        [web] = app.web_process_pids()
        os.kill(web, signal.SIGKILL)

        # A new page, which starts as at start-up: on the Status page, with
        # the status polled from the backend and an empty log. The driver
        # ended the session of the dead page.
        app.wait_until(lambda: app.web_process_pids() and app.web_process_pids() != [web],
                       message="a new web process")
        app.reconnect()
        app.wait_until(lambda: text_of(app, ".hero-label") == "CONNECTED", timeout=15,
                       message="CONNECTED on the new page")
        os.kill(core_pid, 0)  # the core was left alone
        assert app.invoke("get_status")[1]["running"] is True
        nav(app, "Logs")
        assert log_lines(app) == []
        app.wait_until(lambda: log_lines(app) == ["[OUT] after the crash"], timeout=20,
                       message="a line sent to the new page")
    finally:
        kill_quietly(core_pid)


def test_a_line_of_several_mib_is_shown_cut_and_the_page_answers(launch):
    length = 6 * 1024 * 1024
    app = launch({"TARNO_BIN": os.path.abspath(FAKE_TARNO), "FAKE_TARNO_LONG_LINE": str(length),
                  "FAKE_TARNO_STDOUT": "first\\n", "FAKE_TARNO_HANG": "1"})
    nav(app, "Logs")
    try:
        assert app.invoke("start_client", START) == (True, None)
        app.wait_until(lambda: len(log_lines(app)) == 2, timeout=30, message="the long line")
        # Shown folded to its start, unfolded in place.
        app.driver.find_element(By.CSS_SELECTOR, ".log-more").click()
        kept = 48 * 1024
        assert log_lines(app) == ["[OUT] first",
                                  "[OUT] " + "a" * kept + f" \u2026 [{length - kept} bytes cut]"]
        assert app.invoke("get_status")[1]["running"] is True
    finally:
        app.invoke("stop_vpn")
