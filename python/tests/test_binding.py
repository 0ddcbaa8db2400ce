"""The binding's own mechanics: how C++ errors and their nested causes arrive
in Python, the record type, the page object's lifetime, one call at a time
per service, and SIGINT during a call."""

import copy
import errno
import os
import pickle
import signal
import threading
import time

import pytest

from vorlane import _native
from vorlane_testing import throw_chain
from vorlane.amazon_rufus.domain.exceptions import ChromeCdpUnavailableError, SeedRequestNotCapturedError
from vorlane.amazon_rufus.domain.models import SeedRequestRecord
from vorlane.amazon_rufus.services.browser import BrowserAttachService
from vorlane.automation import errors

# (kind the C++ side throws, the Python type it arrives as)
MAPPING = [
    ("chrome_cdp_unavailable", ChromeCdpUnavailableError),
    ("seed_request_not_captured", SeedRequestNotCapturedError),
    ("target_closed", errors.TargetClosedError),
    ("navigation", errors.NavigationError),
    ("timeout", errors.TimeoutError),
    ("navigation_timeout", errors.NavigationTimeoutError),
    ("request_body_unavailable", errors.RequestBodyUnavailableError),
    ("invalid_argument", ValueError),
    ("runtime", RuntimeError),
]


@pytest.mark.parametrize("kind, expected", MAPPING)
def test_each_cpp_error_arrives_as_its_python_type_with_its_text(kind, expected):
    with pytest.raises(expected) as caught:
        throw_chain([(kind, "无法连接 Chrome CDP: http://127.0.0.1:9222", 0, "")])
    text = str(caught.value)
    if kind == "target_closed":
        assert text == errors.TARGET_CLOSED_MESSAGE + ": 无法连接 Chrome CDP: http://127.0.0.1:9222"
    else:
        assert text == "无法连接 Chrome CDP: http://127.0.0.1:9222"
    assert type(caught.value) is expected
    assert caught.value.__cause__ is None


def test_the_clients_time_outs_are_also_builtin_time_outs_and_navigation_errors():
    for kind in ("timeout", "navigation_timeout"):
        with pytest.raises(TimeoutError) as caught:
            throw_chain([(kind, "Navigation timeout of 1000 ms exceeded", 0, "")])
        assert isinstance(caught.value, errors.NavigationError)
        assert caught.value.errno is None
        assert str(caught.value) == "Navigation timeout of 1000 ms exceeded"


@pytest.mark.parametrize("code, python_type", [
    (errno.ENOENT, FileNotFoundError),
    (errno.EACCES, PermissionError),
    (errno.ENOTEMPTY, OSError),
])
def test_file_system_errors_are_os_errors_with_errno_and_file_name(code, python_type):
    with pytest.raises(OSError) as caught:
        throw_chain([("filesystem", "cannot remove", code, "/home/u/.vorlane/x")])
    assert type(caught.value) is python_type
    assert caught.value.errno == code
    assert caught.value.strerror == os.strerror(code)
    assert caught.value.filename == "/home/u/.vorlane/x"
    # Without a path, and as a plain system error: the C++ text is kept.
    with pytest.raises(OSError) as caught:
        throw_chain([("system", "cannot create a pipe", code, "")])
    assert type(caught.value) is python_type and caught.value.errno == code
    assert "cannot create a pipe" in caught.value.strerror


def test_a_nested_chain_becomes_the_cause_chain_all_the_way_down():
    with pytest.raises(ChromeCdpUnavailableError) as caught:
        throw_chain([
            ("chrome_cdp_unavailable", "删除 Chrome profile 失败: /p", 0, ""),
            ("filesystem", "cannot remove", errno.EACCES, "/p/Default"),
            ("navigation_timeout", "below the file error", 0, ""),
            ("not_std", "", 0, ""),
        ])
    top = caught.value
    assert str(top) == "删除 Chrome profile 失败: /p"
    os_error = top.__cause__
    assert type(os_error) is PermissionError and os_error.filename == "/p/Default"
    timeout = os_error.__cause__
    assert type(timeout) is errors.NavigationTimeoutError and str(timeout) == "below the file error"
    unknown = timeout.__cause__
    assert type(unknown) is RuntimeError and unknown.__cause__ is None
    # Shown as Python shows any chain of causes.
    assert top.__suppress_context__ and os_error.__suppress_context__


