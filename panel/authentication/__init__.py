"""Who may use the panel: the login guard in front of every route, the
administrator's credentials, login sessions and failed-login throttling
(``access``; the tables live in ``storage.sessions`` and
``storage.login_throttle``)."""
