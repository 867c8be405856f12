// The banner area at the top of the workbench: one message at a time.

export const BANNER_TYPES = ['info', 'success', 'warning', 'error'];
export const ERROR_BANNER_MS = 8000;
export const DEFAULT_BANNER_MS = 4500;

export function normalizeBannerType(type) {
  const value = String(type ?? '').toLowerCase();
  if (value === 'err') return 'error';
  return BANNER_TYPES.includes(value) ? value : 'info';
}

// How long a banner stays; 0 keeps it until it is closed.
export function bannerDuration(type, duration) {
  if (typeof duration === 'number' && Number.isFinite(duration) && duration >= 0) return duration;
  return normalizeBannerType(type) === 'error' ? ERROR_BANNER_MS : DEFAULT_BANNER_MS;
}

// root: the banner element holding .banner__body and .banner__close.
// onJumpTab(name): switches the tab for links that carry data-jump-tab.
export function createBanner(root, { onJumpTab } = {}) {
  const body = root.querySelector('.banner__body');
  const closeButton = root.querySelector('.banner__close');
  let timer = null;
  // A held banner stays as it is: later banners and hides are ignored (the
  // page is about to go to the login page and the user must see why).
  let held = false;
  // shown with ownsStatus: a message of a start the page itself made, which
  // the status refreshes that follow leave standing
  let ownsStatus = false;

  function clearTimer() {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
  }

  function hide() {
    if (held) return;
    clearTimer();
    root.hidden = true;
    root.classList.remove('is-visible');
  }

  // options: html (message is trusted HTML), closable (default true),
  // compact, duration (ms; default by type, 0 = until closed), ownsStatus.
  function show(message, type = 'info', options = {}) {
    if (held) return;
    clearTimer();
    ownsStatus = options.ownsStatus === true;
    const kind = normalizeBannerType(type);
    for (const name of BANNER_TYPES) root.classList.toggle(`banner--${name}`, name === kind);
    root.classList.toggle('banner--compact', Boolean(options.compact));
    root.setAttribute('role', kind === 'error' || kind === 'warning' ? 'alert' : 'status');
    root.dataset.type = kind;
    if (options.html) body.innerHTML = String(message ?? '');
    else body.textContent = String(message ?? '');
    closeButton.hidden = options.closable === false;
    root.hidden = false;
    root.classList.add('is-visible');
    const duration = bannerDuration(kind, options.duration);
    if (duration > 0) timer = setTimeout(hide, duration);
  }

  closeButton.textContent = '×';
  closeButton.addEventListener('click', hide);
  body.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('[data-jump-tab]') : null;
    if (!link || !body.contains(link)) return;
    event.preventDefault();
    hide();
    if (onJumpTab) onJumpTab(link.getAttribute('data-jump-tab'));
  });

  return {
    show,
    hide,
    hold() { held = true; },
    isVisible: () => !root.hidden,
    // whether the visible banner is the message of a start the page made
    ownsStatus: () => !root.hidden && ownsStatus,
    text: () => (root.hidden ? '' : body.textContent),
    type: () => (root.hidden ? '' : root.dataset.type),
  };
}
