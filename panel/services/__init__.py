"""The rules of each area (validation, decisions, the calls that carry them
out): routes call these, these call ``storage``. The knowledge base's rules
are the ``kb`` package; the banners' are ``notices``."""
