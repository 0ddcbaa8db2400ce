"""Amazon Rufus: the browser attach service and the marketplaces it knows.

``marketplace_url("UK")`` is the home page of a marketplace and
``marketplace_url("UK", asin="B0ABC12345")`` its product page, from the same
table as the command line's COUNTRY (case-insensitive). An unknown country or
an ASIN that cannot stand in a URL path raises ValueError.
"""

from vorlane._native import marketplace_url

__all__ = ["marketplace_url"]
