"""The viewer page in Debian's headless chromium, driven by selenium: the fed
frame appears, the HUD line follows, the source buttons and the "end
episode" button reach the viewer (also with the page opened as localhost, the
address the log line names), and another web page in the same browser cannot
press them."""

import http.server
import os
import shutil
import threading
import time

import numpy as np
import pytest

import tovrel._tovrel as m
from viewer_helpers import free_port, read_png

selenium = pytest.importorskip("selenium")
from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
pytestmark = pytest.mark.skipif(not (CHROMIUM and DRIVER), reason="chromium and chromium-driver are not installed")


@pytest.fixture
def browser(tmp_path):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=800,600", f"--user-data-dir={tmp_path / 'profile'}"]:
        options.add_argument(arg)
    # The browser is not ours: a sanitizer runtime preloaded into the tests' interpreter stays out
    # of it (chromium's own address layout leaves no room for the shadow memory).
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    driver = webdriver.Chrome(service=Service(DRIVER, env=env), options=options)
    driver.set_page_load_timeout(30)
    yield driver
    driver.quit()


@pytest.fixture
def viewer():
    for _ in range(5):
        port = free_port()
        v = m.PyViewer(terminal=False, http_port=port, fps=1000, format="png")
        if not v.warnings():
            break
        v.close()
    yield v, port
    v.close()


def until(check, limit=10.0):
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.02)


def frame_shown(driver):
    return driver.execute_script("const i = document.getElementById('frame'); return i.complete && i.naturalWidth;") == 64


def test_page_shows_frames_hud_and_sends_requests(browser, viewer, tmp_path):
    v, port = viewer
    v.set_sources(["front", "wrist"], 0)
    browser.get(f"http://127.0.0.1:{port}/")
    assert browser.title == "tovrel viewer"
    img = browser.find_element(By.ID, "frame")
    assert img.get_attribute("alt") == "waiting for frames\u2026"

    frame = np.zeros((48, 64, 3), np.uint8)
    frame[..., 0] = 230  # a red frame with a green bar
    frame[20:28, :, 1] = 200
    fed = time.monotonic()
    v.feed_frame(frame, 64, 48, 3)
    WebDriverWait(browser, 1.0, poll_frequency=0.02).until(frame_shown)
    assert time.monotonic() - fed < 1.0

    v.feed_hud(7, 1.5, "success", episode=2, episodes=5, seed=11, elapsed_s=75.0, model_ms=2.345,
               env_ms=12.6, sps=30.0, width=64, height=48, chunk_pos=1, chunk_len=4)
    hud = browser.find_element(By.ID, "hud")
    WebDriverWait(browser, 5).until(lambda d: "step 7" in hud.text)
    sep = "   \u00b7   "
    parts = hud.text.split(sep)
    assert parts[:5] == ["ep 2/5", "step 7", "1:15", "seed 11", "model 2.3ms  env 13ms"]
    assert parts[5] == "30.0 sps"
    # One frame drawn: no draw rate yet, so no fps part.
    assert parts[6:] == ["chunk 1/4", "64\u00d748", "R 1.50", "success"]

    # Source buttons: the selected one is bold; a click selects. The bar is
    # rebuilt every 2 s, so a found button may go stale: find it again.
    def bar():
        return browser.execute_script(
            "return [...document.querySelectorAll('#sources button')].map(b => "
            "[b.textContent, b.className, getComputedStyle(b).fontWeight]);"
        )

    assert until(lambda: len(bar()) == 2)
    assert [(text, cls) for text, cls, _ in bar()] == [("front", "selected"), ("wrist", "")]
    assert bar()[0][2] in ("700", "bold")

    def click_wrist():
        try:
            browser.find_elements(By.CSS_SELECTOR, "#sources button")[1].click()
            return True
        except StaleElementReferenceException:
            return False

    assert until(click_wrist)
    assert until(lambda: v.selected_source() == "wrist")
    assert until(lambda: [cls for _, cls, _ in bar()] == ["", "selected"])

    skip = browser.find_element(By.ID, "skip")
    assert skip.text == "end episode \u25b8"
    assert skip.get_attribute("title") == "end the current episode and advance (n)"
    skip.click()
    assert until(v.take_skip)
    assert v.take_skip() is False

    # The log line names http://localhost:PORT: the buttons work there too.
    browser.get(f"http://localhost:{port}/")
    assert browser.title == "tovrel viewer"
    assert until(lambda: len(bar()) == 2)
    assert until(lambda: [cls for _, cls, _ in bar()] == ["", "selected"])

    def click_front():
        try:
            browser.find_elements(By.CSS_SELECTOR, "#sources button")[0].click()
            return True
        except StaleElementReferenceException:
            return False

    assert until(click_front)
    assert until(lambda: v.selected_source() == "front")
    browser.find_element(By.ID, "skip").click()
    assert until(v.take_skip)

    browser.get(f"http://127.0.0.1:{port}/")
    WebDriverWait(browser, 5, poll_frequency=0.02).until(frame_shown)
    shot = tmp_path / "viewer.png"
    assert browser.save_screenshot(str(shot))
    width, height, channels, rows = read_png(shot.read_bytes())
    pixels = {row[i : i + 3] for row in rows for i in range(0, len(row), channels)}
    assert len(pixels) > 10, "the screenshot is blank"
    assert any(p[0] > 200 and p[1] < 40 and p[2] < 40 for p in pixels), "the red frame is not on the page"


