// The settings tab: summary, marketplace authorisation and accounts,
// reception habits, the workbench login, mobile access, phone notifications
// and, in the developer view, the settings form and the self-check.
import { escapeHtml } from '../html_escape.js';
import { createQrFlow } from '../qr/flow.js';

export const MOBILE_POLL_MS = 10000;
export const BIND_POLL_MIN_MS = 10000;
export const RATE_LIMIT_RETRY_MS = 10000;
export const TEST_NOTIFICATION_TEXT = '如果看到这条消息，说明Tarnbo手机提醒已绑定成功。';
export const KORVEL_LOGOUT_CONFIRM = '退出后会暂停自动接待；这个账号仍保留在“已授权账号”列表，可随时重新切换。确认退出当前Korvel账号吗？';

// The hint under the manual-mode time-out (seconds).
export function manualTimeoutHint(value) {
  const seconds = Number(String(value ?? '').trim());
  if (!Number.isFinite(seconds) || seconds <= 0 || String(value ?? '').trim() === '') return '暂无超时（不会自动恢复）';
  const tail = '超时后将自动恢复 AI 接待。';
  if (seconds < 60) return `等于 ${seconds} 秒。${tail}`;
  const minutes = seconds / 60;
  if (seconds < 3600) return `相当于 ${minutes.toFixed(1)} 分钟。${tail}`;
  return `相当于 ${minutes.toFixed(1)} 分钟 (${(seconds / 3600).toFixed(1)} 小时)。${tail}`;
}

// What the account card and the sidebar show for the summary.
export function accountView(summary) {
  const korvel = (summary && summary.korvel) || {};
  const userId = String(korvel.user_id || '');
  const authorized = Boolean(korvel.authorized);
  const email = String((summary && summary.app_account && summary.app_account.email) || '');
  const tail = userId.slice(-4);
  let name = 'Korvel掌柜';
  if (userId) name = `掌柜_${tail}`;
  else if (email.includes('@') && email.split('@')[0]) name = email.split('@')[0];
  let state = 'Korvel未授权 · 待连接';
  if (userId && authorized) state = `Korvel已授权 · 尾号 ${tail}`;
  else if (authorized) state = 'Korvel已授权 · 在线';
  let verified = '--';
  if (korvel.verified_at) verified = formatTime(korvel.verified_at);
  else if (userId) verified = '已授权（无时间记录）';
  return {
    user: userId || (authorized ? '已授权' : '未授权'),
    verified,
    name,
    avatar: name.slice(0, 1),
    state,
    authorized,
  };
}

