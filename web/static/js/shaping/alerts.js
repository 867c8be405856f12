// Alerts tab: global settings (quiet hours, daily limit, skip while taken
// over), the rule list and dialog, the built-in presets and saving the whole
// configuration; also the list of alerts that fired.
import { escapeHtml } from '../html_escape.js';
import { closeModal, openModal } from '../dialogs.js';

export const ALERT_TEXTS = Object.freeze({
  quietHours: '静默时间段格式错误！必须为 HH:MM-HH:MM 格式，例如 23:00-07:00',
  identifier: '规则唯一标识只能包含字母、数字和下划线！',
  bothEmpty: '关键词和正则表达式不能同时为空！',
  loadFailed: '加载事件提醒失败，请稍后重试。',
  saveFailed: '保存提醒配置失败，请稍后重试。',
});
const QUIET_HOURS = /^([01]\d|2[0-3]):[0-5]\d-([01]\d|2[0-3]):[0-5]\d$/;

export function quietHoursValid(text) {
  const value = String(text ?? '').trim();
  return value === '' || QUIET_HOURS.test(value);
}

export function splitTerms(value, expressions = false) {
  const parts = Array.isArray(value) ? value : String(value ?? '').split(expressions ? /[\r\n]+/ : /[,，\r\n]+/);
  const out = [];
  for (const part of parts) {
    const text = expressions ? String(part) : String(part).trim();
    if (text.trim() && !out.includes(text)) out.push(text);
  }
  return out;
}

function integerOr(value, fallback) {
  const number = Number(String(value ?? '').trim());
  return String(value ?? '').trim() !== '' && Number.isInteger(number) && number >= 0 ? number : fallback;
}

export function normaliseRule(raw) {
  const name = String(raw.name ?? '').trim();
  const title = String(raw.title ?? '').trim();
  return {
    name,
    title: title || name,
    role: raw.role === 'assistant' ? 'assistant' : 'buyer',
    keywords: splitTerms(raw.keywords),
    regex_patterns: splitTerms(raw.regex_patterns, true),
    level: raw.level === 'critical' ? 'critical' : 'normal',
    cooldown_seconds: integerOr(raw.cooldown_seconds, 300),
    enabled: raw.enabled !== false,
  };
}

export function normaliseConfig(config) {
  const global = (config && config.global) || {};
  const limit = integerOr(global.daily_limit_per_rule, 20);
  return {
    global: {
      quiet_hours: String(global.quiet_hours ?? '').trim(),
      daily_limit_per_rule: limit > 0 ? limit : 20,
      skip_when_manual: config && config.global ? global.skip_when_manual !== false : true,
    },
    rules: ((config && config.rules) || []).map(normaliseRule),
  };
}

// The customer view's identifier from a title: lower case, other characters
// to "_", trimmed, at most 40 characters, starting with a letter, unique.
export function deriveIdentifier(title, taken) {
  let base = String(title ?? '').toLowerCase().replace(/[^a-z0-9]+/g, '_').replace(/^_+|_+$/g, '').slice(0, 40);
  if (!/^[a-z]/.test(base)) base = 'custom_alert';
  const names = new Set(taken);
  if (!names.has(base)) return base;
  for (let n = 2; ; n += 1) {
    if (!names.has(`${base}_${n}`)) return `${base}_${n}`;
  }
}

// Merges the presets: a rule with a preset's identifier is replaced, others stay.
export function mergePresets(rules, presets) {
  const byName = new Map(presets.map((preset) => [preset.name, normaliseRule(preset)]));
  const merged = rules.map((rule) => (byName.has(rule.name) ? byName.get(rule.name) : rule));
  for (const preset of byName.values()) {
    if (!merged.some((rule) => rule.name === preset.name)) merged.push(preset);
  }
  return merged;
}

export function importedText(count) {
  return `已导入 ${count} 条预设提醒规则，请点击“保存提醒配置”。`;
}

export function duplicateText(name) {
  return `规则标识 “${name}” 已存在，请使用其他名称！`;
}

