"""vorlane: the storage state and the first Rufus streaming request from a browser a person logged in to.

The service lives in ``vorlane.amazon_rufus.services.browser``.
"""

__version__ = "0.1.0"
