// The workbench page's shared context: the display mode, the banner, the tab
// controller, the requests, the per-tab refreshers and the listeners of a
// ready service. Every part of the page is started with it (init(ctx)).
import { createBanner } from '../banner.js';
import { safeMessageFor } from '../error_text.js';
import { deleteJson, getJson, postForm, postJson } from '../http_client.js';
import { MODE_CUSTOMER, MODE_DEVELOPER, readPageMode } from '../page_mode.js';
import { applyTabLabels, createTabController } from '../tab_controller.js';

const SCAN_LOGIN_CLICK_DELAY_MS = 50;

function sessionStorageOrNull(win) {
  try {
    return win.sessionStorage;
  } catch {
    return null;
  }
}

export function createWorkbenchContext(win) {
  const doc = win.document;
  const mode = readPageMode(doc.body);
  const ctx = {
    doc,
    win,
    mode,
    customer: mode === MODE_CUSTOMER,
    developer: mode === MODE_DEVELOPER,
    storage: sessionStorageOrNull(win),
    http: { getJson, postForm, postJson, deleteJson },
    safeMessage: (fallback, detail) => safeMessageFor(mode, fallback, detail),
    tabRefreshers: new Map(),
    serviceReadyListeners: [],
    // set by the status part (status.js)
    refreshStatus: async () => null,
  };
  // Tabs need the banner and the banner's links need the tabs: the banner
  // reaches switchTab through this late-bound call.
  ctx.banner = createBanner(doc.getElementById('banner'), { onJumpTab: (name) => ctx.tabs && ctx.tabs.switchTab(name) });
  ctx.showBanner = (message, type = 'info', options = {}) => ctx.banner.show(message, type, options);
  ctx.hideBanner = () => ctx.banner.hide();
  ctx.tabs = createTabController({ doc, mode, storage: ctx.storage, hideBanner: ctx.hideBanner, confirm: (text) => win.confirm(text) });
  applyTabLabels(doc, mode);
  ctx.switchTab = (name) => ctx.tabs.switchTab(name);
  ctx.onTabEnter = (name, action) => ctx.tabs.onEnter(name, action);
  ctx.onTabRefresh = (name, refresh) => ctx.tabRefreshers.set(name, refresh);
  ctx.setUnsaved = (name, dirty) => ctx.tabs.setUnsaved(name, dirty);
  ctx.onUnsavedDiscarded = (name, handler) => ctx.tabs.onDiscard(name, handler);
  ctx.onServiceReady = (listener) => ctx.serviceReadyListeners.push(listener);
  // The refresh button's reload of the visible tab: false when its data could
  // not be read. Unsaved edits of the tab are dropped only after the seller
  // agreed (else the tab keeps them and is not reloaded).
  ctx.refreshVisibleTab = async () => {
    const name = ctx.tabs.currentTab();
    const refresh = ctx.tabRefreshers.get(name);
    if (!refresh || !ctx.tabs.confirmDroppingUnsaved(name)) return true;
    return (await refresh()) !== false;
  };
  // The route to the authorisation button: the settings tab, then a click on it.
  ctx.routeToScanLogin = () => {
    ctx.switchTab('settings');
    const button = doc.getElementById('btn-scan-login-settings');
    if (!button) return;
    button.scrollIntoView({ block: 'center', behavior: 'smooth' });
    setTimeout(() => button.click(), SCAN_LOGIN_CLICK_DELAY_MS);
  };
  return ctx;
}