// Validates the dialog's values; returns { rule } or { error }.
export function ruleFromDialog(values, { developer, rules, editingName }) {
  const others = rules.filter((rule) => rule.name !== editingName).map((rule) => rule.name);
  let name = String(values.name ?? '').trim();
  if (developer || editingName) {
    if (!editingName && !/^[A-Za-z0-9_]+$/.test(name)) return { error: ALERT_TEXTS.identifier };
    if (editingName) name = editingName;
  } else {
    name = deriveIdentifier(values.title || name, others);
  }
  if (!editingName && others.includes(name)) return { error: duplicateText(name) };
  const rule = normaliseRule({ ...values, name });
  if (!rule.keywords.length && !rule.regex_patterns.length) return { error: ALERT_TEXTS.bothEmpty };
  return { rule };
}

function ruleRowHtml(rule) {
  const terms = [...rule.keywords, ...rule.regex_patterns.map((p) => `/${p}/`)].join('，');
  return `<li class="alert-row${rule.enabled ? '' : ' is-disabled'}" data-alert-name="${escapeHtml(rule.name)}">
  <div class="alert-row__main">
    <strong>${escapeHtml(rule.title)}</strong> <span class="pill">${rule.level === 'critical' ? '紧急' : '普通'}</span>
    <span class="pill">${rule.role === 'assistant' ? '监控 AI 回复' : '监控买家消息'}</span>
    <span class="pill">${rule.enabled ? '启用' : '停用'}</span>
    <p class="alert-row__meta mono">${escapeHtml(rule.name)} · 冷却 ${rule.cooldown_seconds} 秒</p>
    <p class="alert-row__terms">${escapeHtml(terms)}</p>
  </div>
  <div class="alert-row__actions">
    <button type="button" class="button button--small button--ghost" data-alert-action="edit">编辑</button>
    <button type="button" class="button button--small button--ghost" data-alert-action="delete">删除</button>
  </div>
</li>`;
}

// deps: doc, win, developer, getJson, postJson, postForm, safeMessage, onTabEnter, setUnsavedEdits, onUnsavedDiscarded
export function initAlertsTab(deps) {
  const { doc, win, developer, getJson, postJson, safeMessage } = deps;
  const $ = (id) => doc.getElementById(id);
  const list = $('alert-rule-list');
  const dialog = $('alert-dialog');
  if (!list || !dialog) return null;
  let config = normaliseConfig(null);
  let presets = [];
  const dirty = (value) => deps.setUnsavedEdits('alerts', value);
  const hint = (text, kind = 'info') => {
    const node = $('alerts-hint');
    node.textContent = text;
    node.dataset.kind = kind;
    node.hidden = !text;
  };

  function render() {
    list.innerHTML = config.rules.length
      ? config.rules.map(ruleRowHtml).join('')
      : '<li class="alert-empty">暂无提醒规则，可以先导入预设规则。</li>';
  }

  function fillGlobal() {
    $('alert-quiet-hours').value = config.global.quiet_hours;
    $('alert-daily-limit').value = String(config.global.daily_limit_per_rule);
    $('alert-skip-manual').checked = config.global.skip_when_manual;
  }

  async function loadEvents() {
    try {
      const answer = await getJson('/api/business_alerts/events');
      const events = (answer && answer.events) || [];
      $('alert-events').innerHTML = events.length
        ? events.map((event) => `<li class="alert-event alert-event--${escapeHtml(event.level)}">
<time>${escapeHtml(new Date(event.ts * 1000).toLocaleString())}</time> <strong>${escapeHtml(event.title)}</strong>
<span>${escapeHtml(event.content)}</span></li>`).join('')
        : '<li class="alert-empty">还没有触发过提醒。</li>';
    } catch {
      // the list of fired alerts is secondary; the configuration stays usable
    }
  }

  async function load() {
    try {
      const answer = await getJson('/api/business_alerts');
      if (!answer || !answer.success) throw new Error(answer && answer.message);
      config = normaliseConfig(answer.config);
      presets = Array.isArray(answer.presets) ? answer.presets : [];
      fillGlobal();
      render();
      dirty(false);
      hint('');
    } catch (error) {
      hint(safeMessage(ALERT_TEXTS.loadFailed, error), 'error');
      await loadEvents();
      return false;
    }
    await loadEvents();
    return true;
  }

  function readGlobal() {
    const quiet = $('alert-quiet-hours').value.trim();
    if (!quietHoursValid(quiet)) return null;
    const limit = integerOr($('alert-daily-limit').value, 20);
    return { quiet_hours: quiet, daily_limit_per_rule: limit > 0 ? limit : 20, skip_when_manual: $('alert-skip-manual').checked };
  }

  async function save() {
    const global = readGlobal();
    if (!global) {
      hint(ALERT_TEXTS.quietHours, 'error');
      return false;
    }
    const document = normaliseConfig({ global, rules: config.rules });
    try {
      const answer = await postJson('/api/business_alerts/save', document);
      if (!answer || !answer.success) {
        hint(safeMessage(ALERT_TEXTS.saveFailed, answer && answer.message), 'error');
        return false;
      }
      config = document;
      dirty(false);
      hint(answer.message || '提醒配置已保存', 'success');
      return true;
    } catch (error) {
      hint(safeMessage(ALERT_TEXTS.saveFailed, error), 'error');
      return false;
    }
  }

  const alertDialog = createAlertDialog({
    $, dialog, developer, save, render,
    rules: () => config.rules,
    setRules: (rules) => { config.rules = rules; },
  });

  $('btn-alert-add').addEventListener('click', () => alertDialog.open(null));
  $('btn-alert-presets').addEventListener('click', () => {
    config.rules = mergePresets(config.rules, presets);
    render();
    dirty(true);
    hint(importedText(presets.length), 'info');
  });
  $('btn-alert-save').addEventListener('click', save);
  for (const id of ['alert-quiet-hours', 'alert-daily-limit', 'alert-skip-manual']) {
    $(id).addEventListener('input', () => dirty(true));
    $(id).addEventListener('change', () => dirty(true));
  }
  list.addEventListener('click', (event) => {
    const button = event.target.closest('[data-alert-action]');
    if (!button) return;
    const name = button.closest('[data-alert-name]').dataset.alertName;
    const rule = config.rules.find((candidate) => candidate.name === name);
    if (!rule) return;
    if (button.dataset.alertAction === 'edit') {
      alertDialog.open(rule);
      return;
    }
    if (!win.confirm(`确定要删除规则 “${rule.title || rule.name}” 吗？`)) return;
    config.rules = config.rules.filter((candidate) => candidate.name !== name);
    render();
    dirty(true);
  });
  deps.onUnsavedDiscarded('alerts', () => { load(); });
  deps.onTabEnter('alerts', load);
  return { load, save };
}

