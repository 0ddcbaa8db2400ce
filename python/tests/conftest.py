"""Fixtures for the end-to-end tests of the Python module: the imitation
marketplace as a process, real headless Chromium started through the test
wrapper, and the environment for browsers the service launches itself.

The build is found through $VORLANE_BUILD_DIR (scripts/test sets it), default
build/ of the repository. Everything runs under a temporary HOME, so neither
the real ~/.vorlane nor the owned profile of port 9222 is ever touched. Only
processes started here are stopped, by PID.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("VORLANE_BUILD_DIR", "build"))
if not BUILD_DIR.is_absolute():
    BUILD_DIR = REPO / BUILD_DIR
WRAPPER = REPO / "tests" / "support" / "chromium-test-wrapper"
MARKETPLACE = BUILD_DIR / "demo" / "vorlane-demo-marketplace"
# The test aids' own module (vorlane_testing), built beside the package, never in it.
sys.path.insert(0, str(BUILD_DIR / "python-testing"))

# The wrapper adds this flag to every browser it starts: a PID whose command
# line lacks it (and is not the wrapper just before its exec) is not ours.
WRAPPER_MARK = "--host-resolver-rules=MAP * 127.0.0.1"
WRAPPER_VARS = ("VORLANE_WRAPPER_PID_FILE", "VORLANE_WRAPPER_ARGS_FILE")


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def default_https_port_flag(port):
    """Sends port 443 of every host to the imitation marketplace, as a person's
    browser reaches https://www.amazon.com/ without a port."""
    return f"--host-resolver-rules=MAP *:443 127.0.0.1:{port}, MAP * 127.0.0.1"


def http_get(port, target, timeout=2.0):
    """(status, body) of a plain GET to 127.0.0.1:port, or None."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{target}", timeout=timeout) as answer:
            return answer.status, answer.read().decode()
    except OSError:
        return None


def cdp_answers(port):
    answer = http_get(port, "/json/version")
    return answer is not None and answer[0] == 200 and "webSocketDebuggerUrl" in answer[1]


def page_tabs(port):
    """URLs of the browser's tabs, as its DevTools endpoint lists them."""
    answer = http_get(port, "/json/list")
    if answer is None or answer[0] != 200:
        return []
    return [t["url"] for t in json.loads(answer[1]) if t.get("type") == "page"]


def wait_until(predicate, timeout, period=0.05):
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(period)


def is_live_test_browser(pid):
    """Running, not a zombie, and started by the wrapper."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
        if stat[stat.rindex(")") + 2] in "ZX":
            return False
        args = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
    except (OSError, ValueError, IndexError):
        return False
    return any(a.decode(errors="replace") == WRAPPER_MARK or a.endswith(b"chromium-test-wrapper") for a in args)


def kill_group_of(pid):
    """SIGKILL for the process group our child leads (the browser and its helpers)."""
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class TestBrowser:
    """Headless Chromium through the wrapper on a free debugging port, with a
    profile and HOME of its own, in its own process group."""

    __test__ = False

    def __init__(self, marketplace_port, extra_args=()):
        self.dir = Path(tempfile.mkdtemp(prefix="vorlane-pybrowser."))
        env = {k: v for k, v in os.environ.items() if k not in WRAPPER_VARS}
        env["HOME"] = str(self.dir / "home")
        (self.dir / "home").mkdir()
        # A port taken between free_port() and the browser's bind fails the
        # start; a fresh port on the next try avoids that rare race.
        for _ in range(3):
            self.port = free_port()
            profile = self.dir / f"profile-{self.port}"
            self.process = subprocess.Popen(
                [str(WRAPPER), f"--remote-debugging-port={self.port}", f"--user-data-dir={profile}",
                 "--no-first-run", "--no-default-browser-check",
                 default_https_port_flag(marketplace_port), *extra_args, "about:blank"],
                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
            if wait_until(lambda: self.process.poll() is not None or cdp_answers(self.port), 20):
                if self.process.poll() is None:
                    return
            self.stop()
        raise RuntimeError("the test browser did not start")

    @property
    def cdp_url(self):
        return f"http://127.0.0.1:{self.port}"

    def alive(self):
        return self.process.poll() is None

    def tabs(self):
        return page_tabs(self.port)

    def stop(self):
        if self.process.poll() is None:
            kill_group_of(self.process.pid)
        self.process.wait()
        kill_group_of(self.process.pid)  # helpers left behind by the leader

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Marketplace:
    def __init__(self):
        if not os.access(MARKETPLACE, os.X_OK):
            raise RuntimeError(f"{MARKETPLACE} is not built")
        self.process = subprocess.Popen([str(MARKETPLACE), "serve"], stdout=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline().strip()
        if not line.startswith("port="):
            self.close()
            raise RuntimeError(f"the imitation marketplace did not start: {line!r}")
        self.port = int(line[len("port="):])

    def url(self, path, host="www.amazon.com"):
        """An address on the default HTTPS port, as a person's browser sees it."""
        return f"https://{host}{path}"

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(10)


class LaunchedBrowsers:
    """For browsers the service launches through the wrapper: the wrapper
    writes each PID to a file of ours; teardown kills every one still alive."""

    def __init__(self, directory, monkeypatch):
        self.pid_file = directory / "launched.pids"
        self.pid_file.touch()
        monkeypatch.setenv("VORLANE_WRAPPER_PID_FILE", str(self.pid_file))

    def pids(self):
        return [int(line) for line in self.pid_file.read_text().split() if line.strip()]

    def any_alive(self):
        return any(is_live_test_browser(pid) for pid in self.pids())

    def wait_all_exited(self, timeout):
        return wait_until(lambda: not self.any_alive(), timeout)

    def kill_all(self):
        for pid in self.pids():
            if is_live_test_browser(pid):
                os.kill(pid, signal.SIGKILL)
        self.wait_all_exited(10)


@pytest.fixture(scope="session")
def marketplace():
    server = Marketplace()
    yield server
    server.close()


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch, marketplace):
    """A temporary HOME for the service (its owned profiles live there), and
    the wrapper flags a launched browser needs to reach the marketplace on 443."""
    path = tmp_path / "home"
    path.mkdir()
    monkeypatch.setenv("HOME", str(path))
    monkeypatch.setenv("VORLANE_WRAPPER_EXTRA_FLAGS", default_https_port_flag(marketplace.port))
    for name in WRAPPER_VARS + ("VORLANE_RUFUS_DEBUG_PAGES",):
        monkeypatch.delenv(name, raising=False)
    return path


@pytest.fixture
def browser(marketplace):
    b = TestBrowser(marketplace.port)
    yield b
    b.close()


@pytest.fixture
def launched(tmp_path, monkeypatch):
    watch = LaunchedBrowsers(tmp_path, monkeypatch)
    yield watch
    watch.kill_all()


@pytest.fixture
def reserved_port():
    """A port on 127.0.0.1 held bound, not listening: a connection to it is
    refused, and no browser a parallel test starts can take it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


@pytest.fixture
def service():
    from vorlane.amazon_rufus.services.browser import BrowserAttachService

    return BrowserAttachService()


def owned_profile(home, port):
    return home / ".vorlane" / "chrome-profiles" / f"amazon-rufus-{port}"
