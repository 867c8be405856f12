"""Everything that talks to a marketplace: the connector interface the bot
uses (``connector``) and its clients, which register themselves with it when
this package loads (``demo_connector``); the panel's client of the
authorisation service (``authorisation_client``); which account the bot
connects with (``accounts``). Failures are ``connector.MarketplaceError``."""

from marketplace import demo_connector  # noqa: F401  (registers the demo marketplace's client)
