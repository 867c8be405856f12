"""The bot's side of the marketplace: the connector interface and its clients."""