export function formatTime(epochSeconds) {
  const date = new Date(Number(epochSeconds) * 1000);
  if (Number.isNaN(date.getTime())) return '--';
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

export function versionText(version) {
  const v = version || {};
  const name = String(v.version || v.tag || '--');
  const commit = String(v.commit || '');
  return commit ? `${name} (${commit.slice(0, 7)})` : name;
}

// The mobile access card's state and message.
export function mobileView(status) {
  const s = status || {};
  const running = Boolean(s.running || s.process_running);
  if (s.public_probe_ok) {
    return { state: 'ok', label: '公网检测正常', message: '电脑已从公网确认手机通道可达；手机实际访问仍取决于手机当前网络。', running };
  }
  if (running) {
    return { state: 'checking', label: '公网检查中', message: s.error || '电脑通道已启动，正在确认手机地址能否从公网打开。', running };
  }
  if (s.error) return { state: 'error', label: '需要处理', message: s.error, running };
  if (s.stable_configured === false && !s.message) {
    return { state: 'off', label: '未开启', message: '首次开启时会自动为这台电脑申请固定地址；手机扫码后可一直使用这个地址。', running };
  }
  return { state: 'off', label: '未开启', message: s.message || '点击开启固定手机通道，然后扫码一次进入工作台。', running };
}

// The delay before the next binding poll.
export function nextBindPollMs(answer) {
  if (answer && answer.httpStatus === 429) return RATE_LIMIT_RETRY_MS;
  const binding = (answer && answer.binding) || {};
  const seconds = Number(binding.retry_after_seconds);
  return Math.max(BIND_POLL_MIN_MS, (Number.isFinite(seconds) && seconds > 0 ? seconds : 10) * 1000);
}

export function showFieldErrors(root, errors) {
  for (const box of root.querySelectorAll('[data-error-for]')) {
    const message = errors && errors[box.dataset.errorFor];
    box.textContent = message || '';
    box.hidden = !message;
    const field = root.querySelector(`[name="${box.dataset.errorFor}"]`);
    if (field) field.setAttribute('aria-invalid', message ? 'true' : 'false');
  }
}

// deps: doc, win, mode flags { customer, developer }, http { getJson, postForm, postJson, deleteJson },
// showBanner, safeMessage, refreshStatus, switchTab, onTabEnter, autoStartReception, refreshItems?
export function initSettingsTab(deps) {
  const { doc, win, customer, http } = deps;
  const $ = (id) => doc.getElementById(id);
  const setText = (id, text) => {
    const node = $(id);
    if (node) node.textContent = text;
    return node;
  };
  let lastSummary = null;
  let autoStartDone = false;

  // -- QR authorisation in the settings tab (and the dashboard button) --
  const qrPanel = $('qr-panel');
  const scanButtons = () => ['btn-scan-login-settings', 'btn-scan-login-dashboard'].map($).filter(Boolean);
  const qr = qrPanel ? createQrFlow({
    doc,
    win,
    customer,
    wizard: false,
    panel: qrPanel,
    buttons: scanButtons,
    http,
    showBanner: deps.showBanner,
    safeMessage: deps.safeMessage,
    placePanel: (button) => {
      const anchor = button.closest('[id^="scan-login-anchor"]') || button.parentElement;
      anchor.after(qrPanel);
    },
    startVerification: () => win.korvelWorkbench && win.korvelWorkbench.startVerification
      ? win.korvelWorkbench.startVerification() : false,
    onApplied: () => {
      setTimeout(() => win.location.reload(), 1500);
    },
  }) : null;
  for (const button of scanButtons()) {
    button.addEventListener('click', () => qr && qr.start({ nextTo: button }));
  }
  // the panel follows the visible tab while a session runs
  deps.onTabSwitch?.((name) => {
    if (!qr || !qr.isActive() || !qrPanel) return;
    const button = name === 'dashboard' ? $('btn-scan-login-dashboard') : name === 'settings' ? $('btn-scan-login-settings') : null;
    if (button) (button.closest('[id^="scan-login-anchor"]') || button.parentElement).after(qrPanel);
  });

  // -- summary --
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

  // -- reception habits --
  $('btn-save-preferences')?.addEventListener('click', async () => {
    const button = $('btn-save-preferences');
    button.disabled = true;
    const errorBox = $('pref-error');
    try {
      const answer = await http.postJson('/api/settings/preferences', {
        auto_start_reception: Boolean($('pref-auto-start')?.checked),
        manual_timeout_hours: Number($('pref-manual-timeout')?.value || 1),
      });
      if (answer && answer.success) {
        setText('pref-hint', '已保存');
        if (errorBox) errorBox.hidden = true;
        deps.showBanner(answer.message || '习惯设置已保存。', 'success');
      } else {
        const text = deps.safeMessage('保存失败，请稍后重试。', answer && (answer.errors ? Object.values(answer.errors).join(' ') : answer.message));
        if (errorBox) {
          errorBox.textContent = text;
          errorBox.hidden = false;
        }
      }
    } catch (error) {
      deps.showBanner(deps.safeMessage('保存失败，请稍后重试。', error), 'error');
    } finally {
      button.disabled = false;
    }
  });

  // -- workbench password --
  $('password-form')?.addEventListener('submit', async (event) => {
    event.preventDefault();
    const form = $('password-form');
    const current = $('password-current').value;
    const next = $('password-new').value;
    const again = $('password-confirm').value;
    if (next && next !== again) {
      showFieldErrors(form, { confirm_password: '两次输入的新密码不一致。' });
      return;
    }
    const button = $('btn-save-password');
    button.disabled = true;
    try {
      const answer = await http.postJson('/api/account/password', { current_password: current, new_password: next });
      showFieldErrors(form, (answer && answer.errors) || {});
      if (answer && answer.success) {
        form.reset();
        setText('password-state', '已设置登录密码（出于安全不再显示）。');
        deps.showBanner(answer.message, 'success');
      } else if (!answer || !answer.errors) {
        deps.showBanner(deps.safeMessage('密码设置失败，请稍后重试。', answer && answer.message), 'error');
      }
    } catch (error) {
      deps.showBanner(deps.safeMessage('密码设置失败，请稍后重试。', error), 'error');
    } finally {
      button.disabled = false;
    }
  });

  // -- mobile access --
  const mobileCard = $('mobile-access-card');
  let lastMobile = null;
  async function loadMobile() {
    if (!mobileCard) return;
    let status;
    try {
      status = await http.getJson('/api/mobile-access/status');
    } catch {
      setText('mobile-message', '暂时无法读取手机连接状态。');
      return;
    }
    lastMobile = status;
    const view = mobileView(status);
    const pill = setText('mobile-state', view.label);
    if (pill) pill.dataset.state = view.state;
    setText('mobile-message', view.message);
    const url = status.public_url || '';
    const link = $('mobile-url');
    const showUrl = view.running && Boolean(url);
    link.hidden = !showUrl;
    if (showUrl) {
      link.href = url;
      link.textContent = url;
    }
    const qrImage = $('mobile-qr');
    qrImage.hidden = !(showUrl && status.can_manage);
    if (!qrImage.hidden) qrImage.src = `/api/mobile-access/qr?v=${encodeURIComponent(url)}`;
    $('mobile-local').hidden = !status.can_manage;
    $('mobile-remote').hidden = !status.is_remote;
    $('btn-mobile-start').hidden = !(status.can_manage && !view.running);
    $('btn-mobile-copy').hidden = !(status.can_manage && showUrl);
    $('btn-mobile-stop').hidden = !(status.can_manage && view.running);
  }
  $('btn-mobile-start')?.addEventListener('click', async () => {
    const button = $('btn-mobile-start');
    button.disabled = true;
    button.textContent = '正在准备手机通道…';
    setText('mobile-hint', '正在为这台电脑准备固定手机地址…');
    try {
      const answer = await http.postForm('/api/mobile-access/start', {});
      if (answer && answer.success) setText('mobile-hint', '已开启固定手机地址，首次扫码后以后直接刷新即可。');
      else {
        setText('mobile-hint', deps.safeMessage('手机访问开启失败，请检查网络后重试。', answer && answer.message));
      }
    } catch (error) {
      setText('mobile-hint', deps.safeMessage('手机访问开启失败，请检查网络后重试。', error));
    } finally {
      button.disabled = false;
      button.textContent = '开启手机访问';
      await loadMobile();
    }
  });
  $('btn-mobile-stop')?.addEventListener('click', async () => {
    const button = $('btn-mobile-stop');
    button.disabled = true;
    button.textContent = '正在关闭…';
    try {
      const answer = await http.postForm('/api/mobile-access/stop', {});
      setText('mobile-hint', answer && answer.success ? '手机访问已关闭。' : '手机访问关闭失败。');
    } catch {
      setText('mobile-hint', '手机访问关闭失败。');
    } finally {
      button.disabled = false;
      button.textContent = '关闭手机访问';
      await loadMobile();
    }
  });
  $('btn-mobile-copy')?.addEventListener('click', async () => {
    const url = lastMobile && lastMobile.public_url;
    try {
      await win.navigator.clipboard.writeText(url);
      setText('mobile-hint', '链接已复制。');
    } catch {
      setText('mobile-hint', '请长按上方链接复制。');
    }
  });
  if (mobileCard) setInterval(loadMobile, MOBILE_POLL_MS);

  // -- phone notifications --
  let firstEndpoint = '';
  let bindTimer = null;
  async function loadNotifications() {
    let status;
    try {
      status = await http.getJson('/api/notifications/wxpusher');
    } catch {
      return;
    }
    const endpoints = Array.isArray(status.endpoints) ? status.endpoints : [];
    const local = status.mode === 'local';
    const configured = Boolean(status.notification && status.notification.configured);
    let label = configured ? `已绑定 ${endpoints.length} 台手机` : '未绑定';
    if (local && configured) label = '已绑定（本地模式）';
    const pill = setText('notify-state', label);
    if (pill) pill.dataset.state = configured ? 'on' : 'off';
    const notice = $('notify-notice');
    notice.hidden = !local;
    notice.textContent = local ? '当前为本地模式：未配置 WxPusher 服务，暂不支持云端绑定，提醒只记录在日志中（演练模式）。' : '';
    $('btn-notify-bind').hidden = local;
    firstEndpoint = endpoints.length ? endpoints[0].endpoint_id : '';
    $('btn-notify-test').hidden = !(endpoints.length || local);
    $('notify-endpoints').innerHTML = endpoints.map((endpoint) => (
      `<li class="endpoint-list__item"><span>${escapeHtml(endpoint.target_masked || 'WxPusher 手机')}</span>`
      + `<span class="endpoint-list__state">${endpoint.verified_at ? '已验证' : '待测试'}</span>`
      + `<button type="button" class="button button--ghost button--small" data-unbind="${escapeHtml(endpoint.endpoint_id)}">解除</button></li>`
    )).join('');
  }
  $('notify-endpoints')?.addEventListener('click', async (event) => {
    const button = event.target instanceof Element ? event.target.closest('[data-unbind]') : null;
    if (!button || !win.confirm('确定解除这台手机的提醒绑定？')) return;
    button.disabled = true;
    try {
      const answer = await http.deleteJson(`/api/notifications/wxpusher/${encodeURIComponent(button.dataset.unbind)}`);
      if (answer && answer.success) deps.showBanner('手机提醒已解除绑定。', 'success');
      else deps.showBanner(deps.safeMessage('解除失败，请稍后重试。', answer && answer.message), 'error');
    } catch (error) {
      deps.showBanner(deps.safeMessage('解除失败，请稍后重试。', error), 'error');
    }
    await loadNotifications();
  });

  function endBinding(text, type) {
    if (bindTimer !== null) clearTimeout(bindTimer);
    bindTimer = null;
    $('notify-binding').hidden = true;
    $('btn-notify-bind').disabled = false;
    setText('notify-hint', text);
    if (type) deps.showBanner(text, type);
  }

  async function pollBinding(sessionId) {
    bindTimer = null;
    let answer;
    try {
      answer = await http.postJson('/api/notifications/wxpusher/bind/poll', { session_id: sessionId });
    } catch (error) {
      endBinding(deps.safeMessage('绑定状态读取失败，请重新生成二维码。', error));
      return;
    }
    if (answer.httpStatus !== 429 && !answer.success) {
      endBinding(deps.safeMessage('绑定状态读取失败，请重新生成二维码。', answer.message));
      return;
    }
    const status = answer.binding && answer.binding.status;
    if (status === 'bound') {
      endBinding('绑定成功，可以发送测试提醒。');
      deps.showBanner('手机提醒绑定成功。', 'success');
      await loadNotifications();
      return;
    }
    if (status === 'expired') {
      endBinding('二维码已过期，请重新点击“绑定手机提醒”。');
      return;
    }
    bindTimer = setTimeout(() => pollBinding(sessionId), nextBindPollMs(answer));
  }

  $('btn-notify-bind')?.addEventListener('click', async () => {
    const button = $('btn-notify-bind');
    button.disabled = true;
    setText('notify-hint', '正在生成绑定二维码…');
    let answer;
    try {
      answer = await http.postForm('/api/notifications/wxpusher/bind/start', {});
    } catch (error) {
      endBinding(deps.safeMessage('绑定二维码生成失败，请稍后重试。', error));
      return;
    }
    if (!answer || !answer.success || !answer.binding) {
      endBinding(deps.safeMessage('绑定二维码生成失败，请稍后重试。', answer && answer.message));
      return;
    }
    const binding = answer.binding;
    $('notify-qr').src = binding.qr_url;
    const expires = new Date(Number(binding.expires_at) * 1000);
    setText('notify-expiry', `二维码有效期至 ${expires.toLocaleTimeString('zh-CN', { hour12: false })}，请勿用微信扫一扫。`);
    $('notify-binding').hidden = false;
    setText('notify-hint', '等待 WxPusher App 扫码…');
    bindTimer = setTimeout(() => pollBinding(binding.session_id), nextBindPollMs(answer));
  });

  $('btn-notify-test')?.addEventListener('click', async () => {
    const button = $('btn-notify-test');
    button.disabled = true;
    setText('notify-hint', '正在发送测试提醒…');
    try {
      const answer = await http.postJson('/api/notifications/wxpusher/test', { endpoint_id: firstEndpoint, message: TEST_NOTIFICATION_TEXT });
      if (answer && answer.success) {
        setText('notify-hint', answer.dry_run ? '测试已记录（当前为演练模式）。' : '测试提醒已发出，请查看 WxPusher App。');
        await loadNotifications();
      } else setText('notify-hint', deps.safeMessage('测试提醒发送失败，请稍后重试。', answer && answer.message));
    } catch (error) {
      setText('notify-hint', deps.safeMessage('测试提醒发送失败，请稍后重试。', error));
    } finally {
      button.disabled = false;
    }
  });

  // -- developer settings form --
  const form = $('settings-form');
  const timeoutField = form ? form.querySelector('[name="MANUAL_MODE_TIMEOUT"]') : null;
  const updateTimeoutHint = () => setText('manual-timeout-hint', manualTimeoutHint(timeoutField.value));
  if (timeoutField) {
    timeoutField.addEventListener('input', updateTimeoutHint);
    updateTimeoutHint();
  }

  async function saveSettingsForm() {
    const data = new FormData(form);
    // every field is posted, an unticked checkbox as "false"
    for (const box of form.querySelectorAll('input[type="checkbox"][name]')) {
      if (!box.checked) data.set(box.name, 'false');
    }
    const answer = await http.postForm('/api/save-config', data);
    showFieldErrors(form, (answer && answer.errors) || {});
    if (answer && answer.success && answer.warning_code === 'cloud_sync_failed') {
      deps.showBanner(answer.message, 'warning', { duration: 10000 });
    } else if (answer && answer.success) {
      deps.showBanner(answer.message || '配置已保存。', 'info');
      const key = form.querySelector('[name="API_KEY"]');
      if (key && key.value.trim()) {
        key.dataset.hasValue = '1';
        key.value = '';
        key.placeholder = '已保存（留空则保持不变）';
      }
    } else {
      deps.showBanner(deps.safeMessage('配置保存失败。', answer && answer.message), 'error');
    }
    await deps.refreshStatus({ force: true });
    return answer;
  }

  if (form) {
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const button = $('btn-save-config');
      button.disabled = true;
      try {
        await saveSettingsForm();
      } catch (error) {
        deps.showBanner(deps.safeMessage('配置保存失败。', error), 'error');
      } finally {
        button.disabled = false;
      }
    });
    $('btn-test-model')?.addEventListener('click', async () => {
      const button = $('btn-test-model');
      button.disabled = true;
      setText('model-test-hint', '正在测试模型连接，最多 5 秒...');
      try {
        const answer = await testModel(http, {
          api_key: form.querySelector('[name="API_KEY"]')?.value || '',
          base_url: form.querySelector('[name="MODEL_BASE_URL"]')?.value || '',
          model_name: form.querySelector('[name="MODEL_NAME"]')?.value || '',
        });
        setText('model-test-hint', modelTestText(answer));
      } catch (error) {
        setText('model-test-hint', deps.safeMessage('模型连接测试失败，请检查配置后重试。', error));
      } finally {
        button.disabled = false;
      }
    });
  }

  $('btn-check-config')?.addEventListener('click', async () => {
    const button = $('btn-check-config');
    const box = $('config-check-results');
    button.disabled = true;
    box.innerHTML = '<p class="card__text">正在检测，最多 6 秒…</p>';
    try {
      const answer = await http.getJson('/api/check-config');
      box.innerHTML = renderConfigCheck(answer);
    } catch (error) {
      box.innerHTML = `<p class="field__error">${escapeHtml(deps.safeMessage('检测失败，请稍后重试。', error))}</p>`;
    } finally {
      button.disabled = false;
    }
  });

  const loadAll = () => Promise.all([loadSummary(), loadAccounts(), loadMobile(), loadNotifications()]);
  deps.onTabEnter('settings', loadAll);
  return { loadSummary, loadAccounts, loadAll, qr, saveSettingsForm };
}

