"""The bot's reply engine and the interfaces of the stores it reads."""
