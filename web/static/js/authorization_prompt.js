// The authorisation area of the chat tab: shown when the marketplace ends the
// shop's authorisation while the seller works in the conversations (the live
// session_expired event), with its text and the button that leads to a new
// scan; hidden again once the authorisation is back. app.js publishes it as
// window.korvelAuthorization; the chat tab reaches it as its authorization hook.
export const AUTHORIZATION_PROMPT_BUTTON = '重新扫码授权';

// deps: doc, routeToScanLogin()
export function createAuthorizationPrompt({ doc, routeToScanLogin }) {
  const root = doc.getElementById('authorization-prompt');
  if (!root) return null;
  const text = doc.getElementById('authorization-prompt-text');
  const button = doc.getElementById('btn-authorization-prompt');
  button?.addEventListener('click', () => routeToScanLogin());

  function show(message, state) {
    if (text) text.textContent = message || '';
    root.dataset.state = state;
    root.hidden = false;
    if (button) button.hidden = state !== 'expired';
  }

  return Object.freeze({
    // the authorisation ended: the area with its text, scrolled into view
    showPrompt(message) {
      show(message, 'expired');
      root.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
    },
    // the authorisation is back
    hidePrompt() {
      root.hidden = true;
      delete root.dataset.state;
      if (text) text.textContent = '';
    },
    // a recovery in progress: its status, without the button
    setStatus(message) {
      show(message, 'recovering');
    },
    visible: () => !root.hidden,
  });
}
