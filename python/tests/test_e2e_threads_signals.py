"""Blocking calls release the GIL, and Ctrl-C during a watch raises
KeyboardInterrupt promptly with the call's cleanup done."""

import json
import os
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import WRAPPER, TestBrowser, cdp_answers, free_port, page_tabs, wait_until
from vorlane.amazon_rufus.services.browser import BrowserAttachService


def test_two_services_on_two_threads_run_at_once(marketplace, browser):
    other = TestBrowser(marketplace.port)
    try:
        names = {"B0THREAD01": browser.cdp_url, "B0THREAD02": other.cdp_url}
        arrived = {name: threading.Event() for name in names}
        met, records, errors = {}, {}, []

        def capture(name, cdp_url):
            (other_name,) = set(names) - {name}

            def on_captured(page, record):
                # Each call waits inside its callback for the other call's:
                # they meet only if both run at the same time.
                arrived[name].set()
                met[name] = arrived[other_name].wait(20)

            try:
                records[name] = BrowserAttachService().capture_seed_request(
                    asin=name, country="US", page_url=marketplace.url(f"/dp/{name}?tab={name}"), cdp_url=cdp_url,
                    timeout_seconds=10, on_captured=on_captured)
            except Exception as e:  # reported below, on the test's thread
                errors.append(e)

        threads = [threading.Thread(target=capture, args=item) for item in names.items()]
        # The GIL is free during the calls: this thread keeps running meanwhile.
        ticks = [time.monotonic()]
        for t in threads:
            t.start()
            ticks.append(time.monotonic())
        while any(t.is_alive() for t in threads) and ticks[-1] - ticks[0] < 60:
            time.sleep(0.005)
            ticks.append(time.monotonic())
        for t in threads:
            t.join(10)
        assert errors == []
        assert met == {name: True for name in names}
        assert {name: r.tab_id for name, r in records.items()} == {name: name for name in names}
        assert max(b - a for a, b in zip(ticks, ticks[1:])) < 0.5
    finally:
        other.close()


# Runs a watch that never sees a login, in a child process; prints one line
# when KeyboardInterrupt reaches it, with what it finds right afterwards.
CHILD = textwrap.dedent("""
    import json, os, sys, time
    from vorlane.amazon_rufus.services.browser import BrowserAttachService

    def sockets_to(port):
        # Established TCP connections of this process to 127.0.0.1:port.
        inodes = set()
        for fd in os.listdir("/proc/self/fd"):
            try:
                target = os.readlink(f"/proc/self/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        count = 0
        for line in open("/proc/self/net/tcp").readlines()[1:]:
            fields = line.split()
            if fields[3] == "01" and int(fields[2].split(":")[1], 16) == port and fields[9] in inodes:
                count += 1
        return count

    cdp_url, port, marketplace_url, page_url, close_browser = sys.argv[1:6]
    service = BrowserAttachService()
    print("calling", flush=True)
    try:
        service.watch_login_and_capture_seed_request(
            asin="B0SIGINT01", country="US", marketplace_url=marketplace_url, page_url=page_url, cdp_url=cdp_url,
            timeout_seconds=120, chrome_path=sys.argv[6], close_browser=close_browser == "1")
        print(json.dumps({"outcome": "returned"}), flush=True)
    except KeyboardInterrupt:
        caught = time.monotonic()
        print(json.dumps({"outcome": "KeyboardInterrupt", "at": caught, "sockets": sockets_to(int(port))}),
              flush=True)
        # The interruption is over: the next call works.
        if close_browser != "1":
            state = service.capture_storage_state(marketplace_url=marketplace_url, cdp_url=cdp_url)
            print(json.dumps({"outcome": "next call", "cookies": len(state["cookies"])}), flush=True)
""")


class Lines:
    """The child's output line by line, each awaited with a deadline."""

    def __init__(self, fd):
        self.fd, self.pending = fd, b""

    def next(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                pytest.fail(f"no line from the child within {timeout} s")
            chunk = os.read(self.fd, 4096)
            if not chunk:
                pytest.fail(f"the child ended its output: {self.pending!r}")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()


@pytest.mark.parametrize("close_browser", [True, False])
def test_ctrl_c_during_a_watch_raises_keyboard_interrupt_within_a_second(marketplace, launched, close_browser):
    port = free_port()
    cdp_url = f"http://127.0.0.1:{port}"
    login_url = marketplace.url("/ap/signin")
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, cdp_url, str(port), login_url, marketplace.url("/dp/B0SIGINT01"),
         "1" if close_browser else "0", str(WRAPPER)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    lines = Lines(child.stdout.fileno())
    try:
        assert lines.next(10) == "calling"
        # In the poll loop once the login tab is open in the launched browser.
        assert wait_until(lambda: cdp_answers(port) and login_url in page_tabs(port), 30)
        time.sleep(0.5)
        sent = time.monotonic()
        os.kill(child.pid, signal.SIGINT)
        line = json.loads(lines.next(10))
        assert line["outcome"] == "KeyboardInterrupt"
        assert line["at"] - sent < 1.0
        assert line["sockets"] == 0  # the client was stopped
        if close_browser:
            assert launched.wait_all_exited(15)
        else:
            assert json.loads(lines.next(30))["outcome"] == "next call"
            assert launched.any_alive() and cdp_answers(port)
        assert child.wait(30) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()

