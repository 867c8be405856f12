"""The bot's side of the marketplace: the connector interface (``bot.connector``)
and its clients, which register themselves with it when this package loads."""

from bot import demo_connector  # noqa: F401  (registers the demo marketplace's client)
