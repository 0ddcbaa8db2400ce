"""The errors the browser attach service raises of its own.

Each carries its user-facing message (Chinese) as its one argument. When it
answers a lower-level error, that error is its ``__cause__``.
"""

__all__ = ["ChromeCdpUnavailableError", "SeedRequestNotCapturedError"]


class ChromeCdpUnavailableError(RuntimeError):
    """Reaching, launching, connecting to or cleaning up after the browser failed,
    or removing the owned profile failed or was refused."""


class SeedRequestNotCapturedError(RuntimeError):
    """No seed request was captured, or the watched page, its context or the browser went away."""
