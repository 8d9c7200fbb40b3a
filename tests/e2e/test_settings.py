"""The Settings page in the real window: the autostart entry it writes and
removes, and a settings file that cannot be read."""
import json
import os
import subprocess
import time

from selenium.webdriver.common.by import By

from app_session import FAKE_TARNO, GUI
from limits import SETTINGS_DEPTH
from page_helpers import nav
from test_desktop import gui  # noqa: F401 (fixture)

APP_ID = "dev.tarno.gui"


def switch(app, label):
    """The checkbox of the Settings page's switch with this label."""
    return app.driver.execute_script("""
        for (const row of document.querySelectorAll('main label.toggle-row'))
          if (row.querySelector('.toggle-label').textContent === arguments[0])
            return row.querySelector('input[type=checkbox]');
        return null;""", label)


def flip(app, label):
    """Clicks the switch's row and waits until the page shows the backend's answer."""
    before = switch(app, label).is_selected()
    row = switch(app, label).find_element(By.XPATH, "ancestor::label[1]")
    row.click()
    app.wait_until(lambda: switch(app, label).is_selected() != before and switch(app, label).is_enabled(),
                   message=f"{label} to change")


def shown(app):
    return {label: switch(app, label).is_selected() for label in ("Start at login", "Start hidden")}


def exec_line(entry):
    return next(line for line in entry.read_text().splitlines() if line.startswith("Exec="))


def test_settings_page_writes_the_autostart_entry_and_survives_a_broken_file(launch, gui, tmp_path):  # noqa: F811
    config = tmp_path / "config"
    settings = config / APP_ID / "settings.json"
    settings.parent.mkdir(parents=True)
    settings.write_text('{"startHidden": tru')
    entry = config / "autostart" / f"{APP_ID}.desktop"
    app = launch({"TARNO_BIN": os.path.abspath(FAKE_TARNO), "XDG_CONFIG_HOME": str(config)}, gui=str(gui.path))

    nav(app, "Settings")
    app.wait_until(lambda: switch(app, "Start at login").is_enabled(), message="the settings")
    assert app.driver.find_element(By.CSS_SELECTOR, ".page-title").text == "Settings"
    assert shown(app) == {"Start at login": False, "Start hidden": False}
    about_settings = [line for line in gui.stderr_lines() if "settings" in line]
    assert len(about_settings) == 1 and str(settings) in about_settings[0], gui.stderr_lines()

    flip(app, "Start at login")
    assert entry.is_file()
    subprocess.run(["desktop-file-validate", str(entry)], check=True)
    assert exec_line(entry) == f"Exec={os.path.realpath(GUI)}"

    flip(app, "Start hidden")
    assert exec_line(entry) == f"Exec={os.path.realpath(GUI)} --hidden"
    subprocess.run(["desktop-file-validate", str(entry)], check=True)
    assert json.loads(settings.read_text()) == {"startHidden": True}
    # The broken file was moved aside first, and the page says where.
    assert (settings.parent / "settings.json.broken").read_text() == '{"startHidden": tru'
    note = app.driver.find_element(By.CSS_SELECTOR, "main [role=note]").text
    assert f"{settings}.broken" in note, note

    # Edited by hand: the page shows what is on disk when it is opened again.
    entry.unlink()
    nav(app, "Status")
    nav(app, "Settings")
    app.wait_until(lambda: shown(app) == {"Start at login": False, "Start hidden": True}, message="the entry gone")
    flip(app, "Start at login")
    assert exec_line(entry).endswith(" --hidden")
    flip(app, "Start at login")
    assert not entry.exists()
    assert os.listdir(entry.parent) == []

    # Keyboard: Tab reaches the first switch and Space flips it.
    body = app.driver.find_element(By.TAG_NAME, "body")
    app.driver.execute_script("document.activeElement.blur()")
    for _ in range(12):
        body = app.driver.switch_to.active_element
        body.send_keys("\t")
        if app.driver.execute_script("return document.activeElement === arguments[0]", switch(app, "Start at login")):
            break
    assert app.driver.execute_script("return document.activeElement === arguments[0]", switch(app, "Start at login"))
    app.driver.switch_to.active_element.send_keys(" ")
    app.wait_until(lambda: switch(app, "Start at login").is_selected(), message="Space to flip the switch")
    app.wait_until(entry.exists, message="the entry")


def test_a_deeply_nested_settings_file_is_set_aside_and_an_unreadable_one_kept(launch, gui, tmp_path):  # noqa: F811
    config = tmp_path / "config"
    settings = config / APP_ID / "settings.json"
    settings.parent.mkdir(parents=True)
    levels = 100_000
    deep = '{"a":' + "[" * levels + "]" * levels + "}"
    settings.write_text(deep)
    app = launch({"TARNO_BIN": os.path.abspath(FAKE_TARNO), "XDG_CONFIG_HOME": str(config)}, gui=str(gui.path))

    nav(app, "Settings")
    app.wait_until(lambda: switch(app, "Start hidden").is_enabled(), message="the settings")
    started = time.monotonic()
    flip(app, "Start hidden")
    print(f"a change over a file of {levels} levels answered in {(time.monotonic() - started) * 1000:.0f} ms")
    assert json.loads(settings.read_text()) == {"startHidden": True}
    assert (settings.parent / "settings.json.broken").read_text() == deep
    why = f"nested deeper than {SETTINGS_DEPTH} levels"
    assert any(why in line for line in gui.stderr_lines()), gui.stderr_lines()

    # Something that cannot be read as a file is never written over.
    settings.unlink()
    settings.mkdir()
    before = switch(app, "Start hidden").is_selected()
    switch(app, "Start hidden").find_element(By.XPATH, "ancestor::label[1]").click()
    app.wait_until(lambda: app.driver.find_elements(By.CSS_SELECTOR, "main .error-msg"), message="the error")
    error = app.driver.find_element(By.CSS_SELECTOR, "main .error-msg").text
    assert error == f"Cannot read {settings}: Invalid argument (os error 22)", error
    assert settings.is_dir()
    assert switch(app, "Start hidden").is_selected() == before
