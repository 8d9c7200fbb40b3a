"""axe-core run in the real window, over every page and the states that matter.

Used by test_accessibility.py, and on its own to print the figures of any
build side by side with another:

    xvfb-run -a -s "-screen 0 1280x900x24" /usr/bin/python3 tests/e2e/a11y_audit.py \
        [--program PATH] [--high-contrast]
"""
import argparse
import os
import sys
import tempfile

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from app_session import FAKE_TARNO, GUI, start_app  # noqa: E402
from deadlines import scaled  # noqa: E402
from page_helpers import click, fill, nav, text_of  # noqa: E402

AXE_SOURCE = os.path.join(HERE, "..", "..", "node_modules", "axe-core", "axe.min.js")

# Impacts that fail the test; colour contrast is judged apart (see contrast_nodes).
BLOCKING = ("serious", "critical")
CONTRAST_RULES = ("color-contrast",)

CLIENT = {"server": "203.0.113.5:51820", "authKey": "tarno-" + "a" * 32, "fullTunnel": False}


# Resolves once the page is at rest: no animation or transition running and
# nothing in the document changed over two drawn frames; with false when the
# deadline (ms) passed first.
SETTLE = """
    const [limit, done] = arguments;
    const deadline = performance.now() + limit;
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    let changed = false;
    const observer = new MutationObserver(() => { changed = true; });
    observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    (async () => {
      for (;;) {
        changed = false;
        await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => undefined)));
        await frame();
        await frame();
        if (!changed && document.getAnimations().length === 0) break;
        if (performance.now() > deadline) break;
      }
      observer.disconnect();
      done(performance.now() <= deadline);
    })();"""


def settle(app):
    """Brings the page to rest before it is judged: the pointer off every
    control (a hovered button has other colours), transitions over, the last
    rows drawn."""
    resting_place = app.driver.find_elements(By.CSS_SELECTOR, ".sidebar-footer .version")
    if resting_place:
        ActionChains(app.driver).move_to_element(resting_place[0]).perform()
    assert app.driver.execute_async_script(SETTLE, scaled(10) * 1000), "the page did not come to rest"


def run_axe(app):
    """The violations axe-core finds in the document once it is at rest."""
    if not app.driver.execute_script("return typeof window.axe === 'object'"):
        with open(AXE_SOURCE, encoding="utf-8") as f:
            app.driver.execute_script(f.read())
    settle(app)
    return app.driver.execute_async_script("""
        const done = arguments[0];
        axe.run(document, { resultTypes: ['violations'] }).then(
          (r) => done(r.violations.map((v) => ({
            id: v.id, impact: v.impact,
            nodes: v.nodes.map((n) => n.target.join(' ')) }))),
          (e) => done([{ id: 'axe-error', impact: 'critical', nodes: [String(e)] }]));""")


def blocking(violations):
    return [v for v in violations if v["impact"] in BLOCKING and v["id"] not in CONTRAST_RULES]


def contrast_nodes(violations):
    return sum(len(v["nodes"]) for v in violations if v["id"] in CONTRAST_RULES)


def nav_labels(app):
    """The labels of the navigation items the page has, in order."""
    return app.driver.execute_script("""
        return [...document.querySelectorAll('nav .nav-btn')].map((b) =>
          [...b.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE)
            .map((n) => n.textContent).join('').trim());""")


def nav_rows(app):
    """Top and height of each navigation item in the window, in px."""
    return app.driver.execute_script("""
        return [...document.querySelectorAll('nav .nav-btn')].map((b) => {
          const r = b.getBoundingClientRect();
          return [r.top, r.height];
        });""")


def walk(app, keys_dir):
    """Brings the window into each state worth checking; yields its name.
    The program must run the stand-in core as TARNO_BIN without scenario knobs."""
    labels = nav_labels(app)
    for label in labels:
        nav(app, label)
        yield f"{label}, disconnected"

    nav(app, "Connect")
    click(app, "Server Mode")
    yield "Connect, server tab"

    keys = os.path.join(keys_dir, "keys.txt")
    with open(keys, "w") as f:
        f.write("first-key\nsecond-key\n")
    nav(app, "Keys")
    path_input = app.driver.find_elements(By.CSS_SELECTOR, "main input")[0]
    fill(path_input, os.path.join(keys_dir, "missing", "keys.txt"))
    click(app, "Load")
    app.wait_until(lambda: text_of(app, ".error-msg"), message="the error box")
    yield "Keys, error box"
    fill(path_input, keys)
    click(app, "Load")
    app.wait_until(lambda: len(app.driver.find_elements(By.CSS_SELECTOR, ".key-row")) == 2, message="2 keys")
    click(app, "Generate")
    app.wait_until(lambda: app.driver.find_elements(By.XPATH, "//main//button[text()='Copy']"),
                   message="a generated key")
    yield "Keys, loaded and generated"

    assert app.invoke("start_client", CLIENT) == (True, None)
    app.wait_until(lambda: "active" in app.driver.find_element(By.CSS_SELECTOR, ".status-dot").get_attribute("class"),
                   message="the running status")
    for label in labels:
        nav(app, label)
        if label == "Logs":
            app.wait_until(lambda: len(app.driver.find_elements(By.CSS_SELECTOR, ".log-line")) >= 3,
                           message="log lines")
            yield "Logs, filled, connected"
        else:
            yield f"{label}, connected"
    assert app.invoke("stop_vpn") == (True, None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", default=GUI)
    parser.add_argument("--high-contrast", action="store_true",
                        help="run under the HighContrast GTK theme (the page then sees prefers-contrast: more)")
    args = parser.parse_args()
    env = {"TARNO_BIN": os.path.abspath(FAKE_TARNO)}
    if args.high_contrast:
        env["GTK_THEME"] = "HighContrast"
    app = start_app(env, gui=args.program)
    try:
        rows = nav_rows(app)
        print("sidebar rows: heights", [round(h, 2) for _, h in rows], "px; centre to centre",
              [round((b[0] + b[1] / 2) - (a[0] + a[1] / 2), 2) for a, b in zip(rows, rows[1:])], "px")
        total = {"blocking": 0, "contrast": 0}
        with tempfile.TemporaryDirectory() as tmp:
            for state in walk(app, tmp):
                found = run_axe(app)
                bad = blocking(found)
                contrast = contrast_nodes(found)
                total["blocking"] += sum(len(v["nodes"]) for v in bad)
                total["contrast"] += contrast
                others = ", ".join(f"{v['id']} ({v['impact']}, {len(v['nodes'])})"
                                   for v in found if v["id"] not in CONTRAST_RULES) or "-"
                print(f"{state:32} contrast nodes {contrast:3}   {others}")
        print(f"{'total':32} contrast nodes {total['contrast']:3}   serious/critical nodes {total['blocking']}")
    finally:
        app.close()


if __name__ == "__main__":
    main()
