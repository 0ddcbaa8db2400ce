"""Each operation of the Python module end to end: real headless Chromium
through the test wrapper, the imitation marketplace on the default HTTPS port."""

import errno
import json
import time
import traceback

import pytest

from conftest import WRAPPER, free_port, owned_profile
from vorlane.amazon_rufus.domain.exceptions import ChromeCdpUnavailableError, SeedRequestNotCapturedError
from vorlane.amazon_rufus.domain.models import SeedRequestRecord
from vorlane.amazon_rufus.services.browser import BrowserAttachService

RECORD_FIELDS = ["request_url", "request_headers", "request_body", "page_url", "tab_id", "asin", "country",
                 "captured_at"]
COOKIE_KEYS = ["name", "value", "domain", "path", "expires", "httpOnly", "secure", "sameSite"]


def not_captured_message(country, page_url):
    return ("未捕获 /rufus/cl/streaming。请先执行 vorlane amazon-rufus init " + country
            + "，并在新窗口登录 Amazon 后重试；同时确认目标站点支持 Rufus: " + page_url)


def watch_timeout_message(seconds, country, page_url):
    return (f"未捕获 /rufus/cl/streaming。已监听目标国家站点登录页并等待 {seconds} 秒；请确认 " + country
            + " 站点已登录且目标商品页支持 Rufus: " + page_url)


def test_a_new_service_has_no_current_page():
    assert BrowserAttachService().current_page is None


def test_open_marketplace_for_login_opens_a_new_tab_and_leaves_it_as_current_page(service, browser, marketplace):
    url = marketplace.url("/ap/signin")
    assert service.open_marketplace_for_login(marketplace_url=url, cdp_url=browser.cdp_url) is None
    assert service.current_page is not None
    assert service.current_page.url == url
    # The tab stays open after the call; the first tab is left as it was.
    assert browser.tabs().count(url) == 1
    assert "about:blank" in browser.tabs()


def test_capture_storage_state_is_a_plain_dict_in_order_with_the_pages_cookies(service, browser, marketplace):
    state = service.capture_storage_state(marketplace_url=marketplace.url("/cookies?ls=basket:3"),
                                          cdp_url=browser.cdp_url, timeout_seconds=10)
    assert type(state) is dict
    assert list(state) == ["cookies", "origins"]
    names = {c["name"] for c in state["cookies"]}
    assert {"session-cookie", "persistent-cookie", "httponly-cookie", "domain-cookie"} <= names
    for cookie in state["cookies"]:
        assert list(cookie) == COOKIE_KEYS
    httponly = next(c for c in state["cookies"] if c["name"] == "httponly-cookie")
    assert httponly["httpOnly"] is True and httponly["domain"] == "www.amazon.com"
    origin = next(o for o in state["origins"] if o["origin"] == "https://www.amazon.com")
    assert {"name": "basket", "value": "3"} in origin["localStorage"]
    # Plain data: it survives a JSON round trip unchanged.
    assert json.loads(json.dumps(state)) == state


def test_capture_seed_request_returns_the_record_with_its_eight_fields(service, browser, marketplace):
    page_url = marketplace.url("/dp/B0PY000001?tab=py-tab-7")
    before_ms = int(time.time() * 1000)
    record = service.capture_seed_request(asin=" b0py000001 ", country=" us", page_url=page_url,
                                          cdp_url=browser.cdp_url, timeout_seconds=10)
    assert isinstance(record, SeedRequestRecord)
    as_dict = record.to_dict()
    assert list(as_dict) == RECORD_FIELDS
    assert as_dict == {name: getattr(record, name) for name in RECORD_FIELDS}
    assert record.request_url == "https://www.amazon.com/rufus/cl/streaming?marketplace=test"
    assert record.request_headers["x-amz-rufus-test"] == "1"
    assert json.loads(record.request_body)["tabId"] == "py-tab-7"
    assert record.page_url == page_url
    assert (record.tab_id, record.asin, record.country) == ("py-tab-7", "B0PY000001", "US")
    assert type(record.captured_at) is int and before_ms <= record.captured_at <= int(time.time() * 1000)
    assert service.current_page.url == page_url
    with pytest.raises(AttributeError):
        record.tab_id = "other"


