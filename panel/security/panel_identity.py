"""The panel's proof of identity.

Anything can listen on 127.0.0.1:8765. The launcher (before it reuses a
running panel) and the desktop shell (before it sends the administrator key)
ask ``/api/runtime/startup-health?nonce=<fresh nonce>``; this panel answers
with ``proof``, the HMAC-SHA256 of "korvel-panel-identity\\n" + nonce keyed
by ``PANEL_IDENTITY_SECRET`` of the user-data root's settings file. Only a
panel of the same user-data root can compute it.
"""

from __future__ import annotations

import hashlib
import hmac
import re
import secrets

IDENTITY_CONTEXT = b"korvel-panel-identity\n"
NONCE_PATTERN = re.compile(r"[A-Za-z0-9_-]{16,128}")


def valid_nonce(nonce: str | None) -> bool:
    return bool(nonce) and NONCE_PATTERN.fullmatch(nonce) is not None


def identity_proof(secret: str, nonce: str) -> str:
    return hmac.new(secret.encode("utf-8"), IDENTITY_CONTEXT + nonce.encode("ascii"), hashlib.sha256).hexdigest()


def fresh_nonce() -> str:
    return secrets.token_hex(32)


def proof_matches(secret: str, nonce: str, proof: object) -> bool:
    if not secret or not isinstance(proof, str):
        return False
    return hmac.compare_digest(proof.encode("ascii", "replace"), identity_proof(secret, nonce).encode("ascii"))
