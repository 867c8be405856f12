"""The knowledge base's rules: the tab's content (``content``), the jobs that
use the model (``jobs``), what the bot takes from it (``retrieval``) and the
account scope all of them work in (``scope``)."""