def test_a_body_that_is_not_utf8_comes_as_its_exact_bytes_beside_its_text(service, browser, marketplace):
    sent = bytes(range(1, 256)) * 2
    record = service.capture_seed_request(
        asin="B0PY000009", country="US", page_url=marketplace.url("/dp/B0PY000009?seed_body=bytes&latin1_header=1"),
        cdp_url=browser.cdp_url, timeout_seconds=10)
    assert type(record.request_body_bytes) is bytes and record.request_body_bytes == sent
    assert record.request_body == sent.decode("utf-8", errors="replace")
    assert record.request_headers["x-name"] == "Größe"
    assert list(record.to_dict()) == RECORD_FIELDS + ["request_body_bytes"]
    assert SeedRequestRecord(**record.to_dict()) == record
    # A text body has none, and the eight fields alone.
    text = service.capture_seed_request(asin="B0PY000010", country="US", page_url=marketplace.url("/dp/B0PY000010"),
                                        cdp_url=browser.cdp_url, timeout_seconds=10)
    assert text.request_body_bytes is None and list(text.to_dict()) == RECORD_FIELDS


def test_capture_seed_request_without_a_seed_fails_with_the_message_and_no_cause(service, browser, marketplace):
    page_url = marketplace.url("/dp/B0PY000002?no_seed=1")
    with pytest.raises(SeedRequestNotCapturedError) as caught:
        service.capture_seed_request(asin="B0PY000002", country=" jp", page_url=page_url, cdp_url=browser.cdp_url,
                                     timeout_seconds=5)
    assert str(caught.value) == not_captured_message("JP", page_url)
    assert caught.value.__cause__ is None


def test_nothing_answering_and_no_launch_fails_after_the_wait_with_the_cause(service, reserved_port, launched):
    cdp_url = f"http://127.0.0.1:{reserved_port}"
    started = time.monotonic()
    with pytest.raises(ChromeCdpUnavailableError) as caught:
        service.capture_seed_request(asin="B0X", country="US", page_url="https://www.amazon.com/dp/B0X",
                                     cdp_url=cdp_url, timeout_seconds=0)
    assert str(caught.value) == "Chrome CDP 端点不可用: " + cdp_url
    # Chained to the last refused connection, whose text is not repeated: the
    # error Python's own sockets raise for it.
    cause = caught.value.__cause__
    assert isinstance(cause, ConnectionRefusedError) and cause.errno == errno.ECONNREFUSED
    assert str(cause) and str(cause) not in str(caught.value)
    assert 0.9 <= time.monotonic() - started < 5
    assert launched.pids() == []


@pytest.mark.parametrize("cdp_url", ["http://127.0.0.1:notaport", "http://127.0.0.1:70000"])
def test_an_unreadable_cdp_url_is_a_value_error(service, cdp_url, launched):
    with pytest.raises(ValueError):
        service.capture_storage_state(marketplace_url="https://www.amazon.com/", cdp_url=cdp_url,
                                      launch_if_needed=True, chrome_path=str(WRAPPER))
    assert launched.pids() == []


def test_a_navigation_time_out_reaches_the_caller_as_its_own_type(service, browser, marketplace):
    from vorlane.automation.errors import NavigationTimeoutError

    with pytest.raises(NavigationTimeoutError) as caught:
        service.capture_seed_request(asin="B0X", country="US", page_url=marketplace.url("/hang"),
                                     cdp_url=browser.cdp_url, timeout_seconds=1)
    assert not isinstance(caught.value, (ChromeCdpUnavailableError, SeedRequestNotCapturedError))
    assert str(caught.value)


def test_a_launch_that_the_system_refuses_carries_an_os_error_with_its_errno(service, tmp_path):
    not_executable = tmp_path / "chrome-dir"
    not_executable.mkdir()
    with pytest.raises(ChromeCdpUnavailableError) as caught:
        service.capture_storage_state(marketplace_url="https://www.amazon.com/", cdp_url=f"http://127.0.0.1:{free_port()}",
                                      launch_if_needed=True, chrome_path=str(not_executable), timeout_seconds=1)
    assert str(caught.value) == ("无法启动 Chrome/Edge 调试窗口，请确认本机已安装 Chrome 或 Edge，"
                                 "或使用 --chrome-path 指定可执行文件。")
    cause = caught.value.__cause__
    assert isinstance(cause, OSError) and cause.errno == errno.EACCES


def test_a_missing_chrome_path_fails_without_a_cause(service, tmp_path):
    missing = str(tmp_path / "no-such-chrome")
    with pytest.raises(ChromeCdpUnavailableError) as caught:
        service.open_marketplace_for_login(marketplace_url="https://www.amazon.com/",
                                           cdp_url=f"http://127.0.0.1:{free_port()}", chrome_path=missing)
    assert str(caught.value) == "指定的 Chrome 路径不存在: " + missing
    assert caught.value.__cause__ is None


class _FailingTruth:
    def __bool__(self):
        raise LookupError("from the answer's truth")