def test_an_interruption_is_a_keyboard_interrupt():
    with pytest.raises(KeyboardInterrupt):
        throw_chain([("interrupted", "", 0, "")])


def record(**changes):
    fields = dict(request_url="https://www.amazon.com/rufus/cl/streaming?tabId=t1",
                  request_headers={"b": "2", "a": "1"}, request_body='{"x":1}',
                  page_url="https://www.amazon.com/dp/B0X", tab_id="t1", asin="B0X", country="US",
                  captured_at=1766500000000)
    fields.update(changes)
    return SeedRequestRecord(**fields)


def test_the_record_is_a_frozen_value():
    r = record()
    assert r == record() and hash(r) == hash(record())
    assert r != record(tab_id="") and r != record(request_headers={"a": "1"})
    assert r.__eq__(r.to_dict()) is NotImplemented
    with pytest.raises(AttributeError):
        r.asin = "B0Y"
    with pytest.raises(AttributeError):
        del r.country
    with pytest.raises(AttributeError):
        r.extra = 1
    assert list(r.to_dict()) == ["request_url", "request_headers", "request_body", "page_url", "tab_id",
                                 "asin", "country", "captured_at"]
    # to_dict hands out a copy of the headers, not the record's own.
    r.to_dict()["request_headers"]["c"] = "3"
    assert r.request_headers == {"b": "2", "a": "1"}
    assert repr(r).startswith("SeedRequestRecord(request_url='https://www.amazon.com/rufus/cl/streaming?tabId=t1', ")
    assert pickle.loads(pickle.dumps(r)) == r and copy.deepcopy(r) == r
    assert SeedRequestRecord(**r.to_dict()) == r
    with pytest.raises(TypeError):
        SeedRequestRecord(request_url="u")


def test_a_record_from_a_capture_compares_equal_to_its_copy(service, browser, marketplace):
    seen = []
    r = service.capture_seed_request(asin="B0BIND0001", country="US",
                                     page_url=marketplace.url("/dp/B0BIND0001?tab=bind"),
                                     cdp_url=browser.cdp_url, timeout_seconds=10,
                                     on_captured=lambda page, rec: seen.append(rec))
    assert seen == [r] and SeedRequestRecord(**r.to_dict()) == r


def test_every_parameter_is_keyword_only_and_the_documented_defaults_hold(service, home):
    with pytest.raises(TypeError):
        service.clear_owned_profile("http://127.0.0.1:9222")
    with pytest.raises(TypeError):
        service.capture_storage_state("https://www.amazon.com/", "http://127.0.0.1:9222")
    with pytest.raises(TypeError):
        service.capture_seed_request(asin="B0X", country="US", page_url="https://www.amazon.com/dp/B0X",
                                     cdp_url="http://127.0.0.1:9222")  # timeout_seconds has no default
    with pytest.raises(TypeError):
        service.capture_storage_state(marketplace_url="u", cdp_url="c", unknown=1)
    with pytest.raises(TypeError):
        service.capture_seed_request(asin="B0X", country="US", page_url="u", cdp_url="c", timeout_seconds=1,
                                     on_captured=42)
    # The default CDP URL's owned profile, under the test's HOME.
    profile = home / ".vorlane" / "chrome-profiles" / "amazon-rufus-9222"
    profile.mkdir(parents=True)
    assert service.clear_owned_profile() is True and not profile.exists()
    assert service.clear_owned_profile() is False


