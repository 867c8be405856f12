// The developer console (developer view only): the desktop runtime's state
// as the panel reads it from the shell's files, and the four staged-update
// actions of the shell's request channel.
import { repeatWhileVisible } from './visible_timer.js';

export const CONSOLE_REFRESH_MS = 60000;
export const HEARTBEAT_STALE_SECONDS = 30;

export const TEXT = Object.freeze({
  refreshed: '桌面状态刷新成功！',
  actionFailed: '桌面操作失败，请稍后重试。',
  confirmSwitch: '确认请求 Supervisor 切换到已安装的 pending 版本吗？',
  keepaliveSent: 'Panel 心跳已发送。',
  none: '无',
  noHistory: '无历史操作',
});

export const ACTIONS = Object.freeze({
  prepare: { url: '/api/runtime/update/prepare', flag: 'can_prepare', done: '更新准备完成，已创建备份与计划。' },
  install: {
    url: '/api/runtime/update/install-staged',
    flag: 'can_install_staged',
    done: '更新包已安装到版本目录，并标记为待切换。',
  },
  switch: {
    url: '/api/runtime/update/switch-installed',
    flag: 'can_switch_installed',
    done: '版本切换请求已提交给 Supervisor。',
    confirm: TEXT.confirmSwitch,
  },
  reconcile: { url: '/api/runtime/operation-lock/reconcile', flag: 'can_reconcile_lock', done: '操作锁对账完成。' },
});

const FLOW_LABELS = Object.freeze({ idle: '空闲' });

function localTime(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '--';
  return new Date(seconds * 1000).toLocaleString('zh-CN', { hour12: false });
}

// "正常(active)", "超时(stale)" past 30 seconds, "无心跳(inactive)" without one.
export function heartbeatState(heartbeat, now) {
  if (!heartbeat || typeof heartbeat.ts !== 'number') return '无心跳(inactive)';
  return now - heartbeat.ts > HEARTBEAT_STALE_SECONDS ? '超时(stale)' : '正常(active)';
}

export function flowState(flow) {
  const f = flow || {};
  if (f.operation_lock && f.operation_lock.active) return '操作进行中';
  if (f.pending_installed) return '已安装待切换';
  if (f.update_plan_exists && f.rollback_plan_exists) return '已准备待安装';
  if (f.staging_status && f.staging_status.status === 'ready') return '已导入待准备';
  return FLOW_LABELS.idle;
}

export function switchRequestText(request) {
  if (!request || typeof request !== 'object') return TEXT.none;
  const payload = request.payload && typeof request.payload === 'object' ? request.payload : {};
  const reason = payload.reason || request.reason || 'manual';
  if (payload.version_name) return `${payload.version_name} (${reason})`;
  if (request.target_version) return `${request.target_version} (${reason})`;
  return TEXT.none;
}

export function lastResultText(result) {
  if (!result) return TEXT.noHistory;
  const error = result.error ? ` - 错误: ${result.error}` : '';
  return `[${localTime(result.finished_at)}] ${result.action}: ${result.status}${error}`;
}

// The console's lines, by element id, from a desktop-status answer.
export function consoleLines(status) {
  const s = status || {};
  const now = typeof s.now === 'number' ? s.now : Date.now() / 1000;
  const beat = s.supervisor_heartbeat;
  const beatParts = [heartbeatState(beat, now)];
  if (beat && typeof beat.ts === 'number') {
    beatParts.push(localTime(beat.ts), `PID ${beat.pid ?? '--'}`, `端口 ${beat.port ?? '--'}`);
  }
  const panelBeat = s.panel_heartbeat;
  const version = s.current_version || {};
  const plan = s.launch_plan || {};
  const readiness = s.update_readiness || {};
  const reason = readiness.reason || 'bot_running';
  const activity = s.bot_activity || {};
  const flow = s.desktop_update_flow || {};
  const errors = Array.isArray(flow.errors) ? flow.errors.filter(Boolean) : [];
  const warnings = Array.isArray(s.warnings) ? s.warnings : [];
  return {
    'dc-app-mode': s.app_mode === 'desktop' ? '桌面模式' : '源码模式',
    'dc-heartbeat': beatParts.join(' · '),
    'dc-panel-heartbeat': panelBeat && typeof panelBeat.ts === 'number' ? localTime(panelBeat.ts) : TEXT.none,
    'dc-version': `${version.active_version || '--'} · ${version.active_app_root || '--'}`,
    'dc-switch-request': switchRequestText(s.switch_request),
    'dc-launch-plan': plan.error ? `评估失败: ${plan.error}` : `选中版本: ${plan.selected_version ?? '--'}`,
    'dc-warnings': warnings.length ? warnings.map((w) => `⚠ ${w}`).join('\n') : TEXT.none,
    'dc-update-readiness': readiness.can_apply_silent_update ? '就绪 (安全)' : `不可静默更新 (${reason})`,
    'dc-hot-update': readiness.can_apply_silent_update ? '就绪 (可安全热更)' : `受限 (原因: ${reason})`,
    'dc-bot-pid': s.bot && s.bot.pid ? String(s.bot.pid) : '未运行',
    'dc-bot-activity': activity.status ? `${activity.status}${activity.reason ? ` (${activity.reason})` : ''}` : '--',
    'dc-last-result': lastResultText(s.last_action_result),
    'dc-flow-state': flowState(flow),
    'dc-flow-hint': errors.length ? errors.join('; ') : flow.hint || '',
  };
}

