"""Opening a page in the seller's own browser.

The desktop window cannot open windows of its own, so every page the seller
must see outside the workbench (the marketplace's slider page, the demo
marketplace's phone page) is opened by the panel, on this computer, in the
browser the standard ``BROWSER`` setting of the environment chooses (else
the system's default)."""

from __future__ import annotations

import logging
import webbrowser

log = logging.getLogger("korvel.panel.browser")


def open_in_browser(url: str) -> bool:
    """Opens ``url`` in a new window of the seller's browser; False when
    there is no browser to open it."""
    try:
        return bool(webbrowser.open(url, new=1))
    except webbrowser.Error as error:
        log.warning("no browser for %s: %s", url.split("?", 1)[0], error)
        return False