FOREIGN_PAGE = """<!doctype html><html><head><title>loading</title></head><body><script>
const viewer = "http://%s:%d";
const image = target => new Promise(done => {
  const img = new Image();
  img.onload = img.onerror = done;
  img.src = viewer + target;
});
const fetched = (target, mode) => fetch(viewer + target, {mode}).then(() => "answered", () => "failed");
Promise.all([
  image("/skip"),
  image("/select?i=1"),
  fetched("/skip", "no-cors"),
  fetched("/select?i=1", "no-cors"),
  fetched("/skip", "cors"),
  fetched("/select?i=1", "cors"),
]).then(() => { document.title = "done"; });
</script></body></html>"""


@pytest.fixture
def foreign_site():
    """Another web page on its own loopback port, served from a thread."""
    pages = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = pages.get(self.path, "").encode()
            self.send_response(200 if body else 404)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield pages, server.server_address[1]
    server.shutdown()
    server.server_close()
    thread.join(10)


@pytest.mark.parametrize("name", ["127.0.0.1", "localhost"])
def test_another_page_cannot_press_the_buttons(browser, viewer, foreign_site, name):
    v, port = viewer
    v.set_sources(["front", "wrist"], 0)
    pages, foreign_port = foreign_site
    pages["/"] = FOREIGN_PAGE % (name, port)
    browser.get(f"http://127.0.0.1:{foreign_port}/")
    WebDriverWait(browser, 10).until(lambda d: d.title == "done")
    assert v.take_skip() is False
    assert v.selected_source() == "front"


def page_hud(h):
    """The page's HUD line for the record `h`, written from the rules of the page."""
    s = max(0, int(h.get("elapsed_s", 0.0)))
    m = s // 60
    parts = []
    if h.get("episodes", 0) > 0:
        parts.append(f"ep {h.get('episode', 0)}/{h['episodes']}")
    parts.append(f"step {h['step']}")
    parts.append(f"{m}:{s % 60:02}" if m < 60 else f"{m // 60}:{m % 60:02}:{s % 60:02}")
    if h.get("seed", -1) >= 0:
        parts.append(f"seed {h['seed']}")

    def ms(v):
        return (f"{v:.1f}" if v < 10 else f"{round(v)}") + "ms"

    parts.append(f"model {ms(h.get('model_ms', 0.0))}  env {ms(h.get('env_ms', 0.0))}")
    if h.get("sps", 0.0):
        parts.append(f"{h['sps']:.1f} sps")
    if h.get("chunk_len", 0) > 1:
        parts.append(f"chunk {h.get('chunk_pos', 0)}/{h['chunk_len']}")
    if h.get("width", 0) > 0:
        parts.append(f"{h['width']}\u00d7{h.get('height', 0)}")
    reward = h["reward"]
    parts.append(f"R {0.0 if reward != reward else reward:.2f}")  # NaN is served as null
    if h["outcome"]:
        parts.append(h["outcome"])
    return "   \u00b7   ".join(parts)


HUDS = [
    dict(step=0, reward=0.0, outcome=""),
    dict(step=3, reward=-2.0, outcome="", elapsed_s=3599.9, seed=0, episodes=0, episode=4),
    dict(step=4, reward=float("nan"), outcome="timeout", elapsed_s=3600.0, seed=-1, episodes=2, episode=1),
    dict(step=5, reward=0.125001, outcome="é ok", elapsed_s=7322.7, chunk_pos=0, chunk_len=2, width=64, height=0),
    dict(step=6, reward=1e6, outcome="", elapsed_s=-5.0, chunk_pos=1, chunk_len=1, width=0, height=48),
    dict(step=-1, reward=3.0, outcome="", model_ms=9.96, env_ms=10.4, sps=0.04),
    dict(step=10**12, reward=0.004, outcome="x", model_ms=123.6, env_ms=0.04, sps=1234.56, seed=2**53),
]


def test_page_hud_line_for_each_record(browser, viewer):
    """Every record fed is shown as the page's rules make it (no frame is fed: no fps part)."""
    v, port = viewer
    browser.get(f"http://127.0.0.1:{port}/")
    hud = browser.find_element(By.ID, "hud")
    for h in HUDS:
        v.feed_hud(
            h["step"],
            h["reward"],
            h["outcome"],
            **{k: x for k, x in h.items() if k not in ("step", "reward", "outcome")},
        )
        expected = page_hud(h)
        assert until(lambda expected=expected: hud.text == expected, 5), (hud.text, expected)


FRAMING_PAGE = """<!doctype html><html><head><title>framing</title></head><body>
<p>win a prize: click below</p>
<iframe id="viewer" src="http://%s:%d/" width="700" height="400"></iframe>
</body></html>"""


@pytest.mark.parametrize("name", ["127.0.0.1", "localhost"])
def test_another_page_cannot_frame_the_page(browser, viewer, foreign_site, name):
    # Framed, the page is the page: its own requests are same-origin, so a click on its
    # buttons, lured by another site's page around it, used to end the episode.
    v, port = viewer
    pages, foreign_port = foreign_site
    pages["/"] = FRAMING_PAGE % (name, port)
    browser.get(f"http://127.0.0.1:{foreign_port}/")
    WebDriverWait(browser, 10).until(lambda d: d.title == "framing")
    browser.switch_to.frame(browser.find_element(By.ID, "viewer"))
    # Whatever the frame shows, it never becomes the page with its button.
    buttons = until(lambda: browser.find_elements(By.ID, "skip"), 3)
    for button in buttons:
        button.click()
    browser.switch_to.default_content()
    assert (len(buttons), until(v.take_skip, 1)) == (0, False)
    # The page itself still opens.
    browser.get(f"http://{name}:{port}/")
    assert browser.title == "tovrel viewer"
