"""Accessibility in the real window: axe-core and the accessible tree over
AT-SPI in every state that matters, the sidebar's row heights, and the main
flows by keyboard alone."""
import json
import os
import subprocess
import sys

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from a11y_audit import CONTRAST_RULES, blocking, nav_labels, nav_rows, run_axe, walk
from app_session import FAKE_TARNO
from page_helpers import text_of
from session_bus import SessionBus
from deadlines import scaled

HERE = os.path.dirname(os.path.abspath(__file__))
APPLICATION_ID = "dev.tarno.gui"
# The dark theme as designed, which stays the default look.
DEFAULT_TOKENS = {"--text-dim": "#6868a0", "--text-faint": "#333355", "--border": "#1e1e35", "--cyan": "#00d4e8"}
CYAN = "rgb(0, 212, 232)"


def assert_rows_of_one_height(app):
    rows = nav_rows(app)
    assert len(rows) == len(nav_labels(app)) >= 5
    heights = [h for _, h in rows]
    assert max(heights) - min(heights) <= 0.5, heights
    steps = [b[0] - a[0] for a, b in zip(rows, rows[1:])]
    assert max(steps) - min(steps) <= 0.5, steps


# ---- the accessible tree --------------------------------------------------

class AccessibleTree:
    """Reads the program's accessible tree as a client of the accessibility bus."""

    def __init__(self, bus):
        self._reader = subprocess.Popen([sys.executable, os.path.join(HERE, "atspi_tree.py"), APPLICATION_ID, str(scaled(15))],
                                        env={**os.environ, **bus.env()}, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def read(self):
        self._reader.stdin.write("\n")
        self._reader.stdin.flush()
        line = self._reader.stdout.readline()
        assert line, "the AT-SPI client ended"
        return json.loads(line)

    def close(self):
        self._reader.stdin.close()
        self._reader.wait(scaled(10))
        self._reader.stdout.close()


def nodes(tree):
    yield tree
    for child in tree["children"]:
        yield from nodes(child)


def all_text(node):
    return "".join((n["text"] or "") for n in nodes(node))


def landmark(tree, xml_role):
    found = [n for n in nodes(tree) if n["attributes"].get("xml-roles") == xml_role]
    assert len(found) == 1, f"{len(found)} {xml_role} landmarks"
    return found[0]


def check_tree(app, tree):
    """What a screen reader needs, against what the page shows now."""
    navigation = landmark(tree, "navigation")
    items = [n for n in navigation["children"] if n["role"] == "push button"]
    shown = app.driver.execute_script("""
        const b = document.querySelector('nav .nav-btn.active');
        return [...b.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('');""")
    labels = nav_labels(app)
    # Each item is named by its label (the Logs item also by its badge's count), the glyph hidden.
    assert [n["name"].split(" ")[0] for n in items] == labels
    assert [n["name"].split(" ")[0] for n in items if n["attributes"].get("current") == "page"] == [shown]

    running = "active" in app.driver.find_element(By.CSS_SELECTOR, ".status-dot").get_attribute("class")
    dots = [n for n in nodes(landmark(tree, "complementary")) if n["role"] == "image"]
    assert [d["name"] for d in dots] == ["VPN connected" if running else "VPN disconnected"]

    main = landmark(tree, "main")
    for n in nodes(main):
        if n["role"] in ("push button", "toggle button", "radio button", "entry", "check box") \
                and "focusable" in n["states"]:
            assert n["name"].strip(), f"a {n['role']} without a name"
    # A key row's buttons carry its key: a list read aloud tells them apart.
    keys = app.driver.execute_script("return [...document.querySelectorAll('.key-value')].map((k) => k.textContent)")
    row_buttons = [n["name"] for n in nodes(main) if n["role"] == "push button" and " key " in n["name"]
                   and n["name"].split(" key ")[0] in ("Copy", "Copied!", "Revoke")]
    assert len(row_buttons) == 2 * len(keys) == len(set(row_buttons)), row_buttons
    if app.driver.find_elements(By.CSS_SELECTOR, ".log-filter"):
        assert [n["name"] for n in nodes(main) if n["role"] == "entry"] == ["Filter lines"]
    statuses = [n for n in nodes(main) if n["attributes"].get("xml-roles") == "status"]
    if text_of(app, ".hero-label") is not None:
        assert len(statuses) == 1 and statuses[0]["attributes"].get("live") == "polite"
        assert all_text(statuses[0]).startswith("CONNECTED" if running else "DISCONNECTED")
    error = text_of(app, ".error-msg")
    alerts = [n for n in nodes(main) if n["attributes"].get("xml-roles") == "alert"]
    assert [all_text(a) for a in alerts] == ([error] if error else [])
    if app.driver.find_elements(By.CSS_SELECTOR, ".log-output"):
        logs = [n for n in nodes(main) if n["role"] == "log"]
        assert len(logs) == 1 and logs[0]["name"] and "focusable" in logs[0]["states"]
    return items


@pytest.fixture
def accessibility_bus(tmp_path):
    """A session bus with the accessibility bus on it, as a desktop has."""
    bus = SessionBus(str(tmp_path))
    bus.start_helper(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], "org.a11y.Bus")
    yield bus
    bus.close()


