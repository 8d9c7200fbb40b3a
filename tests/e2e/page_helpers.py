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