// The rule dialog: a new rule or an edited one, saved with the whole
// configuration; a refused save keeps the rules as they were.
function createAlertDialog({ $, dialog, developer, save, render, rules, setRules }) {
  let editingName = null;

  function openDialog(rule) {
    editingName = rule ? rule.name : null;
    const form = $('alert-form');
    form.reset();
    $('alert-form-error').textContent = '';
    form.elements.name.value = rule ? rule.name : '';
    form.elements.name.disabled = Boolean(rule);
    form.elements.title.value = rule ? rule.title : '';
    form.elements.role.value = rule ? rule.role : 'buyer';
    form.elements.keywords.value = rule ? rule.keywords.join(',') : '';
    form.elements.regex_patterns.value = rule ? rule.regex_patterns.join('\n') : '';
    form.elements.level.value = rule ? rule.level : 'normal';
    form.elements.cooldown_seconds.value = rule ? String(rule.cooldown_seconds) : '300';
    form.elements.enabled.checked = rule ? rule.enabled : true;
    openModal(dialog);
  }

  function closeDialog() {
    closeModal(dialog);
  }

  $('alert-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const form = event.target;
    const values = {
      name: form.elements.name.value,
      title: form.elements.title.value,
      role: form.elements.role.value,
      keywords: form.elements.keywords.value,
      regex_patterns: form.elements.regex_patterns.value,
      level: form.elements.level.value,
      cooldown_seconds: form.elements.cooldown_seconds.value,
      enabled: form.elements.enabled.checked,
    };
    const result = ruleFromDialog(values, { developer, rules: rules(), editingName });
    if (result.error) {
      $('alert-form-error').textContent = result.error;
      return;
    }
    const previous = rules();
    setRules(editingName
      ? rules().map((rule) => (rule.name === editingName ? result.rule : rule))
      : [...rules(), result.rule]);
    if (await save()) {
      closeDialog();
      render();
    } else {
      setRules(previous);
      $('alert-form-error').textContent = $('alerts-hint').textContent;
    }
  });
  $('btn-alert-cancel').addEventListener('click', closeDialog);
  return { open: openDialog };
}
