// Entry of the workbench page (templates/index.html). Builds the shared
// context (js/workbench/context.js) and starts the page's parts in the load
// order: request guard and frame (frame.js), status refresh and polling with
// the notices above the tabs (status.js), the tabs (tabs.js), then the first
// refresh and the restored tab. The globals the page exposes are published
// here, once: window.korvelWorkbench (the shared helpers),
// window.korvelVerification (the risk and verification banners) and
// window.korvelAuthorization (the chat tab's authorisation area).
import { ACTIVE_TAB_KEY, readSession } from './js/session_keys.js';
import { initialTab } from './js/tab_table.js';
import { createWorkbenchContext } from './js/workbench/context.js';
import * as frame from './js/workbench/frame.js';
import * as status from './js/workbench/status.js';
import * as tabs from './js/workbench/tabs.js';

function publishGlobals(ctx) {
  if (ctx.verification) window.korvelVerification = ctx.verification;
  if (ctx.authorization) window.korvelAuthorization = ctx.authorization;
  window.korvelWorkbench = Object.freeze({
    mode: ctx.mode,
    showBanner: ctx.showBanner,
    hideBanner: ctx.hideBanner,
    customerSafeMessage: ctx.safeMessage,
    postForm: ctx.http.postForm,
    getJson: ctx.http.getJson,
    switchTab: ctx.switchTab,
    refreshStatus: ctx.refreshStatus,
    routeToScanLogin: ctx.routeToScanLogin,
    // the security verification the marketplace waits for: its banner, then the slider in the seller's browser
    startVerification: () => ctx.startVerification(),
    autoStartReception: () => ctx.service.autoStartReception(),
    onTabEnter: ctx.onTabEnter,
    onTabRefresh: ctx.onTabRefresh,
    setUnsavedEdits: ctx.setUnsaved,
    onUnsavedDiscarded: ctx.onUnsavedDiscarded,
    onServiceReady: ctx.onServiceReady,
  });
}

function boot() {
  const ctx = createWorkbenchContext(window);
  frame.init(ctx);
  status.init(ctx);
  tabs.init(ctx);
  publishGlobals(ctx);

  // restore the tab: ?tab= first, then the one stored for this browser tab
  // (first, so that the tab's own request leaves before the status's)
  const queryTab = new URLSearchParams(window.location.search).get('tab');
  const name = initialTab({
    queryTab,
    storedTab: readSession(ctx.storage, ACTIVE_TAB_KEY),
    panelExists: ctx.tabs.panelExists,
  });
  ctx.tabs.switchTab(name, { keepBanner: true });

  // the first status refresh starts the polling; then a verification the marketplace is waiting for
  ctx.refreshStatus({ force: true });
  ctx.verification?.loadLatest();
  document.body.classList.add('is-ready');
}

boot();
