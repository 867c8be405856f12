// The settings tab: builds the tab's shared context and starts its sections,
// each a module with init(ctx): marketplace authorisation (authorization.js),
// summary and accounts (account.js), reception habits and the workbench
// password (habits.js), mobile access (mobile_access.js), phone
// notifications (notifications.js), desktop notifications
// (desktop_notifications.js) and, in the developer view, the settings
// form and the self-check (settings_form.js). Pure rules are model.js.
import * as account from './account.js';
import * as authorization from './authorization.js';
import * as desktopNotifications from './desktop_notifications.js';
import * as habits from './habits.js';
import * as mobileAccess from './mobile_access.js';
import * as notifications from './notifications.js';
import * as settingsForm from './settings_form.js';

// deps: doc, win, mode flags { customer, developer }, http { getJson, postForm, postJson, deleteJson },
// showBanner, safeMessage, refreshStatus, switchTab, onTabEnter, onTabSwitch?, autoStartReception, refreshItems?, clearVerification?
export function initSettingsTab(deps) {
  const $ = (id) => deps.doc.getElementById(id);
  const setText = (id, text) => {
    const node = $(id);
    if (node) node.textContent = text;
    return node;
  };
  const ctx = { ...deps, $, setText };
  const { qr, qrPanel } = authorization.init(ctx);
  ctx.qrPanel = qrPanel;
  const { loadSummary, loadAccounts } = account.init(ctx);
  habits.init(ctx);
  const mobile = mobileAccess.init(ctx);
  const phone = notifications.init(ctx);
  desktopNotifications.init(ctx);
  const { saveSettingsForm } = settingsForm.init(ctx);

  const loadAll = () => Promise.all([loadSummary(), loadAccounts(), mobile.load(), phone.load()]);
  deps.onTabEnter('settings', loadAll);
  return { loadSummary, loadAccounts, loadAll, qr, saveSettingsForm };
}