def test_axe_and_accessible_tree_in_every_state(launch, accessibility_bus, tmp_path):
    # Under a high-contrast desktop theme, so that axe judges contrast too:
    # WebKitGTK then matches prefers-contrast: more.
    app = launch({**accessibility_bus.env(), "TARNO_BIN": os.path.abspath(FAKE_TARNO), "GTK_THEME": "HighContrast"})
    assert app.driver.execute_script("return matchMedia('(prefers-contrast: more)').matches")
    assert_rows_of_one_height(app)
    failures = {}
    seen_pages = set()
    tree = AccessibleTree(accessibility_bus)
    try:
        for state in walk(app, str(tmp_path)):
            found = run_axe(app)
            bad = blocking(found) + [v for v in found if v["id"] in CONTRAST_RULES]
            if bad:
                failures[state] = bad
            check_tree(app, tree.read())
            seen_pages.add(state.split(",")[0])
    finally:
        tree.close()
    assert not failures, json.dumps(failures, indent=1)
    assert seen_pages >= set(nav_labels(app)) | {"Connect", "Keys"}


# ---- keyboard alone ---------------------------------------------------------

FOCUSED = """
    const e = document.activeElement;
    if (!e || e === document.body) return null;
    const style = getComputedStyle(e);
    const ring = (s) => s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2 ? s.outlineColor : null;
    let name = e.getAttribute('aria-label') || '';
    if (!name && e.labels && e.labels.length) name = e.labels[0].textContent;
    if (!name && e.getAttribute('aria-labelledby'))
      name = document.getElementById(e.getAttribute('aria-labelledby')).textContent;
    if (!name && e.tagName === 'BUTTON')
      name = [...e.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('');
    if (!name && e.tagName === 'MAIN') name = 'main';
    // A text field's ring is its accent border; the checkbox's is its track's.
    let shown = ring(style);
    if (e.matches('input:not([type=checkbox])')) shown = style.borderTopColor;
    if (e.type === 'checkbox') shown = ring(getComputedStyle(e.nextElementSibling));
    const r = (e.type === 'checkbox' ? e.nextElementSibling : e).getBoundingClientRect();
    return { name: name.trim(), tag: e.tagName, inMain: !!e.closest('main'), ring: shown,
             box: [r.left, r.top, r.right, r.bottom] };"""


class Keyboard:
    def __init__(self, app):
        self.app = app
        self.visited = []

    def press(self, *keys):
        ActionChains(self.app.driver).send_keys(*keys).perform()

    def focused(self):
        return self.app.driver.execute_script(FOCUSED)

    def step(self, backwards=False):
        if backwards:
            ActionChains(self.app.driver).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()
        else:
            self.press(Keys.TAB)
        # Transitions (0.15 s) must not hide the ring: wait until it shows.
        now = self.app.wait_until(lambda: (f := self.focused()) and f["ring"] == CYAN and f,
                                  timeout=3, message="a visible focus ring")
        self.visited.append(now)
        return now

    def tab_to(self, name, backwards=False, limit=40):
        """Tabs until the element named `name` has the focus."""
        for _ in range(limit):
            if self.step(backwards)["name"] == name:
                return
        raise AssertionError(f"{name!r} not reached by Tab")

    def through_page(self):
        """From the content area, Tab through every control of the page: each
        next one stands below the last, or beside it to the right."""
        assert self.focused()["name"] == "main"
        count = self.app.driver.execute_script(
            "return document.querySelectorAll("
            "'main button:not(:disabled):not([tabindex=\"-1\"]), main input, main [tabindex=\"0\"]').length")
        boxes = [self.step()["box"] for _ in range(count)]
        for a, b in zip(boxes, boxes[1:]):
            same_row = b[1] < a[3] and a[1] < b[3]
            assert (same_row and b[0] >= a[2] - 1) or b[1] >= a[3] - 1, (a, b)
        return [v["name"] for v in self.visited[-count:]]

    def type(self, text):
        """Replaces the focused field's text, as typed."""
        field = self.app.driver.switch_to.active_element
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.DELETE, text)


