// What the status snapshot of GET /api/status means for the page. Pure
// functions: the DOM side is status_view.js.
import { safeMessageFor } from './error_text.js';
import { MODE_CUSTOMER } from './page_mode.js';

const present = (value) => value !== undefined && value !== null;

// The facts the frame derives from a snapshot. The snapshot's field names are
// listed once, in the panel's services/workbench_status.py (SNAPSHOT_FIELDS);
// a field that is absent counts as false, except the AI service (absent:
// ready) and config_ready (absent: ready, or AI service and authorisation).
export function statusFlags(snapshot) {
  const s = snapshot && typeof snapshot === 'object' ? snapshot : {};
  const running = s.process_running === true;
  const ready = s.service_ready === true;
  const health = s.service_health && typeof s.service_health === 'object' ? s.service_health : {};
  const authorizationReady = s.korvel_authorization_ready === true;
  const aiReady = present(s.managed_model_ready) ? Boolean(s.managed_model_ready) : true;
  const configReady = present(s.config_ready)
    ? Boolean(s.config_ready)
    : ready || (aiReady && authorizationReady);
  const lastExit = s.last_exit && typeof s.last_exit === 'object' ? s.last_exit : null;
  const risk = s.risk_state && typeof s.risk_state === 'object' ? s.risk_state : {};
  return {
    ready,
    running,
    healthState: typeof health.state === 'string' ? health.state : '',
    healthMessage: typeof health.message === 'string' ? health.message : '',
    authorizationReady,
    aiReady,
    configReady,
    lastExit,
    riskPaused: risk.paused === true,
  };
}

export const START_LABEL = '开始接待';
export const STOP_LABEL = '暂停接待';
export const REAUTHORIZE_LABEL = '重新扫码授权';
export const COMPLETE_SETUP_LABEL = '去完善资料';

const AUTH_CODES = ['session_expired', 'cookie_expired', 'authorization_expired'];
export const REAUTHORIZE_SUGGESTION = ' 可执行建议：重新扫码授权、稍后重试，或联系维护者。';
export const SERVICE_SUGGESTION = ' 可执行建议：检查 AI 服务配置、稍后重试，或联系维护者。';

export function exitSuggestion(code) {
  return AUTH_CODES.includes(String(code ?? '').toLowerCase()) ? REAUTHORIZE_SUGGESTION : SERVICE_SUGGESTION;
}

const hidden = { visible: false };
const stopButton = { visible: true, label: STOP_LABEL };
const startButton = (label) => ({ visible: true, label });

// Label, hint and buttons of the status card. Customer mode uses every row;
// the other modes take only the label and hint of the ready, starting and
// idle rows and leave the buttons as rendered (start and stop are null).
export function presentStatus(flags, mode) {
  const customer = mode === MODE_CUSTOMER;
  const { ready, running, healthState, healthMessage } = flags;
  let row;
  if (ready) {
    row = { key: 'ready', label: '客服接待中', hint: '正在自动接待买家消息', start: hidden, stop: stopButton };
  } else if (customer && running && healthState === 'connection_error' && !flags.authorizationReady) {
    // the marketplace ended the authorisation: the bot waits for a new scan
    row = { ...authorizationRow(), stop: stopButton };
  } else if (customer && running && healthState === 'connection_error') {
    row = {
      key: 'connection_error',
      label: '消息连接失败',
      hint: healthMessage || '暂时无法连接Korvel实时消息通道，系统正在自动重试。请关闭全局代理或 VPN。',
      start: hidden,
      stop: stopButton,
    };
  } else if (customer && running && healthState === 'risk_paused') {
    row = {
      key: 'risk_paused',
      label: '安全验证待完成',
      hint: healthMessage || '安全验证完成前不会自动重试连接。',
      start: hidden,
      stop: stopButton,
    };
  } else if (!running && healthState === 'restarting') {
    // the bot ended without being told to; the panel starts it again by itself
    row = {
      key: 'restarting',
      label: '客服自动重启中',
      hint: healthMessage || '客服进程意外退出，系统正在自动重启。',
      start: hidden,
      stop: stopButton,
    };
  } else if (running && healthState === 'starting') {
    row = { key: 'starting', label: '客服已启动', hint: '正在确认Korvel连接状态，无需重复启动', start: hidden, stop: stopButton };
  } else if (!customer) {
    row = idleRow();
  } else if (!flags.authorizationReady) {
    row = authorizationRow();
  } else if (!flags.aiReady) {
    row = {
      key: 'ai',
      label: '配置缺失',
      hint: 'AI 服务未就绪。可执行建议：检查 AI 服务配置或联系维护者处理。',
      start: startButton(COMPLETE_SETUP_LABEL),
      stop: hidden,
    };
  } else if (!flags.configReady) {
    row = {
      key: 'config',
      label: '配置缺失',
      hint: '必要的系统配置缺失。可执行建议：完善资料或联系维护者处理。',
      start: startButton(COMPLETE_SETUP_LABEL),
      stop: hidden,
    };
  } else if (healthState === 'exited' || (flags.lastExit && flags.lastExit.message)) {
    const exit = flags.lastExit || {};
    row = {
      key: 'exited',
      label: '启动失败',
      hint: safeMessageFor(mode, '系统服务启动没有成功。', exit.message) + exitSuggestion(exit.code),
      start: startButton(START_LABEL),
      stop: hidden,
    };
  } else {
    row = idleRow();
  }
  if (!customer) return { ...row, start: null, stop: null };
  return row;
}