def test_the_lent_page_reads_and_evaluates_during_the_call_only(service, browser, marketplace):
    during = {}

    def on_captured(page, rec):
        during["url"] = page.url
        during["value"] = page.evaluate("() => ({n: 1, s: 'é', l: [true, null, 2.5], o: {b: 1, a: 2}})")
        during["same_as_current"] = service.current_page.url == page.url
        refused = []
        worker = threading.Thread(target=lambda: refused.append(_raises(lambda: page.url)))
        worker.start()
        worker.join()
        during["other_thread"] = refused[0]
        during["page"] = page

    page_url = marketplace.url("/dp/B0BIND0002")
    service.capture_seed_request(asin="B0BIND0002", country="US", page_url=page_url, cdp_url=browser.cdp_url,
                                 timeout_seconds=10, on_captured=on_captured)
    assert during["url"] == page_url
    assert during["value"] == {"n": 1, "s": "é", "l": [True, None, 2.5], "o": {"b": 1, "a": 2}}
    assert during["same_as_current"]
    assert isinstance(during["other_thread"], RuntimeError)
    with pytest.raises(RuntimeError, match="only during the on_captured call"):
        during["page"].url
    # The page the service kept outlives the call; with its client stopped it
    # still knows its address, and a script fails as on a closed tab.
    assert service.current_page.url == page_url
    with pytest.raises(errors.TargetClosedError):
        service.current_page.evaluate("1")
    assert service.current_page is service.current_page


def _raises(call):
    try:
        call()
    except Exception as e:  # the one under test
        return e
    return None


def _endpoint_wait(service, port, seconds):
    """A call that only waits (nothing answers on the port, no launch) for `seconds`."""
    return service.capture_storage_state(marketplace_url="https://www.amazon.com/",
                                         cdp_url=f"http://127.0.0.1:{port}", timeout_seconds=seconds)


def test_one_call_at_a_time_per_service(service, reserved_port):
    worker = threading.Thread(target=lambda: _raises(lambda: _endpoint_wait(service, reserved_port, 3)))
    worker.start()
    time.sleep(0.5)
    with pytest.raises(RuntimeError, match="one call at a time"):
        service.clear_owned_profile()
    # Another service is free meanwhile.
    assert BrowserAttachService().clear_owned_profile() is False
    worker.join()
    assert service.clear_owned_profile() is False


def _sigint_after(seconds):
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


def test_sigint_ends_a_main_thread_call_within_a_second_and_python_keeps_its_handler(service, reserved_port):
    _sigint_after(0.5)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        _endpoint_wait(service, reserved_port, 10)
    assert time.monotonic() - start < 1.5
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    # The next call is not interrupted by the one before.
    start = time.monotonic()
    with pytest.raises(ChromeCdpUnavailableError):
        _endpoint_wait(service, reserved_port, 1)
    assert time.monotonic() - start >= 0.9
    # Outside a call, SIGINT is Python's again.
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(1)


def test_sigint_runs_the_programs_own_handler_or_is_ignored_as_it_says(service, reserved_port):
    seen = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: seen.append(signum))
    try:
        _sigint_after(0.5)
        start = time.monotonic()
        # The call is cut short; the program's handler runs, and as it raises
        # nothing, the interrupted call reports the interruption itself.
        with pytest.raises(KeyboardInterrupt):
            _endpoint_wait(service, reserved_port, 10)
        assert time.monotonic() - start < 1.5 and seen == [signal.SIGINT]

        signal.signal(signal.SIGINT, signal.SIG_IGN)
        _sigint_after(0.3)
        start = time.monotonic()
        with pytest.raises(ChromeCdpUnavailableError):
            _endpoint_wait(service, reserved_port, 2)
        assert time.monotonic() - start >= 1.9
    finally:
        signal.signal(signal.SIGINT, previous)


def test_sigint_during_a_call_on_another_thread_interrupts_the_main_thread_only(reserved_port):
    outcome = []

    def call():
        outcome.append(_raises(lambda: _endpoint_wait(BrowserAttachService(), reserved_port, 2)))

    worker = threading.Thread(target=call)
    worker.start()
    time.sleep(0.3)
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)
    worker.join()
    assert type(outcome[0]) is ChromeCdpUnavailableError


