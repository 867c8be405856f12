// Draws the status snapshot into the workbench: the status card, the top bar
// pill, the customer indicators and task list, the developer details.
import {
  authorizationIndicator,
  customerTasks,
  healthDetails,
  lastExitDetails,
  presentStatus,
  receptionLine,
  TOPBAR_TEXT,
  topbarState,
} from './status_model.js';
import { MODE_CUSTOMER, MODE_DEVELOPER } from './page_mode.js';

function setText(doc, id, text) {
  const element = doc.getElementById(id);
  if (element) element.textContent = text;
  return element;
}

// Shows or hides a button and sets its wanted label; a locked button (a
// request is running) keeps its busy label until it is unlocked.
export function applyButton(button, wanted) {
  if (!button || !wanted) return;
  button.hidden = !wanted.visible;
  if (!wanted.label) return;
  button.dataset.label = wanted.label;
  if (button.dataset.locked !== '1') button.textContent = wanted.label;
}

function renderTasks(doc, tasks) {
  const list = doc.getElementById('task-list');
  if (!list) return;
  const done = tasks.filter((task) => task.state === 'done').length;
  setText(doc, 'task-progress', `${done}/${tasks.length}`);
  for (const task of tasks) {
    const row = list.querySelector(`[data-task="${task.key}"]`);
    if (!row) continue;
    row.dataset.state = task.state;
    const badge = row.querySelector('.task__badge');
    if (badge) badge.textContent = task.badge;
    const button = row.querySelector('.task__action');
    if (button) {
      button.textContent = task.button.label;
      button.disabled = task.button.disabled;
      button.dataset.action = task.button.action;
    }
  }
}

function renderDeveloperDetails(doc, snapshot, flags) {
  setText(doc, 'dev-pid', snapshot.pid ? String(snapshot.pid) : '—');
  setText(doc, 'dev-health', healthDetails(flags));
  const proxy = snapshot.proxy_running
    ? `运行中${snapshot.proxy_base_url ? ` · ${snapshot.proxy_base_url}` : ''}`
    : '未运行';
  setText(doc, 'dev-proxy', proxy);
  setText(doc, 'dev-log-path', snapshot.log_path || '—');
  const box = doc.getElementById('last-exit');
  if (!box) return;
  const exit = flags.lastExit;
  const show = Boolean(exit && !flags.running && (exit.message || lastExitDetails(exit)));
  box.hidden = !show;
  if (show) {
    setText(doc, 'last-exit-message', exit.message || '客服进程已退出');
    setText(doc, 'last-exit-details', lastExitDetails(exit));
  }
}

// The AI reply settings of the status's config block, as the dashboard shows them.
export function configFacts(config) {
  const c = config && typeof config === 'object' ? config : {};
  const preset = typeof c.REPLY_STYLE_PRESET === 'string' && c.REPLY_STYLE_PRESET.trim() ? c.REPLY_STYLE_PRESET : '保持原样';
  const temperature = Number.isFinite(Number(c.AI_TEMPERATURE)) && c.AI_TEMPERATURE !== '' && c.AI_TEMPERATURE !== null
    ? Number(c.AI_TEMPERATURE) : 0.4;
  const maxTokens = Number.isFinite(Number(c.AI_MAX_TOKENS)) && c.AI_MAX_TOKENS !== '' && c.AI_MAX_TOKENS !== null
    ? Number(c.AI_MAX_TOKENS) : 500;
  return { style: preset, temperature: temperature.toFixed(2), maxTokens: `${maxTokens}字` };
}

// Returns the presentation that was drawn.
export function renderStatus(doc, snapshot, flags, mode) {
  const facts = configFacts(snapshot.config);
  setText(doc, 'cfg-style', facts.style);
  setText(doc, 'cfg-temperature', facts.temperature);
  setText(doc, 'cfg-max-tokens', facts.maxTokens);
  const view = presentStatus(flags, mode);
  const card = doc.getElementById('status-card');
  if (card) card.dataset.status = view.key;
  setText(doc, 'status-label', view.label);
  setText(doc, 'status-hint', view.hint);
  applyButton(doc.getElementById('btn-start'), view.start);
  applyButton(doc.getElementById('btn-stop'), view.stop);

  const pill = doc.getElementById('topbar-status');
  if (pill) {
    const state = topbarState(flags);
    pill.dataset.state = state;
    const text = pill.querySelector('.status-pill__text') || pill;
    text.textContent = TOPBAR_TEXT[state];
    pill.title = view.label;
  }

  if (mode === MODE_CUSTOMER) {
    setText(doc, 'reception-line', receptionLine(flags));
    const indicator = authorizationIndicator(flags);
    const authBox = setText(doc, 'auth-indicator', indicator.text);
    if (authBox) authBox.dataset.ready = indicator.ready ? '1' : '0';
    const hint = setText(doc, 'auth-hint', indicator.hint);
    if (hint) hint.hidden = !indicator.hint;
    const sidebar = setText(doc, 'sidebar-connection', indicator.sidebar);
    if (sidebar) sidebar.dataset.ready = indicator.ready ? '1' : '0';
    renderTasks(doc, customerTasks(snapshot.onboarding, flags));
  }
  if (mode === MODE_DEVELOPER) renderDeveloperDetails(doc, snapshot, flags);
  return view;
}
