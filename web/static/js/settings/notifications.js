// The settings tab's phone notifications: bound phones, binding by QR code
// (polled at the rate the service asks for), a test message.
import { escapeHtml } from '../html_escape.js';
import { TEST_NOTIFICATION_TEXT, nextBindPollMs } from './model.js';

export function init(ctx) {
  const deps = ctx;
  const { win, http, $, setText } = ctx;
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
  return { load: loadNotifications };
}
