"""Headless Chromium driven by Selenium, for the tests of the live view.

Debian's Selenium lives in Debian's own Python (/usr/bin/python3); the tests run under it.
missing() says what is not installed, so that the tests can skip with a reason."""
import os
import shutil
import tempfile

from harness import WAIT

CHROMIUM = shutil.which("chromium") or ""
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    SELENIUM = True
except ImportError:
    SELENIUM = False

FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--window-size=1280,760",
         "--disable-dev-shm-usage"]  # containers give /dev/shm too little for Chromium


def missing():
    """Why a browser cannot run here, or "" when it can."""
    if not SELENIUM:
        return "python3-selenium is not importable from this interpreter"
    if not CHROMIUM:
        return "chromium is not installed"
    if not os.access(CHROMEDRIVER, os.X_OK):
        return "chromium-driver is not installed"
    return ""


class Browser:
    """One headless Chromium with a fresh profile of its own."""

    def __init__(self, flags=()):
        self.profile = tempfile.TemporaryDirectory()
        options = Options()
        options.binary_location = CHROMIUM
        for flag in [*FLAGS, *flags]:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
        options.add_argument("--user-data-dir=" + self.profile.name)
        self.driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER),
                                       options=options)
        self.driver.set_page_load_timeout(WAIT)
        self.driver.set_script_timeout(WAIT)

    def open(self, url):
        self.driver.get(url)
        self.wait_for(lambda: "received" in self.status(), "the page never went live")

    def wait_for(self, condition, what):
        WebDriverWait(self.driver, WAIT, poll_frequency=0.05).until(
            lambda _: condition(), message=what)

    def status(self):
        return self.driver.find_element(By.ID, "status").text

    def rows(self):
        """Each row's cells' texts, newest first."""
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#rows tr')].map("
            "row => [...row.cells].map(cell => cell.textContent));")

    def type_into(self, element_id, text):
        field = self.driver.find_element(By.ID, element_id)
        field.clear()
        field.send_keys(text)

    def click(self, element_id):
        self.driver.find_element(By.ID, element_id).click()

    def script(self, code):
        return self.driver.execute_script(code)

    def alert_shown(self):
        try:
            self.driver.switch_to.alert
            return True
        except NoAlertPresentException:
            return False

    def screenshot(self, path):
        self.driver.save_screenshot(path)

    def close(self):
        try:
            self.driver.quit()
        finally:
            self.profile.cleanup()
