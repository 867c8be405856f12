// The QR panel's DOM: the code's picture, the status lines, the cancel
// button and the retry choice. No requests here.
import { TEXTS } from './model.js';

export function createQrPanelView(doc, panel, { onCancel }) {
  function el(tag, className, text) {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function ensureLayout() {
    if (panel.querySelector('.qr-panel__body')) return;
    const body = el('div', 'qr-panel__body');
    const image = el('img', 'qr-panel__image');
    image.alt = 'Korvel授权二维码';
    image.hidden = true;
    const side = el('div', 'qr-panel__side');
    const lines = el('div', 'qr-panel__lines');
    lines.setAttribute('role', 'status');
    lines.setAttribute('aria-live', 'polite');
    const actions = el('div', 'qr-panel__actions');
    const cancel = el('button', 'button button--ghost button--small qr-panel__cancel', TEXTS.cancelButton);
    cancel.type = 'button';
    cancel.addEventListener('click', () => onCancel());
    actions.append(cancel);
    side.append(lines, actions);
    body.append(image, side);
    panel.append(body);
  }

  const cancelButton = () => panel.querySelector('.qr-panel__cancel');

  function setLines(lines) {
    ensureLayout();
    const box = panel.querySelector('.qr-panel__lines');
    box.replaceChildren(...lines.map((line) => el('p', 'qr-panel__line', line)));
  }

  function showImage(dataUrl) {
    ensureLayout();
    const img = panel.querySelector('.qr-panel__image');
    if (dataUrl) {
      img.src = dataUrl;
      img.hidden = false;
    } else {
      img.removeAttribute('src');
      img.hidden = true;
    }
  }

  function removeRetryButtons() {
    for (const button of panel.querySelectorAll('.qr-panel__retry, .qr-panel__phone-page')) button.remove();
  }

  // The demo marketplace's phone page on this computer, before the cancel
  // button; the handler gets the button.
  function offerPhonePage(onOpen) {
    const actions = panel.querySelector('.qr-panel__actions');
    const button = el('button', 'button button--primary button--small qr-panel__phone-page', TEXTS.phonePageButton);
    button.type = 'button';
    button.addEventListener('click', () => onOpen(button));
    actions.prepend(button);
  }

  // The panel as a session starts: visible, cancel offered, no picture yet.
  function open() {
    removeRetryButtons();
    ensureLayout();
    panel.hidden = false;
    const cancel = cancelButton();
    cancel.hidden = false;
    cancel.disabled = false;
    showImage('');
  }

  function hideCancel() {
    const cancel = cancelButton();
    if (cancel) cancel.hidden = true;
  }

  // "重试验证（免扫码）" and "重新扫码" before the cancel button; the retry
  // handler gets both buttons.
  function offerRetry({ onRetry, onRescan }) {
    removeRetryButtons();
    const actions = panel.querySelector('.qr-panel__actions');
    const retry = el('button', 'button button--primary button--small qr-panel__retry', TEXTS.retryButton);
    retry.type = 'button';
    retry.dataset.action = 'retry';
    const rescan = el('button', 'button button--ghost button--small qr-panel__retry', TEXTS.rescanButton);
    rescan.type = 'button';
    rescan.dataset.action = 'rescan';
    retry.addEventListener('click', () => onRetry(retry, rescan));
    rescan.addEventListener('click', () => onRescan());
    actions.prepend(retry, rescan);
  }

  return { setLines, showImage, open, hideCancel, removeRetryButtons, offerRetry, offerPhonePage };
}
