// The one QR session that is active at a time, shared by the settings tab's
// flow and the setup wizard's.
export const shared = { sessionId: null };

// Cancels the active session with a request that survives the page.
export function installPageHideCancel(win, postKeepalive) {
  win.addEventListener('pagehide', () => {
    const sessionId = shared.sessionId;
    if (!sessionId) return;
    shared.sessionId = null;
    postKeepalive('/api/qr_login/cancel', { session_id: sessionId });
  });
}
