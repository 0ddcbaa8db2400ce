"""Errors of the browser-automation client, raised as they are by the service's
operations (or found as the ``__cause__`` of a service error)."""

import builtins as _builtins

from vorlane import _native

__all__ = [
    "AutomationError",
    "TargetClosedError",
    "NavigationError",
    "TimeoutError",
    "NavigationTimeoutError",
    "RequestBodyUnavailableError",
]

TARGET_CLOSED_MESSAGE = _native.TARGET_CLOSED_MESSAGE


class AutomationError(RuntimeError):
    """Base of the client's own errors."""


class TargetClosedError(AutomationError):
    """The page, its context or the browser went away; the text begins with TARGET_CLOSED_MESSAGE."""


class NavigationError(AutomationError):
    """A navigation failed; the reason is in the message."""


class TimeoutError(NavigationError, _builtins.TimeoutError):
    """No answer in time. Also a built-in ``TimeoutError``."""

    def __init__(self, message: str) -> None:
        # One argument, kept as the text (OSError would read two as errno and strerror).
        super().__init__(message)

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class NavigationTimeoutError(TimeoutError):
    """A navigation did not reach its load state in time."""


class RequestBodyUnavailableError(AutomationError):
    """The request has a body the browser would not give."""
