"""Blocking calls release the GIL, and Ctrl-C during a watch raises
KeyboardInterrupt promptly with the call's cleanup done."""

import json
import os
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
        barrier = threading.Barrier(2)
        spans, records, errors = {}, {}, []

        def capture(name, cdp_url):
            service = BrowserAttachService()
            barrier.wait()
            try:
                start = time.monotonic()
                records[name] = service.capture_seed_request(
                    asin=name, country="US", page_url=marketplace.url(f"/dp/{name}?tab={name}"), cdp_url=cdp_url,
                    timeout_seconds=10)
                spans[name] = (start, time.monotonic())
            except Exception as e:  # reported below, on the test's thread
                errors.append(e)

        threads = [threading.Thread(target=capture, args=(name, url))
                   for name, url in (("B0THREAD01", browser.cdp_url), ("B0THREAD02", other.cdp_url))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert errors == []
        assert {name: r.tab_id for name, r in records.items()} == {"B0THREAD01": "B0THREAD01",
                                                                    "B0THREAD02": "B0THREAD02"}
        # Each call holds at least its fixed one-second wait; with the GIL held
        # through it, the second call could only start once the first returned.
        (a_start, a_end), (b_start, b_end) = spans.values()
        assert max(a_start, b_start) < min(a_end, b_end)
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


@pytest.mark.parametrize("close_browser", [True, False])
def test_ctrl_c_during_a_watch_raises_keyboard_interrupt_within_a_second(marketplace, launched, close_browser):
    port = free_port()
    cdp_url = f"http://127.0.0.1:{port}"
    login_url = marketplace.url("/ap/signin")
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, cdp_url, str(port), login_url, marketplace.url("/dp/B0SIGINT01"),
         "1" if close_browser else "0", str(WRAPPER)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True, env=os.environ.copy())
    try:
        assert child.stdout.readline().strip() == "calling"
        # In the poll loop once the login tab is open in the launched browser.
        assert wait_until(lambda: cdp_answers(port) and login_url in page_tabs(port), 30)
        time.sleep(0.5)
        sent = time.monotonic()
        os.kill(child.pid, signal.SIGINT)
        line = json.loads(child.stdout.readline())
        assert line["outcome"] == "KeyboardInterrupt"
        assert line["at"] - sent < 1.0
        assert line["sockets"] == 0  # the client was stopped
        if close_browser:
            assert launched.wait_all_exited(15)
        else:
            assert json.loads(child.stdout.readline())["outcome"] == "next call"
            assert launched.any_alive() and cdp_answers(port)
        assert child.wait(30) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()

