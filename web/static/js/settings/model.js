// Pure rules of the settings tab: the hints, the account card's and the
// mobile access card's views, the binding poll's delay, the model test's
// text and the self-check's sections (HTML with every server text escaped).
// No DOM here.
import { escapeHtml } from '../html_escape.js';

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
  if (s.stable_configured === false) {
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
