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
from vorlane._native import BrowserAttachService, Page

DEFAULT_CDP_URL = "http://127.0.0.1:9222"

BrowserAttachService.__module__ = __name__
Page.__module__ = __name__

__all__ = ["BrowserAttachService", "Page", "DEFAULT_CDP_URL"]
