// The workbench's tabs, each started with what it needs from the shared
// context: settings and the setup wizard, conversations, the knowledge
// base, rules, templates, items, alerts and AI tuning, the application
// update and, in the developer view, the desktop console.
//
// Settings (with the wizard on the dashboard) and conversations start with
// the page: the dashboard needs them and the live connection carries the
// service's notices. The other tabs' code is imported when the tab is first
// opened (lazyTab): the import, the tab's start, then its own entry action.
import { initAppUpdate } from '../app_update.js';
import { createAuthorizationPrompt } from '../authorization_prompt.js';
import { initChatTab } from '../chat/tab.js';
import { refreshDashboardMetrics } from '../dashboard_metrics.js';
import { initDesktopConsole } from '../desktop_console.js';
import { installPageHideCancel } from '../qr/session.js';
import { postJsonKeepalive } from '../http_client.js';
import { initSettingsTab } from '../settings/tab.js';
import { initSetupWizard } from '../setup_wizard.js';

export const TAB_LOAD_FAILED_TEXT = '页面内容加载失败，工作台可能已更新，请刷新页面后重试。';

function initSettingsAndWizard(ctx) {
  const { doc, win, customer, developer, http, showBanner, safeMessage } = ctx;
  const refreshStatus = (options) => ctx.refreshStatus(options);
  // a saved authorisation ends the verification banner and the risk pause
  const clearVerification = () => {
    ctx.verification?.hideVerification();
    ctx.verification?.hideRisk();
  };
  const settingsTab = initSettingsTab({
    doc, win, customer, developer, http, showBanner, safeMessage, refreshStatus,
    switchTab: ctx.switchTab,
    onTabEnter: ctx.onTabEnter,
    onTabSwitch: (listener) => ctx.tabs.onSwitch(listener),
    autoStartReception: () => ctx.service.autoStartReception(),
    refreshItems: () => ctx.tabRefreshers.get('items')?.(),
    clearVerification,
  });
  ctx.setupWizard = initSetupWizard({
    doc, win, customer, storage: ctx.storage, http, showBanner, safeMessage, refreshStatus,
    startService: () => ctx.service.start(),
    onAuthorized: () => Promise.all([settingsTab.loadSummary(), settingsTab.loadAccounts()]),
    clearVerification,
    saveSettingsForm: doc.getElementById('settings-form') ? () => settingsTab.saveSettingsForm() : null,
  });
  installPageHideCancel(win, postJsonKeepalive);
  // The summary carries the seller's habits (automatic start) and the sidebar's account.
  settingsTab.loadSummary();
}

// A tab whose code is imported on its first opening: load() imports the
// module, start(module, onTabEnter) starts the tab, which registers its entry
// action through onTabEnter; that action then runs for this first opening
// when the tab is still the one shown (later openings run it directly).
// Then the tab's panel is marked data-loaded="1".
// A failed import (the files were replaced by an update) asks for a reload.
export function lazyTab(ctx, name, load, start) {
  if (!ctx.tabs.panelExists(name)) return;
  let loading = null;
  ctx.onTabEnter(name, () => {
    loading ??= load().then((module) => {
      let entry = null;
      start(module, (tab, action) => {
        ctx.onTabEnter(tab, action);
        if (tab === name) entry = action;
      });
      return entry;
    }, (error) => {
      loading = null;
      ctx.showBanner(TAB_LOAD_FAILED_TEXT, 'error', { duration: 0 });
      throw error;
    });
    return loading.then(async (entry) => {
      if (entry && ctx.tabs.currentTab() === name) await entry();
      ctx.doc.getElementById(`panel-${name}`).dataset.loaded = '1';
    });
  });
}

export function init(ctx) {
  const { doc, win, customer, developer, http, showBanner, safeMessage } = ctx;
  // the verification the marketplace waits for: its banner, then the
  // slider page, which the panel opens in the seller's browser
  ctx.startVerification = async () => {
    if (!ctx.verification) return;
    await ctx.verification.loadLatest();
    await ctx.verification.startVerification();
  };
  initSettingsAndWizard(ctx);
  ctx.authorization = createAuthorizationPrompt({ doc, routeToScanLogin: ctx.routeToScanLogin });
  const chat = initChatTab({
    doc, win, customer, showBanner, safeMessage,
    getJson: http.getJson,
    postForm: http.postForm,
    refreshStatus: (options) => ctx.refreshStatus(options),
    refreshMetrics: () => refreshDashboardMetrics(doc, http.getJson),
    onTabEnter: ctx.onTabEnter,
    onTabRefresh: ctx.onTabRefresh,
    onServiceReady: ctx.onServiceReady,
    currentTab: () => ctx.tabs.currentTab(),
    switchTab: ctx.switchTab,
    verification: ctx.verification,
    authorization: ctx.authorization,
    onServiceEvent: () => ctx.statusChanged?.(),
  });
  // The live connection is open from the start: the panel's notices of a
  // changed status come over it (not only once the service is ready).
  chat?.startLive();
  lazyTab(ctx, 'kb', () => import('../kb/tab.js'), (module, onTabEnter) => module.initKbTab({
    doc, win, customer, developer, http, showBanner, safeMessage,
    onTabEnter,
    onTabRefresh: ctx.onTabRefresh,
    setUnsaved: ctx.setUnsaved,
    onUnsavedDiscarded: ctx.onUnsavedDiscarded,
    switchTab: ctx.switchTab,
    routeToScanLogin: ctx.routeToScanLogin,
  }));

  const shapingDeps = (onTabEnter) => ({
    doc, win, developer, customer, safeMessage, showBanner,
    getJson: http.getJson,
    postForm: http.postForm,
    postJson: http.postJson,
    onTabEnter,
    setUnsavedEdits: ctx.setUnsaved,
    onUnsavedDiscarded: ctx.onUnsavedDiscarded,
    refreshStatus: (options) => ctx.refreshStatus(options),
  });
  for (const [name, load, start] of [
    ['rules', () => import('../shaping/rules.js'), 'initRulesTab'],
    ['prompts', () => import('../shaping/prompts.js'), 'initPromptsTab'],
    ['items', () => import('../shaping/items.js'), 'initItemsTab'],
    ['alerts', () => import('../shaping/alerts.js'), 'initAlertsTab'],
    ['ai-tune', () => import('../shaping/ai_tune.js'), 'initAiTuneTab'],
  ]) {
    lazyTab(ctx, name, load, (module, onTabEnter) => {
      const tab = module[start](shapingDeps(onTabEnter));
      if (tab && tab.load) ctx.tabRefreshers.set(name, tab.load);
    });
  }

  initAppUpdate({ doc, win, http, showBanner, safeMessage, storage: ctx.storage });
  if (developer) initDesktopConsole({ doc, win, http, showBanner, safeMessage });
}
