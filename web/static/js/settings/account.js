// The settings tab's account card and the sidebar: the summary (also the
// seller's habits and the automatic start), the authorised accounts and
// switching between them, leaving the current account.
import { escapeHtml } from '../html_escape.js';
import { KORVEL_LOGOUT_CONFIRM, accountView, versionText } from './model.js';

export function init(ctx) {
  const deps = ctx;
  const { win, http, $, setText } = ctx;
  const { qrPanel } = ctx;
  let lastSummary = null;
  let autoStartDone = false;
  async function loadSummary() {
    let summary;
    try {
      summary = await http.getJson('/api/settings/summary');
    } catch (error) {
      return lastSummary; // a failed load keeps the previous display
    }
    lastSummary = summary;
    const view = accountView(summary);
    setText('korvel-user', view.user);
    setText('korvel-verified-at', view.verified);
    const pill = setText('korvel-auth-pill', view.authorized ? '已授权' : '未授权');
    if (pill) pill.dataset.ready = view.authorized ? '1' : '0';
    setText('sidebar-account-name', view.name);
    setText('sidebar-avatar', view.avatar);
    setText('sidebar-account-state', view.state);
    const logoutButton = $('btn-korvel-logout');
    if (logoutButton) logoutButton.hidden = !view.authorized;
    if (summary.app_account && summary.app_account.email) setText('login-email', summary.app_account.email);
    const prefs = summary.preferences || {};
    const auto = $('pref-auto-start');
    if (auto) auto.checked = Boolean(prefs.auto_start_reception);
    const timeout = $('pref-manual-timeout');
    if (timeout && prefs.manual_timeout_hours !== undefined) {
      const wanted = String(Number(prefs.manual_timeout_hours));
      if ([...timeout.options].some((option) => option.value === wanted)) timeout.value = wanted;
    }
    setText('app-version', versionText(summary.version));
    if (prefs.auto_start_reception && !autoStartDone && deps.autoStartReception) {
      autoStartDone = true;
      deps.autoStartReception();
    }
    return summary;
  }

  // -- accounts --
  async function loadAccounts() {
    const list = $('account-list');
    if (!list) return;
    let answer;
    try {
      answer = await http.getJson('/api/korvel/accounts');
    } catch {
      list.innerHTML = '<li class="account-list__empty">暂时无法读取账号，请稍后重试。</li>';
      return;
    }
    const items = Array.isArray(answer.accounts) ? answer.accounts : [];
    if (items.length === 0) {
      list.innerHTML = '<li class="account-list__empty">完成扫码授权后，账号会保存在这里。</li>';
      return;
    }
    list.innerHTML = items.map((account) => {
      const valid = account.status === 'valid';
      const state = account.current ? '当前使用' : valid ? '已授权' : '需重新扫码';
      const action = account.current
        ? '<span class="account-list__current">当前</span>'
        : valid
          ? `<button type="button" class="button button--ghost button--small" data-switch="${escapeHtml(account.account_hash)}">切换</button>`
          : '<button type="button" class="button button--ghost button--small" data-rescan="1">重新扫码</button>';
      return `<li class="account-list__item" data-account="${escapeHtml(account.account_hash)}" data-current="${account.current ? '1' : '0'}">`
        + `<span class="account-list__avatar" aria-hidden="true">${escapeHtml(String(account.display_name || 'K').slice(0, 1))}</span>`
        + `<span class="account-list__text"><span class="account-list__name">${escapeHtml(account.display_name || 'Korvel账号')}</span>`
        + `<span class="account-list__state" data-state="${account.current ? 'current' : valid ? 'valid' : 'expired'}">${state}</span></span>`
        + `${action}</li>`;
    }).join('');
  }

  $('account-list')?.addEventListener('click', async (event) => {
    const target = event.target instanceof Element ? event.target.closest('button') : null;
    if (!target) return;
    if (target.dataset.rescan) {
      $('btn-scan-login-settings')?.click();
      return;
    }
    const hash = target.dataset.switch;
    if (!hash) return;
    target.disabled = true;
    try {
      const answer = await http.postForm(`/api/korvel/accounts/${encodeURIComponent(hash)}/switch`, {});
      if (answer && answer.success) {
        deps.showBanner(answer.message || 'Korvel账号已切换。', 'success');
        await Promise.all([deps.refreshStatus({ force: true }), loadSummary(), loadAccounts()]);
        if (deps.refreshItems) deps.refreshItems();
      } else {
        deps.showBanner(deps.safeMessage('账号切换失败，请稍后重试。', answer && answer.message), 'error');
        await loadAccounts();
      }
    } catch (error) {
      deps.showBanner(deps.safeMessage('账号切换失败，请稍后重试。', error), 'error');
      await loadAccounts();
    }
  });

  $('btn-korvel-logout')?.addEventListener('click', async () => {
    const button = $('btn-korvel-logout');
    if (!win.confirm(KORVEL_LOGOUT_CONFIRM)) return;
    button.disabled = true;
    try {
      const answer = await http.postForm('/api/korvel/logout', {});
      if (qrPanel) qrPanel.hidden = true;
      deps.showBanner((answer && answer.message) || '已退出当前Korvel账号。', answer && answer.success ? 'info' : 'error');
      await Promise.all([deps.refreshStatus({ force: true }), loadSummary(), loadAccounts()]);
      if (deps.refreshItems) deps.refreshItems();
    } catch (error) {
      deps.showBanner(deps.safeMessage('退出失败，请稍后重试。', error), 'error');
    } finally {
      button.disabled = false;
    }
  });
  return { loadSummary, loadAccounts };
}