# on_captured's answer (or error) and keep_chrome_open against a browser the
# call launched. Any answer counts by its truth, as an `if` would read it.
@pytest.mark.parametrize("answer, keep_chrome_open, stays_open", [
    (True, False, True),
    (None, False, False),
    (False, False, False),
    ([0], False, True),
    ({}, False, False),
    (object(), False, True),
    (_FailingTruth(), False, False),
    ("raise", False, False),
    ("raise", True, True),
], ids=["true", "none", "false", "list", "empty-dict", "object", "failing-truth", "raise", "raise-keep-open"])
def test_on_captured_and_the_cleanup_rule_of_a_launched_browser(service, launched, marketplace, answer,
                                                                keep_chrome_open, stays_open):
    port = free_port()
    page_url = marketplace.url("/dp/B0PY000003")
    calls = []

    def on_captured(page, record):
        calls.append((page.url, page.evaluate("document.location.pathname"), record))
        if answer == "raise":
            raise LookupError("from the callback")
        return answer

    def capture():
        return service.capture_seed_request(asin="B0PY000003", country="US", page_url=page_url,
                                            cdp_url=f"http://127.0.0.1:{port}", timeout_seconds=20,
                                            launch_if_needed=True, chrome_path=str(WRAPPER),
                                            keep_chrome_open=keep_chrome_open, on_captured=on_captured)

    if isinstance(answer, str) and answer == "raise":
        with pytest.raises(LookupError, match="from the callback") as caught:
            capture()
        frames = [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
        assert "on_captured" in frames
    elif isinstance(answer, _FailingTruth):
        with pytest.raises(LookupError, match="from the answer's truth"):
            capture()
    else:
        record = capture()
        assert calls[0][2] == record
    assert len(calls) == 1
    assert calls[0][:2] == (page_url, "/dp/B0PY000003")
    assert len(launched.pids()) == 1
    if stays_open:
        assert launched.any_alive()
    else:
        assert launched.wait_all_exited(15)


def test_watch_returns_storage_state_seed_and_login_in_order(service, browser, marketplace):
    page_url = marketplace.url("/dp/B0PY000004")
    result = service.watch_login_and_capture_seed_request(
        asin="B0PY000004", country="US", marketplace_url=marketplace.url("/ap/signin?login_after_ms=300"),
        page_url=page_url, cdp_url=browser.cdp_url, timeout_seconds=30)
    assert type(result) is dict
    assert list(result) == ["storage_state", "seed_request", "login_detected"]
    assert result["login_detected"] is True
    assert "at-main" in {c["name"] for c in result["storage_state"]["cookies"]}
    seed = result["seed_request"]
    assert seed.page_url == page_url and seed.asin == "B0PY000004"
    assert service.current_page.url == page_url
    assert browser.alive()


def test_watch_time_out_names_the_wait_the_country_and_the_page(service, browser, marketplace):
    page_url = marketplace.url("/dp/B0PY000005")
    with pytest.raises(SeedRequestNotCapturedError) as caught:
        service.watch_login_and_capture_seed_request(
            asin="B0PY000005", country=" us ", marketplace_url=marketplace.url("/ap/signin"), page_url=page_url,
            cdp_url=browser.cdp_url, timeout_seconds=0)
    assert str(caught.value) == watch_timeout_message(1, "US", page_url)
    assert caught.value.__cause__ is None


def test_clear_owned_profile_deletes_once_then_answers_false(service, home):
    port = free_port()
    profile = owned_profile(home, port)
    (profile / "Default").mkdir(parents=True)
    (profile / "Default" / "Cookies").write_text("x")
    assert service.clear_owned_profile(cdp_url=f"http://127.0.0.1:{port}") is True
    assert not profile.exists()
    assert service.clear_owned_profile(cdp_url=f"http://127.0.0.1:{port}") is False


def test_clear_owned_profile_refuses_a_file_in_its_place(service, home):
    port = free_port()
    profile = owned_profile(home, port)
    profile.parent.mkdir(parents=True)
    profile.write_text("not a profile")
    with pytest.raises(ChromeCdpUnavailableError) as caught:
        service.clear_owned_profile(cdp_url=f"http://127.0.0.1:{port}")
    assert str(caught.value) == "vorlane Rufus Chrome profile 不是目录，拒绝删除。"
    assert profile.read_text() == "not a profile"


URL = "https://www.amazon.com/"
CDP = "http://127.0.0.1:1"
REQUIRED = {
    "open_marketplace_for_login": dict(marketplace_url=URL, cdp_url=CDP),
    "capture_storage_state": dict(marketplace_url=URL, cdp_url=CDP),
    "capture_seed_request": dict(asin="B0X", country="US", page_url=URL, cdp_url=CDP, timeout_seconds=1),
    "watch_login_and_capture_seed_request": dict(asin="B0X", country="US", marketplace_url=URL, page_url=URL,
                                                 cdp_url=CDP, timeout_seconds=1),
}


@pytest.mark.parametrize("operation, missing", [(op, name) for op, args in REQUIRED.items() for name in args])
def test_a_forgotten_required_parameter_is_a_type_error_before_anything_runs(service, launched, operation, missing):
    arguments = {k: v for k, v in REQUIRED[operation].items() if k != missing}
    arguments.update(chrome_path=str(WRAPPER), launch_if_needed=True)
    with pytest.raises(TypeError) as caught:
        getattr(service, operation)(**arguments)
    # Python's own words for a function of its own.
    assert str(caught.value) == (f"BrowserAttachService.{operation}() missing 1 required keyword-only argument: "
                                 f"'{missing}'")
    assert launched.pids() == []


def test_every_forgotten_parameter_is_named_in_order():
    service = BrowserAttachService()
    with pytest.raises(TypeError) as caught:
        service.capture_seed_request(asin="B0X", country="US", page_url=URL)
    assert str(caught.value) == ("BrowserAttachService.capture_seed_request() missing 2 required keyword-only "
                                 "arguments: 'cdp_url' and 'timeout_seconds'")
    with pytest.raises(TypeError) as caught:
        service.watch_login_and_capture_seed_request(asin="B0X", page_url=URL, timeout_seconds=1)
    assert str(caught.value) == ("BrowserAttachService.watch_login_and_capture_seed_request() missing 3 required "
                                 "keyword-only arguments: 'country', 'marketplace_url', and 'cdp_url'")


# A NUL would cut the text where the C++ side reads it ("/usr/bin/true\0junk"
# would run /usr/bin/true): refused at once, as Python's os functions refuse it.
@pytest.mark.parametrize("operation, parameter", [(op, name) for op, args in REQUIRED.items()
                                                  for name, value in args.items() if isinstance(value, str)]
                         + [(op, "chrome_path") for op in REQUIRED] + [("clear_owned_profile", "cdp_url")])
def test_a_nul_in_any_text_argument_is_a_value_error_before_anything_runs(service, launched, operation, parameter):
    arguments = dict(REQUIRED.get(operation, {}))
    if operation != "clear_owned_profile":
        arguments.update(chrome_path=str(WRAPPER), launch_if_needed=True)
    good = arguments.get(parameter, CDP)
    arguments[parameter] = ("/usr/bin/true" if parameter == "chrome_path" else good) + "\0junk"
    with pytest.raises(ValueError, match="^embedded null character$"):
        getattr(service, operation)(**arguments)
    assert launched.pids() == []


@pytest.mark.parametrize("operation", list(REQUIRED) + ["clear_owned_profile"])
def test_parameters_are_keyword_only(service, operation):
    positional = list(REQUIRED.get(operation, {"cdp_url": CDP}).values())
    with pytest.raises(TypeError):
        getattr(service, operation)(*positional)


def test_capture_seed_requests_gives_a_list_in_input_order_with_an_exception_in_place(service, browser, marketplace):
    asins = ["B0PYMANY01", "B0PYMANY02", "b0pymany01", "B0PYMANY03"]
    page_urls = [marketplace.url("/dp/B0PYMANY01"), marketplace.url("/dp/B0PYMANY02?no_seed=1"),
                 marketplace.url("/dp/B0PYMANY01"), marketplace.url("/dp/B0PYMANY03")]
    tabs_before = len(browser.tabs())
    results = service.capture_seed_requests(asins=asins, country="us", cdp_url=browser.cdp_url,
                                            timeout_seconds=15, parallel=2, page_urls=page_urls)
    assert [type(r) for r in results] == [SeedRequestRecord, SeedRequestNotCapturedError, SeedRequestRecord,
                                          SeedRequestRecord]
    assert [r.asin for r in results if isinstance(r, SeedRequestRecord)] == ["B0PYMANY01", "B0PYMANY01", "B0PYMANY03"]
    assert results[0] == results[2]  # one capture, reported at both places
    assert str(results[1]) == not_captured_message("US", page_urls[1])
    assert json.loads(results[3].request_body)["asin"] == "B0PYMANY03"
    # Every tab of the run is closed once it is done.
    from conftest import wait_until
    assert wait_until(lambda: len(browser.tabs()) == tabs_before, 10)


def test_capture_seed_requests_refuses_what_the_command_line_refuses_before_any_browser_work(service, reserved_port):
    for kwargs in ({"asins": ["B0OK", "B0/../X"], "country": "US"}, {"asins": ["B0OK"], "country": "XX"},
                   {"asins": ["B0OK"], "country": "US", "parallel": 0}):
        with pytest.raises(ValueError):
            service.capture_seed_requests(cdp_url=f"http://127.0.0.1:{reserved_port}", timeout_seconds=1, **kwargs)
    with pytest.raises(TypeError):
        service.capture_seed_requests(asins=["B0OK"], cdp_url=f"http://127.0.0.1:{reserved_port}", timeout_seconds=1)
