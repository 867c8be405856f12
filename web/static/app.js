// Entry of the workbench page (templates/index.html). Builds the frame that
// every tab lives in and wires its parts together in the load order:
// request guard, server-rendered banner, status refresh and polling, tabs,
// restored tab. The shared helpers are published once, as window.korvelWorkbench.
import { initLogout } from './js/account.js';
import { initAppUpdate } from './js/app_update.js';
import { createBanner } from './js/banner.js';
import { initChatTab } from './js/chat/tab.js';
import { initDesktopNotifySettings } from './js/desktop_notify_settings.js';
import { createCloudConfigNotice } from './js/notices/cloud_config.js';
import { initKbTab } from './js/kb/tab.js';
import { refreshDashboardMetrics } from './js/dashboard_metrics.js';
import { initDesktopConsole } from './js/desktop_console.js';
import { createDevLogs } from './js/dev_logs.js';
import { safeMessageFor } from './js/error_text.js';
import { deleteJson, getJson, postForm, postJson, postJsonKeepalive } from './js/http_client.js';
import { initNavigation } from './js/navigation.js';
import { MODE_CUSTOMER, MODE_DEVELOPER, readPageMode } from './js/page_mode.js';
import { createPoller } from './js/polling.js';
import { initRefreshButton } from './js/refresh_button.js';
import { installRequestGuard } from './js/request_guard.js';
import { installPageHideCancel } from './js/qr_login.js';
import { createServiceControl } from './js/service_control.js';
import { initSettingsTab } from './js/settings_tab.js';
import { initAiTuneTab } from './js/shaping/ai_tune.js';
import { createVerification } from './js/notices/verification.js';
import { initAlertsTab } from './js/shaping/alerts.js';
import { initItemsTab } from './js/shaping/items.js';
import { initPromptsTab } from './js/shaping/prompts.js';
import { initRulesTab } from './js/shaping/rules.js';
import { initSetupWizard } from './js/setup_wizard.js';
import { ACTIVE_TAB_KEY, SKIP_WIZARD_KEY, readSession } from './js/session_keys.js';
import { bannerIsAboutReception, shouldShowWizard, statusFlags } from './js/status_model.js';
import { FORCED_REFRESH_FAILED_TEXT, createStatusRefresher } from './js/status_refresh.js';
import { renderStatus } from './js/status_view.js';
import { applyTabLabels, createTabController } from './js/tab_controller.js';
import { initialTab } from './js/tab_table.js';

const SCAN_LOGIN_CLICK_DELAY_MS = 50;

