"""The auto-reply bot as a process of its own: what the bot reports about
itself (``activity``), the bot's main loop (``runner``) and the panel's handle
on the bot process (``process``)."""
