from typing import Any, Callable, Dict, List, Optional, Sequence, Union

from vorlane.amazon_rufus.domain.models import SeedRequestRecord

DEFAULT_CDP_URL: str
TARGET_CLOSED_MESSAGE: str

class Page:
    """A browser tab. The one given to ``on_captured`` is valid only during that call."""

    @property
    def url(self) -> str: ...
    @property
    def id(self) -> int: ...
    def evaluate(self, expression: str) -> Any:
        """Evaluates a function source (``"() => document.title"``) or an expression; returns its JSON value."""

class BrowserAttachService:
    def __init__(self) -> None: ...
    @property
    def current_page(self) -> Optional[Page]:
        """The tab the last page-opening operation left open, or None."""
    def open_marketplace_for_login(
        self,
        *,
        marketplace_url: str,
        cdp_url: str,
        timeout_seconds: int = 30,
        chrome_path: Optional[str] = None,
        launch_if_needed: bool = True,
    ) -> None: ...
    def capture_storage_state(
        self,
        *,
        marketplace_url: str,
        cdp_url: str,
        timeout_seconds: int = 30,
        chrome_path: Optional[str] = None,
        launch_if_needed: bool = False,
    ) -> Dict[str, Any]:
        """``{"cookies": [...], "origins": [...]}``."""
    def capture_seed_request(
        self,
        *,
        asin: str,
        country: str,
        page_url: str,
        cdp_url: str,
        timeout_seconds: int,
        new_chrome: bool = False,
        keep_chrome_open: bool = False,
        chrome_path: Optional[str] = None,
        launch_if_needed: bool = False,
        on_captured: Optional[Callable[[Page, SeedRequestRecord], object]] = None,
    ) -> SeedRequestRecord:
        """``on_captured``'s answer counts by its truth: a true one keeps a browser this call launched open.
        A NUL in any text argument is a ``ValueError``."""
    def capture_seed_requests(
        self,
        *,
        asins: Sequence[str],
        country: str,
        cdp_url: str,
        timeout_seconds: int,
        parallel: int = 4,
        new_chrome: bool = False,
        keep_chrome_open: bool = False,
        chrome_path: Optional[str] = None,
        launch_if_needed: bool = False,
        page_urls: Optional[Sequence[str]] = None,
    ) -> List[Union[SeedRequestRecord, BaseException]]:
        """Many product pages over one connection, ``parallel`` (1 to 32) tabs at a time, each closed once
        it is done. One entry per ASIN, in input order: its record, or the exception that product ended
        with, as ``asyncio.gather(return_exceptions=True)`` gives them; an ASIN given twice is captured
        once. ``page_urls`` (one per ASIN) replaces the COUNTRY's ``/dp/ASIN``. An unknown COUNTRY or an
        ASIN that cannot stand in a URL is a ``ValueError`` before any browser work; what ends the whole
        run (no browser, the browser gone, Ctrl-C) is raised."""
    def watch_login_and_capture_seed_request(
        self,
        *,
        asin: str,
        country: str,
        marketplace_url: str,
        page_url: str,
        cdp_url: str,
        timeout_seconds: int,
        chrome_path: Optional[str] = None,
        launch_if_needed: bool = True,
        close_browser: bool = False,
    ) -> Dict[str, Any]:
        """``{"storage_state": {...}, "seed_request": SeedRequestRecord, "login_detected": bool}``."""
    def clear_owned_profile(self, *, cdp_url: str = "http://127.0.0.1:9222") -> bool:
        """True when a profile directory was deleted."""

def marketplace_url(country: str, *, asin: Optional[str] = None) -> str:
    """``https://www.<domain>/``, or with ``asin`` the product page ``https://www.<domain>/dp/<ASIN>``."""