@pytest.fixture
def core_with_output(tmp_path):
    """The stand-in core, printing enough lines to fill the log view."""
    script = tmp_path / "tarno"
    script.write_text(f'#!/bin/sh\n[ "$1" = keygen ] && exec "{os.path.abspath(FAKE_TARNO)}" "$@"\n'
                      f'FAKE_TARNO_FLOOD=80 FAKE_TARNO_HANG=1 exec "{os.path.abspath(FAKE_TARNO)}" "$@"\n')
    script.chmod(0o755)
    return str(script)


@pytest.fixture
def no_animations(tmp_path):
    """A desktop that asks for no animations (GTK's setting, which WebKitGTK
    turns into prefers-reduced-motion: reduce)."""
    config = tmp_path / "config"
    (config / "gtk-3.0").mkdir(parents=True)
    (config / "gtk-3.0" / "settings.ini").write_text("[Settings]\ngtk-enable-animations=false\n")
    return {"XDG_CONFIG_HOME": str(config)}


def test_every_flow_by_keyboard_alone(launch, core_with_output, no_animations, tmp_path):
    app = launch({"TARNO_BIN": core_with_output, **no_animations})
    kb = Keyboard(app)
    # Nothing moves: the rings show at once, and the status dot changes without a transition.
    assert app.driver.execute_script("return matchMedia('(prefers-reduced-motion: reduce)').matches")
    assert app.driver.execute_script("""
        return [...document.querySelectorAll('*')].every((e) =>
          getComputedStyle(e).transitionDuration.split(',').every((d) => parseFloat(d) === 0));""")
    assert app.driver.execute_script(
        "const s = getComputedStyle(document.documentElement);"
        "return Object.fromEntries(arguments[0].map((t) => [t, s.getPropertyValue(t).trim()]))",
        list(DEFAULT_TOKENS)) == DEFAULT_TOKENS
    assert_rows_of_one_height(app)
    labels = nav_labels(app)

    # The sidebar first, in its order, then the content area.
    for label in labels:
        assert kb.step()["name"].startswith(label)
    assert kb.step()["name"] == "main"

    def hero():
        return text_of(app, ".hero-label")

    # Client mode: fields, the toggle by Space and Enter, Connect by Enter.
    kb.tab_to("Connect", backwards=True)
    kb.press(Keys.ENTER)
    app.wait_until(lambda: text_of(app, ".page-title") == "VPN Connection", message="the Connect page")
    kb.tab_to("main")
    controls = kb.through_page()
    # The mode tabs are one radio group: Tab reaches the chosen one only.
    assert controls[:4] == ["Client Mode", "Server Address", "Auth Key", "Show the auth key"]
    assert "Route all traffic through VPNBrowser, apps, everything goes via AWS" in controls
    kb.tab_to("Server Address", backwards=True)
    kb.type("203.0.113.5:51820")
    kb.step()
    kb.type("tarno-" + "b" * 32)
    # The key stays masked until its button, reached by Tab, shows it.
    key_field = app.driver.find_element(By.CSS_SELECTOR, "input[placeholder^='tarno-']")
    assert key_field.get_attribute("type") == "password"
    assert kb.step()["name"] == "Show the auth key"
    for key, kind, name in ((Keys.ENTER, "text", "Hide the auth key"), (Keys.SPACE, "password", "Show the auth key")):
        kb.press(key)
        app.wait_until(lambda: key_field.get_attribute("type") == kind, message=f"the key field as {kind}")
        assert kb.focused()["name"] == name
    kb.step()
    toggle = app.driver.find_element(By.CSS_SELECTOR, ".toggle-wrap input")
    for key, expected in ((Keys.SPACE, True), (Keys.ENTER, False), (Keys.SPACE, True)):
        kb.press(key)
        app.wait_until(lambda: toggle.is_selected() == expected, message=f"the toggle {expected}")
    assert kb.step()["name"] == "Connect"
    kb.press(Keys.ENTER)
    app.wait_until(lambda: hero() == "CONNECTED", message="CONNECTED")
    assert text_of(app, ".hero-mode") == "Running As Client"
    # The Connect button went with its page: focus waits in the content area.
    app.wait_until(lambda: (kb.focused() or {}).get("name") == "main" and kb.focused()["ring"] == CYAN,
                   message="focus in the content area")

    def disconnect(key):
        kb.tab_to("Connect", backwards=True)
        kb.press(Keys.ENTER)
        kb.tab_to("Disconnect")
        kb.press(key)
        app.wait_until(lambda: app.driver.find_elements(By.CSS_SELECTOR, ".mode-tab"), message="the idle view")

    disconnect(Keys.SPACE)

    # Server mode, with NAT: the arrow keys choose the tab and take the focus.
    kb.tab_to("Client Mode")
    kb.press(Keys.ARROW_RIGHT)
    app.wait_until(lambda: text_of(app, ".mode-tab.active") == "Server Mode", message="the server tab")
    assert kb.focused()["name"] == "Server Mode"
    kb.tab_to("Enable NAT (internet access for clients)Masquerades client traffic as this server's IP")
    kb.press(Keys.SPACE)
    kb.tab_to("Connect")
    kb.press(Keys.SPACE)
    app.wait_until(lambda: hero() == "CONNECTED", message="CONNECTED")
    assert text_of(app, ".hero-mode") == "Running As Server"
    disconnect(Keys.ENTER)

    # Keys: load, generate, copy, add, revoke.
    keys = tmp_path / "keys.txt"
    keys.write_text("first-key\nsecond-key\n")
    kb.tab_to("Keys", backwards=True)
    kb.press(Keys.ENTER)
    kb.tab_to("Keys File")
    kb.type(str(keys))
    assert kb.step()["name"] == "Load"
    kb.press(Keys.ENTER)
    app.wait_until(lambda: len(app.driver.find_elements(By.CSS_SELECTOR, ".key-row")) == 2, message="2 keys")
    kb.tab_to("Generate")
    kb.press(Keys.SPACE)
    new_key = app.driver.find_elements(By.CSS_SELECTOR, "main input")[1]
    app.wait_until(lambda: new_key.get_attribute("value").startswith("tarno-"), message="a generated key")
    generated = new_key.get_attribute("value")
    # Disabled while it ran, the button has the focus back.
    app.wait_until(lambda: (kb.focused() or {}).get("name") == "Generate", message="focus back on Generate")
    kb.tab_to("Copy")
    kb.press(Keys.ENTER)
    app.wait_until(lambda: app.driver.find_elements(By.XPATH, "//main//button[text()='Copied!']"), message="Copied!")
    kb.tab_to("Add to File", backwards=True)
    kb.press(Keys.SPACE)
    app.wait_until(lambda: len(app.driver.find_elements(By.CSS_SELECTOR, ".key-row")) == 3, message="3 keys")
    assert keys.read_text() == f"first-key\nsecond-key\n{generated}\n"
    # Each row's buttons are named with its key.
    kb.tab_to("Revoke key first-key")
    kb.press(Keys.ENTER)
    app.wait_until(lambda: len(app.driver.find_elements(By.CSS_SELECTOR, ".key-row")) == 2, message="revoked")
    assert keys.read_text() == f"second-key\n{generated}\n"
    # The revoked row took the focus with it; it waits in the content area.
    app.wait_until(lambda: (kb.focused() or {}).get("name") == "main" and kb.focused()["ring"] == CYAN,
                   message="focus in the content area")
    # The generated key's row may still read "Copied!".
    short = f"{generated[:10]}\u2026{generated[-4:]}"
    assert [n.replace("Copied!", "Copy") for n in kb.through_page()] == [
        "Keys File", "Load", "Generate New Key", "Generate", "Refresh", "Copy key second-key",
        "Revoke key second-key", f"Copy key {short}", f"Revoke key {short}"]
    # From a row's button the arrows move through the rows, in its column.
    kb.press(Keys.ARROW_UP)
    app.wait_until(lambda: kb.focused()["name"] == "Revoke key second-key", message="the row above")
    kb.press(Keys.END)
    app.wait_until(lambda: kb.focused()["name"] == f"Revoke key {short}", message="the last row")

    # Logs: reach the log view, scroll it by keys, clear it.
    kb.tab_to("Logs", backwards=True)
    kb.press(Keys.ENTER)
    kb.tab_to("main")
    kb.tab_to("VPN Logs")

    def log_top():
        return app.driver.execute_script("return document.querySelector('.log-output').scrollTop")

    app.wait_until(lambda: log_top() > 0, message="a log longer than its view")
    kb.press(Keys.HOME)
    app.wait_until(lambda: log_top() == 0, message="the log scrolled to its top")
    kb.press(Keys.PAGE_DOWN)
    app.wait_until(lambda: log_top() > 0, message="the log scrolled down")
    kb.tab_to("Clear", backwards=True)
    kb.press(Keys.ENTER)
    app.wait_until(lambda: text_of(app, ".log-empty") is not None, message="the emptied log")

    # A page without controls scrolls through the focused content area.
    kb.tab_to("Features", backwards=True)
    kb.press(Keys.ENTER)
    # The sidebar's items after Features, then the content area.
    for label in labels[labels.index("Features") + 1:]:
        assert kb.step()["name"].startswith(label)
    assert kb.step()["name"] == "main"
    kb.press(Keys.PAGE_DOWN)
    app.wait_until(lambda: app.driver.execute_script("return document.querySelector('main').scrollTop") > 0,
                   message="the content area scrolled")
