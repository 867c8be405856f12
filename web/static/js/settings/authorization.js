// The settings tab's marketplace authorisation by QR code: the panel opens
// next to the button used (settings or dashboard) and follows the visible tab.
import { createQrFlow } from '../qr/flow.js';
import { RELOAD_DELAY_MS } from '../qr/model.js';

export function init(ctx) {
  const deps = ctx;
  const { win, http, $, setText } = ctx;
  const qrPanel = $('qr-panel');
  const scanButtons = () => ['btn-scan-login-settings', 'btn-scan-login-dashboard'].map($).filter(Boolean);
  const qr = qrPanel ? createQrFlow({
    doc: ctx.doc,
    win,
    customer: ctx.customer,
    wizard: false,
    panel: qrPanel,
    buttons: scanButtons,
    http,
    showBanner: deps.showBanner,
    safeMessage: deps.safeMessage,
    placePanel: (button) => {
      const anchor = button.closest('[id^="scan-login-anchor"]') || button.parentElement;
      anchor.after(qrPanel);
    },
    clearVerification: ctx.clearVerification,
    onApplied: () => {
      setTimeout(() => win.location.reload(), RELOAD_DELAY_MS);
    },
  }) : null;
  for (const button of scanButtons()) {
    button.addEventListener('click', () => qr && qr.start({ nextTo: button }));
  }
  // the panel follows the visible tab while a session runs
  deps.onTabSwitch?.((name) => {
    if (!qr || !qr.isActive() || !qrPanel) return;
    const button = name === 'dashboard' ? $('btn-scan-login-dashboard') : name === 'settings' ? $('btn-scan-login-settings') : null;
    if (button) (button.closest('[id^="scan-login-anchor"]') || button.parentElement).after(qrPanel);
  });
  return { qr, qrPanel };
}