export async function testModel(http, fields) {
  return http.postForm('/api/test-model-connection', fields);
}

export function modelTestText(answer) {
  if (answer && answer.success) {
    const result = answer.result || {};
    const models = Array.isArray(result.available_models) ? result.available_models.join(', ') : '';
    return `测试成功！延时 ${result.latency_ms}ms。可用模型: ${models || '（服务未提供列表）'}`;
  }
  const note = answer && answer.result && answer.result.note ? ` ${answer.result.note}` : '';
  return `模型连接测试失败，请检查配置后重试。${note}`;
}

const MARKS = { ok: '✓', warn: '!', info: 'i', err: '✗' };

function section(title, severity, lines) {
  const body = lines.filter(Boolean).map((line) => `<li>${escapeHtml(line)}</li>`).join('');
  return `<div class="check" data-severity="${severity}"><span class="check__mark" aria-hidden="true">${MARKS[severity]}</span>`
    + `<div><p class="check__title">${escapeHtml(title)}</p><ul class="check__lines">${body}</ul></div></div>`;
}

const sev = (value) => (['ok', 'warn', 'info', 'err'].includes(value) ? value : 'info');

// The self-check's sections as HTML; every server text is escaped.
export function renderConfigCheck(answer) {
  const a = answer || {};
  const parts = [];
  const config = a.config || {};
  parts.push(section('配置完整性', config.ok ? 'ok' : 'err',
    [config.ok ? '关键字段都填了' : `存在问题：${(config.issues || []).join('；')}`]));
  const cookies = a.cookies || {};
  parts.push(section('登录凭证解析', cookies.ok ? 'ok' : 'err', [
    cookies.note,
    cookies.has_unb ? `unb=${cookies.unb}，长度 ${cookies.length}` : '',
  ]));
  const detail = a.cookies_detail;
  if (detail && detail.severity) {
    parts.push(section('关键 Cookie 完整性', sev(detail.severity), [
      detail.note,
      detail.present ? `已识别：${[].concat(detail.present).join(', ')}` : '',
      detail.missing_critical && detail.missing_critical.length ? `缺关键字段：${[].concat(detail.missing_critical).join(', ')}` : '',
      detail.missing_risk_related && detail.missing_risk_related.length ? `缺风控/指纹字段：${[].concat(detail.missing_risk_related).join(', ')}` : '',
    ]));
  }
  const ua = a.ua_consistency;
  if (ua && ua.severity) {
    parts.push(section('UA / TLS 指纹一致性', sev(ua.severity), [
      ua.note,
      ua.ua_major ? `UA 大版本：Chrome ${ua.ua_major}${ua.source ? ` (${ua.source})` : ''}` : '',
      ua.impersonate ? `TLS 指纹：${ua.impersonate}` : '',
    ]));
  }
  const cache = a.token_cache || {};
  const cacheSeverity = cache.severity ? sev(cache.severity) : cache.valid ? 'ok' : 'info';
  parts.push(section('Token 缓存', cacheSeverity, [
    cache.device_id ? `device_id：${cache.device_id}` : '',
    cache.unb ? `unb：${cache.unb}` : '',
    cache.valid && cache.expires_in_human ? `剩余有效期：${cache.expires_in_human}` : '',
    !cache.valid ? '暂无可用的 token 缓存' : '',
  ]));
  const model = a.model_api || {};
  parts.push(section('模型 API 连通性', model.ok ? 'ok' : 'err', [
    model.note,
    model.base_url ? `地址：${model.base_url}` : '',
    model.model ? `模型：${model.model}${model.model_in_list === false ? '（不在列表里）' : ''}` : '',
    model.available_models && model.available_models.length ? `可用模型：${model.available_models.join(', ')}` : '',
  ]));
  return parts.join('');
}
