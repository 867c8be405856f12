// Installable app support, loaded by every page (workbench, operator, login,
// offline page):
// - marks the document element with data-pwa-standalone "1"/"0" (opened from
//   the home screen or not);
// - shows the install buttons ([data-pwa-install]) only where installing
//   makes sense: not installed yet, the page is reached through a stable
//   mobile address, and the browser offered an install or the device is iOS
//   (which has no install offer, only "Add to Home Screen");
// - shows the iOS help ([data-pwa-ios-help]) on iOS until installed;
// - a [data-pwa-card] container shows while any of its install buttons does;
// - [data-pwa-reload] buttons load the page again (the offline page's reconnect);
// - registers the service worker.

const INSTALL_LABEL = '安装到手机';
const IOS_INSTALL_LABEL = '查看安装方法';
const STATUS_URL = '/api/mobile-access/status';

export function isIos(nav = navigator) {
  const agent = String(nav.userAgent || '');
  if (/iPad|iPhone|iPod/.test(agent)) return true;
  // iPadOS presents itself as a Mac, but a Mac has no touch screen.
  return nav.platform === 'MacIntel' && Number(nav.maxTouchPoints) > 1;
}

export function isStandalone(win = window) {
  const media = typeof win.matchMedia === 'function' && win.matchMedia('(display-mode: standalone)');
  return Boolean((media && media.matches) || win.navigator.standalone === true);
}

// Whether the install buttons show, from what the page knows.
export function installButtonVisible({ standalone, stableOrigin, hasOffer, ios }) {
  return !standalone && stableOrigin && (hasOffer || ios);
}

// The stable-origin question: the mobile-access status with a true stable_url.
export async function askStableOrigin(getJson) {
  try {
    const status = await getJson(STATUS_URL);
    return Boolean(status && status.stable_url);
  } catch {
    return false;
  }
}

async function defaultGetJson(url) {
  const { getJson } = await import('./js/http_client.js');
  return getJson(url);
}

export function initPwa({ win = window, doc = document, getJson = defaultGetJson } = {}) {
  const root = doc.documentElement;
  const ios = isIos(win.navigator);
  let standalone = isStandalone(win);
  let installed = false; // installed from this tab, which itself stays a browser tab
  let stableOrigin = false;
  let offer = null;

  const buttons = () => Array.from(doc.querySelectorAll('[data-pwa-install]'));
  const helps = () => Array.from(doc.querySelectorAll('[data-pwa-ios-help]'));

  function render() {
    root.dataset.pwaStandalone = standalone ? '1' : '0';
    const showButtons = installButtonVisible({
      standalone: standalone || installed, stableOrigin, hasOffer: offer !== null, ios,
    });
    for (const button of buttons()) {
      button.hidden = !showButtons;
      const label = button.querySelector('[data-pwa-install-label]') || button;
      label.textContent = ios ? IOS_INSTALL_LABEL : INSTALL_LABEL;
    }
    for (const help of helps()) help.hidden = !(ios && !standalone && !installed);
    // A card around them follows its buttons: no advice to install from an
    // address that will not last.
    for (const card of doc.querySelectorAll('[data-pwa-card]')) {
      card.hidden = !Array.from(card.querySelectorAll('[data-pwa-install]')).some((button) => !button.hidden);
    }
  }

  async function install() {
    if (ios) {
      for (const help of helps()) {
        help.hidden = false;
        if ('open' in help) help.open = true;
      }
      const first = helps()[0];
      if (first && typeof first.scrollIntoView === 'function') first.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
      return;
    }
    const pending = offer;
    if (!pending) return;
    // An offer can be shown once; a declined one leaves the buttons hidden
    // until the browser offers again.
    offer = null;
    try {
      // After an accepted offer the browser sends appinstalled, which hides the buttons.
      await pending.prompt();
      await pending.userChoice;
    } catch {
      // the browser refused to show it; nothing to do
    }
    render();
  }

  win.addEventListener('beforeinstallprompt', (event) => {
    event.preventDefault();
    offer = event;
    render();
  });
  win.addEventListener('appinstalled', () => {
    offer = null;
    installed = true;
    render();
  });
  if (typeof win.matchMedia === 'function') {
    const media = win.matchMedia('(display-mode: standalone)');
    if (media && typeof media.addEventListener === 'function') {
      media.addEventListener('change', () => {
        standalone = isStandalone(win);
        render();
      });
    }
  }

  doc.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (!target) return;
    if (target.closest('[data-pwa-install]')) {
      event.preventDefault();
      install();
    } else if (target.closest('[data-pwa-reload]')) {
      event.preventDefault();
      // The offline page stands in for the page that failed to load; opened
      // by its own address it reconnects to the workbench.
      if (win.location.pathname === '/static/offline.html') win.location.assign('/');
      else win.location.reload();
    }
  });

  render();
  const asked = buttons().length > 0
    ? askStableOrigin(getJson).then((stable) => {
      stableOrigin = stable;
      root.dataset.mobileStableOrigin = stable ? '1' : '0';
      render();
    })
    : Promise.resolve();

  if ('serviceWorker' in win.navigator) {
    const register = () => win.navigator.serviceWorker.register('/service-worker.js', { scope: '/' }).catch(() => {});
    if (doc.readyState === 'complete') register();
    else win.addEventListener('load', register, { once: true });
  }
  return { ready: asked, render };
}

if (typeof window !== 'undefined' && typeof document !== 'undefined' && !window.__korvelPwa) {
  window.__korvelPwa = initPwa();
}