function authorizationRow() {
  return {
    key: 'authorization',
    label: '授权失效',
    hint: 'Korvel店铺授权已过期或未完成。可执行建议：重新扫码授权、稍后重试，或联系维护者。',
    start: startButton(REAUTHORIZE_LABEL),
    stop: hidden,
  };
}

function idleRow() {
  return {
    key: 'idle',
    label: '客服未开启',
    hint: '点击「开始接待」后，系统会自动回复买家消息',
    start: startButton(START_LABEL),
    stop: hidden,
  };
}

// data-state of the top bar's status element, and its short text.
export function topbarState(flags) {
  if (flags.ready) return 'running';
  if (flags.running) return 'starting';
  return 'idle';
}

export const TOPBAR_TEXT = Object.freeze({ running: '接待中', starting: '已启动', idle: '未开启' });

// Developer view: the bot's health state in words, with the raw state.
const HEALTH_STATE_TEXT = Object.freeze({
  starting: '启动中',
  running: '接待中',
  connection_error: '连接失败',
  risk_paused: '安全验证暂停',
  exited: '已退出',
  stopped: '未运行',
  restarting: '自动重启中',
});

export function healthDetails(flags) {
  if (!flags.healthState) return '—';
  const words = HEALTH_STATE_TEXT[flags.healthState];
  const state = words ? `${words} (${flags.healthState})` : flags.healthState;
  return flags.healthMessage ? `${state} · ${flags.healthMessage}` : state;
}

// Developer view: the line under the last exit's message.
export function lastExitDetails(exit) {
  if (!exit) return '';
  const parts = [];
  if (present(exit.exit_code) && exit.exit_code !== '') parts.push(`退出码 ${exit.exit_code}`);
  if (present(exit.pid) && exit.pid !== '') parts.push(`PID ${exit.pid}`);
  if (present(exit.log_path) && exit.log_path !== '') parts.push(`日志: ${exit.log_path}`);
  return parts.join(' · ');
}

export function receptionLine(flags) {
  if (flags.ready) return '已开启自动回复';
  if (flags.running && (flags.riskPaused || flags.healthState === 'risk_paused')) return '等待安全验证';
  if (flags.running && flags.healthState === 'starting') return '启动连接中...';
  if (flags.healthState === 'restarting') return '客服自动重启中...';
  return '自动回复已关闭';
}

export function authorizationIndicator(flags) {
  if (flags.authorizationReady) {
    return {
      ready: true,
      text: '已授权',
      hint: flags.configReady ? 'Korvel授权有效，可启动接待' : '',
      sidebar: 'Korvel已连接',
    };
  }
  return {
    ready: false,
    text: '未授权或授权失效',
    hint: '请前往「设置」页点击【扫码授权】重新完成授权',
    sidebar: 'Korvel未连接',
  };
}

// Customer mode: a visible banner about starting or running the service is
// out of date once a new snapshot is shown.
const RECEPTION_WORDS = ['运行', '启动', '未开启', '开启', '未启动', '接待'];
export function bannerIsAboutReception(text) {
  const value = String(text ?? '');
  return RECEPTION_WORDS.some((word) => value.includes(word));
}

export function shouldShowWizard(flags, skipWizardValue) {
  return !flags.configReady && skipWizardValue !== 'true';
}

// The customer task list from the snapshot's onboarding block.
export function customerTasks(onboarding, flags) {
  const o = onboarding && typeof onboarding === 'object' ? onboarding : {};
  const badge = (state) => ({ done: '已完成', todo: '待完成', improve: '建议完善', started: '已启动' })[state];
  const authorized = Boolean(o.cookie_ok);
  const kbDone = Boolean(o.kb_ok);
  const itemsCount = Number(o.items_count) || 0;
  let itemsState = 'improve';
  if (itemsCount === 0) itemsState = 'todo';
  else if (o.items_filled) itemsState = 'done';
  let receptionState = 'todo';
  if (flags.ready) receptionState = 'done';
  else if (flags.running && flags.healthState === 'starting') receptionState = 'started';
  const receptionActive = receptionState === 'done' || receptionState === 'started';
  const task = (key, title, state, button) => ({ key, title, state, badge: badge(state), button });
  return [
    task('authorization', '完成Korvel店铺授权', authorized ? 'done' : 'todo', {
      label: authorized ? '已授权' : '去扫码授权',
      disabled: authorized,
      action: 'scan_login',
    }),
    task('kb', '完善常见问答', kbDone ? 'done' : 'improve', { label: '去问答学习', disabled: false, action: 'kb' }),
    task('items', '完善商品资料', itemsState, { label: '去商品资料', disabled: false, action: 'items' }),
    task('reception', '开启自动接待', receptionState, {
      label: receptionActive ? STOP_LABEL : START_LABEL,
      disabled: false,
      action: receptionActive ? 'stop' : 'start',
    }),
  ];
}

// While a customer-mode start is pending: whether this snapshot ends it, and how.
// Returns null (still pending) or 'ready', 'exited', 'connection_error', 'risk_paused'.
export function pendingStartOutcome(flags) {
  if (flags.ready) return 'ready';
  if (flags.healthState === 'exited' || (!flags.running && flags.lastExit && flags.lastExit.message)) return 'exited';
  if (flags.healthState === 'connection_error') return 'connection_error';
  if (flags.healthState === 'risk_paused' || (flags.running && flags.riskPaused)) return 'risk_paused';
  return null;
}

// The dashboard counters of GET /api/dashboard/metrics.
export const METRIC_FIELDS = Object.freeze(['today_messages', 'ai_replies', 'takeover_count', 'active_conversations']);

export function metricText(value) {
  const number = Number(value);
  return value !== null && value !== '' && Number.isFinite(number) ? String(number) : '0';
}
