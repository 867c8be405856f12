// The workbench's tabs, each started with what it needs from the shared
// context: settings and the setup wizard, conversations, the knowledge
// base, rules, templates, items, alerts and AI tuning, the application
// update and, in the developer view, the desktop console.
import { initAppUpdate } from '../app_update.js';
import { createAuthorizationPrompt } from '../authorization_prompt.js';
import { initChatTab } from '../chat/tab.js';
import { refreshDashboardMetrics } from '../dashboard_metrics.js';
import { initDesktopConsole } from '../desktop_console.js';
import { installPageHideCancel } from '../qr/session.js';
import { postJsonKeepalive } from '../http_client.js';
import { initKbTab } from '../kb/tab.js';
import { initSettingsTab } from '../settings/tab.js';
import { initAiTuneTab } from '../shaping/ai_tune.js';
import { initAlertsTab } from '../shaping/alerts.js';
import { initItemsTab } from '../shaping/items.js';
import { initPromptsTab } from '../shaping/prompts.js';
import { initRulesTab } from '../shaping/rules.js';
import { initSetupWizard } from '../setup_wizard.js';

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
  initChatTab({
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
  });
  initKbTab({
    doc, win, customer, developer, http, showBanner, safeMessage,
    onTabEnter: ctx.onTabEnter,
    onTabRefresh: ctx.onTabRefresh,
    setUnsaved: ctx.setUnsaved,
    onUnsavedDiscarded: ctx.onUnsavedDiscarded,
    switchTab: ctx.switchTab,
    routeToScanLogin: ctx.routeToScanLogin,
  });

  const shapingDeps = {
    doc, win, developer, customer, safeMessage, showBanner,
    getJson: http.getJson,
    postForm: http.postForm,
    postJson: http.postJson,
    onTabEnter: ctx.onTabEnter,
    setUnsavedEdits: ctx.setUnsaved,
    onUnsavedDiscarded: ctx.onUnsavedDiscarded,
    refreshStatus: (options) => ctx.refreshStatus(options),
  };
  for (const [name, initTab] of [['rules', initRulesTab], ['prompts', initPromptsTab], ['items', initItemsTab], ['alerts', initAlertsTab]]) {
    const tab = initTab(shapingDeps);
    if (tab) ctx.tabRefreshers.set(name, tab.load);
  }
  initAiTuneTab(shapingDeps);

  initAppUpdate({ doc, win, http, showBanner, safeMessage, storage: ctx.storage });
  if (developer) initDesktopConsole({ doc, win, http, showBanner, safeMessage });
}
