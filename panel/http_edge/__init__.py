"""The HTTP edge every route goes through: the answer helpers and the one
JSON sender (``answers``), the request body readers with their size limit
(``bodies``) and the refusal every area's errors derive from (``refusal``),
turned into an answer by one exception handler (``answers.refusal_answer``,
installed by ``panel_app``)."""
