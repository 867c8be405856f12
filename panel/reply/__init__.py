"""The bot process: its main loop (``bot_runner``, started by the entry
``main.py``), the session with the marketplace (``bot_session``), the reply
engine, the model client and the interfaces of the stores the engine reads."""
