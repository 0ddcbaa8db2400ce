"""The domain record the browser attach service hands to its caller."""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:  # typing itself takes longer to import than the rest of the package
    from typing import Any, Dict, Mapping, Optional

__all__ = ["SeedRequestRecord", "FrozenInstanceError"]


class FrozenInstanceError(AttributeError):
    """Assigning to or deleting a field of a frozen record."""


_FIELDS = (
    "request_url",
    "request_headers",
    "request_body",
    "page_url",
    "tab_id",
    "asin",
    "country",
    "captured_at",
    "request_body_bytes",
)


class SeedRequestRecord:
    """The first request a marketplace page sent to the Rufus streaming endpoint.

    Immutable, compared field by field; ``to_dict()`` gives the eight fields in
    order, and ``request_body_bytes`` after them when it is not None.
    ``request_body`` is the body as text; when the page's bytes are not UTF-8
    it is their UTF-8 reading with U+FFFD, and ``request_body_bytes`` holds the
    exact bytes (None for every text body). (A frozen record written out by hand: ``dataclasses`` alone would
    take longer to import than the whole module.)
    """

    __slots__ = _FIELDS
    __match_args__ = _FIELDS

    request_url: str
    request_headers: Dict[str, str]
    request_body: str
    page_url: str
    tab_id: str
    asin: str
    country: str
    captured_at: int
    request_body_bytes: Optional[bytes]

    def __init__(
        self,
        request_url: str,
        request_headers: Mapping[str, str],
        request_body: str,
        page_url: str,
        tab_id: str,
        asin: str,
        country: str,
        captured_at: int,
        request_body_bytes: Optional[bytes] = None,
    ) -> None:
        setter = object.__setattr__
        setter(self, "request_url", request_url)
        setter(self, "request_headers", dict(request_headers))
        setter(self, "request_body", request_body)
        setter(self, "page_url", page_url)
        setter(self, "tab_id", tab_id)
        setter(self, "asin", asin)
        setter(self, "country", country)
        setter(self, "captured_at", captured_at)
        setter(self, "request_body_bytes", request_body_bytes)

    def __setattr__(self, name: str, value: Any) -> None:
        raise FrozenInstanceError(f"cannot assign to field {name!r}")

    def __delattr__(self, name: str) -> None:
        raise FrozenInstanceError(f"cannot delete field {name!r}")

    def _values(self) -> tuple:
        return tuple(getattr(self, name) for name in _FIELDS)

    def __eq__(self, other: object) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        return self._values() == other._values()  # type: ignore[attr-defined]

    def __hash__(self) -> int:
        values = self._values()
        return hash(values[:1] + (tuple(sorted(self.request_headers.items())),) + values[2:])

    def __repr__(self) -> str:
        inner = ", ".join(f"{name}={getattr(self, name)!r}" for name in _FIELDS)
        return f"{self.__class__.__qualname__}({inner})"

    def __reduce__(self) -> tuple:
        return (self.__class__, self._values())

    def __copy__(self) -> "SeedRequestRecord":
        return self

    def __deepcopy__(self, memo: dict) -> "SeedRequestRecord":
        return self.__class__(*(self._values()))

    def to_dict(self) -> Dict[str, Any]:
        """The eight fields in order, then ``request_body_bytes`` when not None; the headers as a new dict."""
        out: Dict[str, Any] = {name: getattr(self, name) for name in _FIELDS}
        out["request_headers"] = dict(self.request_headers)
        if out["request_body_bytes"] is None:
            del out["request_body_bytes"]
        return out
