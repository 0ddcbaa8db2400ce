"""The browser attach service: the storage state and the first genuine Rufus
streaming request from a Chrome/Edge that a person logged in to.

Every operation takes its parameters by name only. The GIL is released while
an operation runs; ``on_captured`` runs with it held, on the calling thread.
One call at a time per service (a second call while one runs raises
RuntimeError); services used from different threads run at the same time.
Ctrl-C during a call made on the main thread raises KeyboardInterrupt within a
second, after the operation's cleanup; a call on another thread is not
interrupted by it.
"""

# The record and error types the native side creates, imported once here.
from vorlane.amazon_rufus.domain import exceptions as _exceptions  # noqa: F401
from vorlane.amazon_rufus.domain import models as _models  # noqa: F401
from vorlane.automation import errors as _errors  # noqa: F401
from vorlane import _native
from vorlane._native import Page

DEFAULT_CDP_URL = _native.DEFAULT_CDP_URL

# The parameters without a default, per operation; the native side holds the defaults.
_REQUIRED = {
    "open_marketplace_for_login": ("marketplace_url", "cdp_url"),
    "capture_storage_state": ("marketplace_url", "cdp_url"),
    "capture_seed_request": ("asin", "country", "page_url", "cdp_url", "timeout_seconds"),
    "capture_seed_requests": ("asins", "country", "cdp_url", "timeout_seconds"),
    "watch_login_and_capture_seed_request": (
        "asin", "country", "marketplace_url", "page_url", "cdp_url", "timeout_seconds"),
    "clear_owned_profile": (),
}


def _quoted_names(names):
    quoted = [repr(name) for name in names]
    if len(quoted) == 1:
        return quoted[0]
    if len(quoted) == 2:
        return f"{quoted[0]} and {quoted[1]}"
    return ", ".join(quoted[:-1]) + f", and {quoted[-1]}"


def _operation(name, required):
    """The native operation, with a call that breaks its rules refused in the
    words Python uses for a function of its own."""
    native = getattr(_native.BrowserAttachService, name)
    qualname = f"BrowserAttachService.{name}"

    def operation(self, *args, **kwargs):
        if args:
            raise TypeError(f"{qualname}() takes 1 positional argument but {len(args) + 1} were given")
        missing = [parameter for parameter in required if parameter not in kwargs]
        if missing:
            plural = "s" if len(missing) > 1 else ""
            raise TypeError(f"{qualname}() missing {len(missing)} required keyword-only "
                            f"argument{plural}: {_quoted_names(missing)}")
        return native(self, **kwargs)

    operation.__name__ = name
    operation.__qualname__ = qualname
    operation.__doc__ = native.__doc__
    return operation


class BrowserAttachService(_native.BrowserAttachService):
    """The service object; ``current_page`` is the tab the last page-opening operation left open."""


for _name, _required in _REQUIRED.items():
    setattr(BrowserAttachService, _name, _operation(_name, _required))
del _name, _required

Page.__module__ = __name__

__all__ = ["BrowserAttachService", "Page", "DEFAULT_CDP_URL"]