function sessionStorageOrNull() {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

function boot() {
  const doc = document;
  const mode = readPageMode(doc.body);
  const customer = mode === MODE_CUSTOMER;
  const developer = mode === MODE_DEVELOPER;
  const storage = sessionStorageOrNull();
  const customerSafeMessage = (fallback, detail) => safeMessageFor(mode, fallback, detail);

  // Tabs need the banner and the banner's links need the tabs: the banner
  // reaches switchTab through this late-bound call.
  let tabs = null;
  const banner = createBanner(doc.getElementById('banner'), {
    onJumpTab: (name) => tabs && tabs.switchTab(name),
  });
  const showBanner = (message, type = 'info', options = {}) => banner.show(message, type, options);
  const hideBanner = () => banner.hide();

  tabs = createTabController({ doc, mode, storage, hideBanner, confirm: (text) => window.confirm(text) });
  applyTabLabels(doc, mode);
  const switchTab = (name) => tabs.switchTab(name);

  // 1. request guard
  installRequestGuard(window, {
    isCustomerMode: () => customer,
    showBanner: (message, type, options) => {
      banner.show(message, type, options);
      banner.hold();
    },
  });

  // 2. server-rendered banner
  const serverMessage = doc.getElementById('server-message');
  if (serverMessage && serverMessage.textContent.trim() !== '') {
    showBanner(serverMessage.textContent.trim(), serverMessage.dataset.type || 'info');
  }

  function routeToScanLogin() {
    switchTab('settings');
    const button = doc.getElementById('btn-scan-login-settings');
    if (!button) return;
    button.scrollIntoView({ block: 'center', behavior: 'smooth' });
    setTimeout(() => button.click(), SCAN_LOGIN_CLICK_DELAY_MS);
  }

  // Per-tab data refreshers (the refresh button) and listeners for a ready service.
  const tabRefreshers = new Map();
  let setupWizard = null;
  const serviceReadyListeners = [];
  let lastFlags = statusFlags({});

  const devLogs = developer ? createDevLogs({ win: window, getJson, refreshStatus: (o) => refreshStatus(o) }) : null;
  let poller = null;
  const service = createServiceControl({
    doc,
    customer,
    postForm,
    getJson,
    showBanner,
    hideBanner,
    safeMessage: customerSafeMessage,
    refreshStatus: (options) => refreshStatus(options),
    routeToScanLogin,
    switchTab,
    reschedulePoll: () => poller && poller.schedule(),
  });

  // Risk pause, security verification and the cloud configuration notice above the tabs.
  const verification = createVerification({
    doc,
    getJson,
    postForm,
    showBanner,
    safeMessage: customerSafeMessage,
    refreshStatus: (options) => refreshStatus(options),
    scrollToAuthorization: () => {
      switchTab('settings');
      doc.getElementById('btn-scan-login-settings')?.scrollIntoView({ block: 'center', behavior: 'smooth' });
    },
    scrollToStart: () => {
      switchTab('dashboard');
      doc.getElementById('btn-start')?.scrollIntoView({ block: 'center', behavior: 'smooth' });
    },
  });
  if (verification) window.korvelVerification = verification;
  const cloudNotice = createCloudConfigNotice({
    doc,
    developer,
    getJson,
    postForm,
    showBanner,
    safeMessage: customerSafeMessage,
    confirm: (text) => window.confirm(text),
    reloadVisibleTab: async () => {
      const refresh = tabRefreshers.get(tabs.currentTab());
      if (refresh) await refresh();
    },
  });

  function presentSnapshot(snapshot) {
    const flags = statusFlags(snapshot);
    lastFlags = flags;
    renderStatus(doc, snapshot, flags, mode);
    verification?.snapshotArrived(snapshot);
    cloudNotice?.snapshotArrived(snapshot);
    if (customer && banner.isVisible() && bannerIsAboutReception(banner.text())) hideBanner();
    service.snapshotArrived(flags);
    if (flags.ready) {
      for (const listener of serviceReadyListeners) {
        try {
          listener(snapshot);
        } catch (error) {
          console.error('service-ready listener failed', error);
        }
      }
    }
    const wizard = doc.getElementById('setup-wizard');
    if (wizard) {
      // A seller who is working through the wizard keeps it until its last
      // step, even though the configuration becomes ready on the way.
      const wanted = shouldShowWizard(flags, readSession(storage, SKIP_WIZARD_KEY));
      if (wanted && setupWizard) setupWizard.engage();
      wizard.hidden = !(wanted || (setupWizard && setupWizard.engaged()));
    }
    if (setupWizard) setupWizard.snapshotArrived(flags);
    refreshDashboardMetrics(doc, getJson);
  }

  const refresher = createStatusRefresher({
    developer,
    fetchStatus: () => getJson('/api/status'),
    fetchLogs: () => devLogs.fetchLogs(),
    wantLogsByDefault: () => Boolean(devLogs && devLogs.hasLogBox() && lastFlags.running && !doc.hidden),
    onSnapshot: presentSnapshot,
    onLogs: (text) => devLogs.showLogs(text),
    onForcedFailure: () => showBanner(FORCED_REFRESH_FAILED_TEXT, 'warning'),
    afterRefresh: () => poller && poller.schedule(),
  });
  const refreshStatus = (options) => refresher.refreshStatus(options);

  poller = createPoller({
    refresh: refreshStatus,
    isHidden: () => doc.hidden,
    isPendingStart: () => service.isPendingStart(),
    isRunning: () => lastFlags.running,
  });
  doc.addEventListener('visibilitychange', () => poller.visibilityChanged());

  doc.getElementById('btn-start')?.addEventListener('click', () => service.start());
  doc.getElementById('btn-stop')?.addEventListener('click', () => service.stop());
  doc.getElementById('task-list')?.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('.task__action') : null;
    if (!button || button.disabled) return;
    const action = button.dataset.action;
    if (action === 'scan_login') routeToScanLogin();
    else if (action === 'kb' || action === 'items') switchTab(action);
    else if (action === 'stop') doc.getElementById('btn-stop')?.click();
    else if (action === 'start') doc.getElementById('btn-start')?.click();
  });

  tabRefreshers.set('dashboard', () => refreshDashboardMetrics(doc, getJson));
  initRefreshButton({
    button: doc.getElementById('btn-refresh'),
    refreshStatus,
    refreshVisibleTab: async () => {
      const refresh = tabRefreshers.get(tabs.currentTab());
      if (refresh) await refresh();
    },
    showBanner,
    safeMessage: customerSafeMessage,
  });
  initNavigation({ doc, switchTab });
  initLogout({
    button: doc.getElementById('btn-logout'),
    confirm: (text) => window.confirm(text),
    postForm,
    navigate: (url) => window.location.assign(url),
  });

  const http = { getJson, postForm, postJson, deleteJson };
  const settingsTab = initSettingsTab({
    doc,
    win: window,
    customer,
    developer,
    http,
    showBanner,
    safeMessage: customerSafeMessage,
    refreshStatus,
    switchTab,
    onTabEnter: (name, action) => tabs.onEnter(name, action),
    onTabSwitch: (listener) => tabs.onSwitch(listener),
    autoStartReception: () => service.autoStartReception(),
    refreshItems: () => tabRefreshers.get('items')?.(),
  });
  setupWizard = initSetupWizard({
    doc,
    win: window,
    customer,
    storage,
    http,
    showBanner,
    safeMessage: customerSafeMessage,
    refreshStatus,
    startService: () => service.start(),
    onAuthorized: () => Promise.all([settingsTab.loadSummary(), settingsTab.loadAccounts()]),
    saveSettingsForm: doc.getElementById('settings-form') ? () => settingsTab.saveSettingsForm() : null,
  });
  installPageHideCancel(window, postJsonKeepalive);
  // The summary carries the seller's habits (automatic start) and the sidebar's account.
  settingsTab.loadSummary();
  initDesktopNotifySettings({ doc, getJson, postJson });
  initChatTab({
    doc,
    win: window,
    customer,
    getJson,
    postForm,
    showBanner,
    safeMessage: customerSafeMessage,
    refreshStatus,
    refreshMetrics: () => refreshDashboardMetrics(doc, getJson),
    onTabEnter: (tabName, action) => tabs.onEnter(tabName, action),
    onTabRefresh: (tabName, refresh) => tabRefreshers.set(tabName, refresh),
    onServiceReady: (listener) => serviceReadyListeners.push(listener),
    currentTab: () => tabs.currentTab(),
    switchTab,
  });

  initKbTab({
    doc,
    win: window,
    customer,
    developer,
    http,
    showBanner,
    safeMessage: customerSafeMessage,
    onTabEnter: (name, action) => tabs.onEnter(name, action),
    onTabRefresh: (name, refresh) => tabRefreshers.set(name, refresh),
    setUnsaved: (name, dirty) => tabs.setUnsaved(name, dirty),
    onUnsavedDiscarded: (name, handler) => tabs.onDiscard(name, handler),
    switchTab,
    routeToScanLogin,
  });

  const shapingDeps = {
    doc,
    win: window,
    developer,
    customer,
    getJson,
    postForm,
    postJson: http.postJson,
    safeMessage: customerSafeMessage,
    showBanner,
    onTabEnter: (name, action) => tabs.onEnter(name, action),
    setUnsavedEdits: (name, dirty) => tabs.setUnsaved(name, dirty),
    onUnsavedDiscarded: (name, handler) => tabs.onDiscard(name, handler),
  };
  for (const [name, init] of [['rules', initRulesTab], ['prompts', initPromptsTab], ['items', initItemsTab], ['alerts', initAlertsTab]]) {
    const tab = init(shapingDeps);
    if (tab) tabRefreshers.set(name, tab.load);
  }
  initAiTuneTab(shapingDeps);

  // The application update (settings tab) and, in the developer view, the
  // desktop console.
  initAppUpdate({ doc, win: window, http, showBanner, safeMessage: customerSafeMessage, storage });
  if (developer) initDesktopConsole({ doc, win: window, http, showBanner, safeMessage: customerSafeMessage });

  window.korvelWorkbench = Object.freeze({
    mode,
    showBanner,
    hideBanner,
    customerSafeMessage,
    postForm,
    getJson,
    switchTab,
    refreshStatus,
    routeToScanLogin,
    autoStartReception: () => service.autoStartReception(),
    onTabEnter: (name, action) => tabs.onEnter(name, action),
    onTabRefresh: (name, refresh) => tabRefreshers.set(name, refresh),
    setUnsavedEdits: (name, dirty) => tabs.setUnsaved(name, dirty),
    onUnsavedDiscarded: (name, handler) => tabs.onDiscard(name, handler),
    onServiceReady: (listener) => serviceReadyListeners.push(listener),
  });

  // 3. status refresh and polling, then a verification the marketplace is waiting for
  refreshStatus({ force: true });
  verification?.loadLatest();

  // 4. restore the tab: ?tab= first, then the one stored for this browser tab
  const queryTab = new URLSearchParams(window.location.search).get('tab');
  const name = initialTab({
    queryTab,
    storedTab: readSession(storage, ACTIVE_TAB_KEY),
    panelExists: tabs.panelExists,
  });
  tabs.switchTab(name, { keepBanner: true });
  doc.body.classList.add('is-ready');
}

boot();
