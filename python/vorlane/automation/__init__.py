"""The browser-automation client's side: its errors (``vorlane.automation.errors``)."""