def test_sigint_while_on_captured_runs_python_raises_in_the_callback_at_once(service, browser, marketplace):
    import traceback

    started = []

    def on_captured(page, rec):
        started.append(time.monotonic())
        _sigint_after(0.2)
        until = time.monotonic() + 5
        while time.monotonic() < until:  # Python code, no native call
            sum(range(1000))

    with pytest.raises(KeyboardInterrupt) as caught:
        service.capture_seed_request(asin="B0BIND0003", country="US", page_url=marketplace.url("/dp/B0BIND0003"),
                                     cdp_url=browser.cdp_url, timeout_seconds=10, on_captured=on_captured)
    frames = [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
    assert "on_captured" in frames
    assert time.monotonic() - started[0] < 1.5
    # Nothing of the interruption is left for the next call.
    assert service.capture_seed_request(asin="B0BIND0003", country="US", page_url=marketplace.url("/dp/B0BIND0003"),
                                        cdp_url=browser.cdp_url, timeout_seconds=10).asin == "B0BIND0003"


def test_sigint_ends_a_call_in_a_forked_child_too(service, reserved_port):
    # A call in the parent starts its watcher thread, which a fork leaves behind.
    with pytest.raises(ChromeCdpUnavailableError):
        _endpoint_wait(service, reserved_port, 1)
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        code = 1
        try:
            os.close(read_end)
            threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
            start = time.monotonic()
            try:
                _endpoint_wait(BrowserAttachService(), reserved_port, 10)
            except KeyboardInterrupt:
                os.write(write_end, f"{time.monotonic() - start:.2f}".encode())
                code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    _, status = os.waitpid(child, 0)
    took = os.read(read_end, 64).decode()
    os.close(read_end)
    assert os.waitstatus_to_exitcode(status) == 0 and float(took) < 1.5


def _doc_parameters(function):
    """(name, default text or None) of each keyword-only parameter, from the
    signature line pybind11 writes at the top of the docstring."""
    line = function.__doc__.splitlines()[0]
    inside = line[line.index("(") + 1:line.rindex(") ->")]
    parts, depth, current = [], 0, ""
    for char in inside:
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    parts.append(current.strip())
    names = parts[parts.index("*") + 1:]
    return [(p.split(":")[0], p.split(" = ")[1] if " = " in p else None) for p in names]


def test_the_constants_a_script_reads_keep_their_values():
    # Taken from the C++ side now; a script compares against these texts.
    from vorlane.amazon_rufus.services.browser import DEFAULT_CDP_URL
    assert DEFAULT_CDP_URL == "http://127.0.0.1:9222"
    assert errors.TARGET_CLOSED_MESSAGE == "Target page, context or browser has been closed"


def test_the_module_users_import_holds_no_test_aids():
    # The tests raise their error chains through a module of their own.
    assert [name for name in dir(_native) if name.startswith("_") and not name.startswith("__")] == []


def test_the_type_stub_names_the_parameters_and_defaults_the_module_has():
    import ast
    from pathlib import Path

    stub = ast.parse((Path(_native.__file__).parent / "_native.pyi").read_text())
    service = next(n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "BrowserAttachService")
    methods = {n.name: n for n in service.body if isinstance(n, ast.FunctionDef) and not n.name.startswith("_")}
    operations = ["open_marketplace_for_login", "capture_storage_state", "capture_seed_request",
                  "capture_seed_requests", "watch_login_and_capture_seed_request", "clear_owned_profile"]
    assert sorted(m for m in methods if m != "current_page") == sorted(operations)
    required = object()
    for name in operations:
        args = methods[name].args
        assert [a.arg for a in args.args] == ["self"], name
        defaults = [required if d is None else ast.literal_eval(d) for d in args.kw_defaults]
        stubbed = [(a.arg, d) for a, d in zip(args.kwonlyargs, defaults)]
        native = [(n, required if d is None else ast.literal_eval(d))
                  for n, d in _doc_parameters(getattr(BrowserAttachService, name))]
        assert stubbed == native, name