// deps: doc, win, http ({ getJson, postJson }), showBanner, safeMessage,
// confirm(text).
export function initDesktopConsole(deps) {
  const { doc, http, showBanner, safeMessage } = deps;
  const root = doc.getElementById('desktop-console');
  if (!root) return null;
  const win = deps.win ?? globalThis;
  const confirmFn = deps.confirm ?? ((text) => win.confirm(text));
  const buttons = {
    prepare: doc.getElementById('btn-dc-prepare'),
    install: doc.getElementById('btn-dc-install'),
    switch: doc.getElementById('btn-dc-switch'),
    reconcile: doc.getElementById('btn-dc-reconcile'),
  };
  let busy = false;

  function render(status) {
    for (const [id, text] of Object.entries(consoleLines(status))) {
      const element = doc.getElementById(id);
      if (element) element.textContent = text;
    }
    const next = (status.desktop_update_flow || {}).next_actions || {};
    for (const [name, button] of Object.entries(buttons)) {
      if (button) button.disabled = busy || next[ACTIONS[name].flag] !== true;
    }
    root.dataset.loaded = '1';
    root.dataset.renders = String(Number(root.dataset.renders || 0) + 1);
  }

  async function refresh({ announce = false } = {}) {
    try {
      const status = await http.getJson('/api/runtime/desktop-status');
      render(status);
      if (announce) showBanner(TEXT.refreshed, 'success');
    } catch (error) {
      if (announce) showBanner(safeMessage(TEXT.actionFailed, error), 'error');
    }
  }

  async function act(name) {
    const action = ACTIONS[name];
    if (busy) return;
    if (action.confirm && !confirmFn(action.confirm)) return;
    busy = true;
    for (const button of Object.values(buttons)) if (button) button.disabled = true;
    try {
      const answer = await http.postJson(action.url, {});
      if (answer && answer.success === true) showBanner(action.done, 'success');
      else showBanner(safeMessage(TEXT.actionFailed, answer), 'error');
    } catch (error) {
      showBanner(safeMessage(TEXT.actionFailed, error), 'error');
    } finally {
      busy = false;
      await refresh();
    }
  }

  async function keepalive({ announce = false } = {}) {
    try {
      const answer = await http.postJson('/api/runtime/keepalive', { status: 'running' });
      if (announce) {
        if (answer && answer.success) showBanner(TEXT.keepaliveSent, 'success');
        else showBanner(safeMessage(TEXT.actionFailed, answer), 'error');
      }
    } catch (error) {
      if (announce) showBanner(safeMessage(TEXT.actionFailed, error), 'error');
    }
  }

  for (const [name, button] of Object.entries(buttons)) button?.addEventListener('click', () => act(name));
  doc.getElementById('btn-dc-refresh')?.addEventListener('click', () => refresh({ announce: true }));
  doc.getElementById('btn-dc-keepalive')?.addEventListener('click', () => keepalive({ announce: true }));
  // The keepalive first, so that the console shows the panel's own heartbeat.
  const tick = () => keepalive().finally(() => refresh());
  repeatWhileVisible({ doc, win, run: tick, intervalMs: CONSOLE_REFRESH_MS });
  tick();
  return { refresh, act, keepalive };
}
