"""Locating the page's elements by their classes and texts."""
from selenium.webdriver.common.by import By


def nav(app, label):
    """Clicks the navigation item with this label."""
    for button in app.driver.find_elements(By.CSS_SELECTOR, "nav .nav-btn"):
        if label in button.text:
            button.click()
            return
    raise AssertionError(f"no navigation item {label}")


def button(app, text):
    """The visible button whose text is exactly `text`."""
    for b in app.driver.find_elements(By.CSS_SELECTOR, "main button"):
        if b.text == text:
            return b
    return None


def click(app, text):
    b = app.wait_until(lambda: button(app, text), message=f"button {text!r}")
    b.click()


def text_of(app, selector):
    els = app.driver.find_elements(By.CSS_SELECTOR, selector)
    return els[0].text if els else None


def stat(app, label):
    """The value of the Status page's stat card with this label."""
    return app.driver.execute_script("""
        for (const card of document.querySelectorAll('.stat-card'))
          if (card.querySelector('.stat-label').textContent === arguments[0])
            return card.querySelector('.stat-value').textContent;
        return null;""", label)


def fill(element, value):
    element.clear()
    if value:
        element.send_keys(value)


def distance_from_end(app, selector):
    """How far the scrolling element is scrolled above its end, in px."""
    return app.driver.execute_script("""
        const e = document.querySelector(arguments[0]);
        return e.scrollHeight - e.scrollTop - e.clientHeight;""", selector)


def scroll_to(app, selector, top):
    """Scrolls the element to another place and waits until the page has seen
    the scroll event."""
    app.driver.execute_async_script("""
        const [selector, top, done] = arguments;
        const e = document.querySelector(selector);
        e.addEventListener('scroll', () => requestAnimationFrame(() => done()), { once: true });
        e.scrollTop = top;""", selector, top)


def record_action_labels(app):
    """From now on records every text the Connect page's action button takes
    (Connect or Disconnect, in either view), read back by action_labels()."""
    app.driver.execute_script("""
        window.__actionLabels?.observer.disconnect();
        const main = document.querySelector('main.content');
        const isAction = (el) => !!el && el.matches('.btn-primary, .btn-danger');
        const seen = [];
        const note = () => {
          const b = main.querySelector('.btn-primary, .btn-danger');
          if (b) seen.push(b.textContent);
        };
        // A text may change more than once between two callbacks: its old
        // values are in the records.
        const observer = new MutationObserver((records) => {
          for (const r of records)
            if (r.type === 'characterData' && isAction(r.target.parentElement)) seen.push(r.oldValue);
          note();
        });
        observer.observe(main, { subtree: true, childList: true, characterData: true,
                                 characterDataOldValue: true });
        window.__actionLabels = { observer, seen };
        note();""")


def action_labels(app):
    return app.driver.execute_script("return window.__actionLabels.seen")


def load_keys(app, path):
    """Opens the Keys page and loads the keys file at `path`."""
    nav(app, "Keys")
    fill(app.driver.find_elements(By.CSS_SELECTOR, "main input.mono")[0], str(path))
    click(app, "Load")


def keys_header(app):
    """The Keys page's "Active Keys (N)" text, or None before a list is shown."""
    return app.driver.execute_script("""
        return [...document.querySelectorAll('main span')].map((e) => e.textContent)
          .find((t) => t.startsWith('Active Keys'));""")
