// The cloud configuration notice above the tabs: shown while the status
// snapshot reports a change of the cloud copy against the one the seller
// last acknowledged; "查看" opens a read-only comparison with the local
// configuration, from which the seller acknowledges or applies the cloud copy.

export const CLOUD_FIELDS = Object.freeze([
  ['ai_params', 'AI 参数'],
  ['custom_prompt', '补充 Prompt'],
  ['prompts', '提示词'],
  ['kb_text', 'KB 知识库'],
  ['rules_yaml', '规则 YAML'],
  ['reply_rules', '关键词规则'],
]);
export const AI_PARAM_KEYS = Object.freeze([
  'REPLY_STYLE_PRESET', 'REPLY_STYLE_EXTRA', 'AI_TEMPERATURE', 'AI_MAX_TOKENS',
  'RAG_ENABLED', 'RAG_TOP_K', 'TOGGLE_KEYWORDS', 'MANUAL_MODE_TIMEOUT',
]);
export const CELL_LIMIT = 300;

export const CLOUD_TEXTS = Object.freeze({
  fieldsPrefix: '变更字段：',
  ignoreFailed: '忽略提示失败，请稍后重试。',
  fetchedAt: '数据抓取时间：',
  unknownTime: '未知',
  cloudMissing: '（云端无）',
  localMissing: '（本地无）',
  empty: '云端配置缓存为空或无可对比字段。',
  confirmApply: '确定要将所有云端配置覆盖应用到本地吗？本地配置（Prompts、知识库、提醒规则、回复规则）将被替换。如果服务运行中，服务将自动重启。',
  applied: '云端配置已成功覆盖本地写盘。',
  restarted: ' AI 进程已自动重启。',
  applyFailed: '云端配置应用失败，请稍后重试。',
  viewFailed: '读取云端配置失败，请稍后重试。',
  changed: '已变更',
  succeeded: '成功',
});

export function noticeText(change) {
  const fields = Array.isArray(change && change.fields) ? change.fields : [];
  return CLOUD_TEXTS.fieldsPrefix + fields.join(' / ');
}

export function cellText(value) {
  if (value === undefined || value === null) return '';
  return typeof value === 'string' ? value : JSON.stringify(value);
}

export function cut(text) {
  return text.length > CELL_LIMIT ? `${text.slice(0, CELL_LIMIT)}…` : text;
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// The local side of the comparison: the snapshot's settings for the AI
// parameters and the extra prompt, the panel's local copy for the rest.
export function localSide(field, snapshotConfig, localView) {
  const config = snapshotConfig || {};
  if (field === 'ai_params') {
    const local = {};
    for (const key of AI_PARAM_KEYS) if (key in config) local[key] = config[key];
    return local;
  }
  if (field === 'custom_prompt') return 'CUSTOM_SYSTEM_PROMPT' in config ? config.CUSTOM_SYSTEM_PROMPT : undefined;
  return localView && field in localView ? localView[field] : undefined;
}

// Rows of the comparison: { label, cloud, local, changed } in the fields' order.
export function comparisonRows(view, snapshotConfig, localView) {
  const rows = [];
  for (const [field, label] of CLOUD_FIELDS) {
    if (!view || view[field] === undefined || view[field] === null) continue;
    const cloud = view[field];
    const local = localSide(field, snapshotConfig, localView);
    if (isObject(cloud)) {
      const localObject = isObject(local) ? local : {};
      const keys = [...Object.keys(cloud), ...Object.keys(localObject).filter((key) => !(key in cloud))];
      for (const key of keys) {
        const cloudText = key in cloud ? cellText(cloud[key]) : null;
        const localText = key in localObject ? cellText(localObject[key]) : null;
        rows.push({
          label: `${label} · ${key}`,
          cloud: cloudText === null ? CLOUD_TEXTS.cloudMissing : cut(cloudText),
          local: localText === null ? CLOUD_TEXTS.localMissing : cut(localText),
          // a key the cloud does not carry is left as it is by apply
          changed: cloudText !== null && cloudText !== localText,
        });
      }
      continue;
    }
    const cloudText = cellText(cloud);
    const localText = local === undefined || local === null ? null : cellText(local);
    rows.push({
      label,
      cloud: cut(cloudText),
      local: localText === null ? CLOUD_TEXTS.localMissing : cut(localText),
      changed: cloudText !== localText,
    });
  }
  return rows;
}

export function fetchedAtText(fetchedAt) {
  const seconds = Number(fetchedAt);
  if (!fetchedAt || !Number.isFinite(seconds)) return CLOUD_TEXTS.fetchedAt + CLOUD_TEXTS.unknownTime;
  return CLOUD_TEXTS.fetchedAt + new Date(seconds * 1000).toLocaleString('zh-CN', { hour12: false });
}

export function stepLines(steps) {
  return (Array.isArray(steps) ? steps : []).map((step) => `${step.step}: ${
    step.success ? CLOUD_TEXTS.succeeded : `失败 (${step.error || ''})`}`);
}

// deps: doc, developer, getJson, postForm, showBanner, safeMessage,
// confirm(text), reloadVisibleTab()
export function createCloudConfigNotice(deps) {
  const { doc, developer, getJson, postForm, showBanner, safeMessage, confirm, reloadVisibleTab = () => {} } = deps;
  const notice = doc.getElementById('cloud-config-notice');
  const fieldsLine = doc.getElementById('cloud-config-fields');
  const dialog = doc.getElementById('cloud-config-dialog');
  const rowsBox = doc.getElementById('cloud-config-rows');
  const fetchedLine = doc.getElementById('cloud-config-fetched');
  const applyButton = doc.getElementById('btn-cloud-config-apply');
  const viewButton = doc.getElementById('btn-cloud-config-view');
  if (!notice || !dialog) return null;
  // The change the seller just acknowledged or applied: a snapshot taken
  // before that reached the panel still reports it and must not bring it back.
  let dismissed = null;
  let shown = null;
  const changeKey = (change) => JSON.stringify([change.fields || [], change.source_updated_at ?? null]);

  function snapshotArrived(snapshot) {
    const change = snapshot && snapshot.cloud_config_change;
    const pending = Boolean(change && change.pending === true);
    if (!pending) dismissed = null;
    shown = pending ? changeKey(change) : null;
    notice.hidden = !pending || shown === dismissed;
    if (!notice.hidden && fieldsLine) fieldsLine.textContent = noticeText(change);
  }

  function dismiss() {
    dismissed = shown;
    notice.hidden = true;
  }

  async function acknowledge() {
    try {
      const answer = await postForm('/api/cloud-config/ack', {});
      if (answer && answer.success === false) throw new Error(answer.message || '');
    } catch (error) {
      showBanner(safeMessage(CLOUD_TEXTS.ignoreFailed, error), 'error');
      return false;
    }
    dismiss();
    return true;
  }

  function closeDialog() {
    if (dialog.open) dialog.close();
  }

  function render(answer, status) {
    if (fetchedLine) fetchedLine.textContent = fetchedAtText(answer && answer.cloud_config_cache && answer.cloud_config_cache.fetched_at);
    const rows = comparisonRows(answer && answer.view, status && status.config, answer && answer.local);
    rowsBox.replaceChildren();
    if (!rows.length) {
      const empty = doc.createElement('p');
      empty.className = 'cloud-dialog__empty';
      empty.textContent = CLOUD_TEXTS.empty;
      rowsBox.append(empty);
      return;
    }
    const head = doc.createElement('div');
    head.className = 'cloud-row cloud-row--head';
    for (const text of ['字段', '云端', '本地']) {
      const cell = doc.createElement('p');
      cell.className = 'cloud-row__cell';
      cell.textContent = text;
      head.append(cell);
    }
    rowsBox.append(head);
    for (const row of rows) {
      const element = doc.createElement('div');
      element.className = `cloud-row${row.changed ? ' is-changed' : ''}`;
      element.dataset.field = row.label;
      const label = doc.createElement('p');
      label.className = 'cloud-row__cell cloud-row__label';
      label.textContent = row.label;
      if (row.changed) {
        const mark = doc.createElement('span');
        mark.className = 'cloud-row__mark';
        mark.textContent = CLOUD_TEXTS.changed;
        label.append(mark);
      }
      const cloud = doc.createElement('p');
      cloud.className = 'cloud-row__cell cloud-row__cloud';
      cloud.textContent = row.cloud;
      const local = doc.createElement('p');
      local.className = 'cloud-row__cell cloud-row__local';
      local.textContent = row.local;
      element.append(label, cloud, local);
      rowsBox.append(element);
    }
  }

  async function view() {
    if (viewButton) viewButton.disabled = true;
    try {
      const [answer, status] = await Promise.all([getJson('/api/cloud-config?refresh=1'), getJson('/api/status')]);
      if (answer && answer.success === false) showBanner(safeMessage(CLOUD_TEXTS.viewFailed, answer.message || ''), 'error');
      render(answer, status);
      if (!dialog.open) dialog.showModal();
    } catch (error) {
      showBanner(safeMessage(CLOUD_TEXTS.viewFailed, error), 'error');
    } finally {
      if (viewButton) viewButton.disabled = false;
    }
  }

  async function apply() {
    if (!applyButton || applyButton.disabled) return;
    if (!confirm(CLOUD_TEXTS.confirmApply)) return;
    applyButton.disabled = true;
    let answer;
    try {
      answer = await postForm('/api/cloud-config/apply', {});
    } catch (error) {
      answer = { success: false, message: error && error.message };
    } finally {
      applyButton.disabled = false;
    }
    if (answer && answer.success === true) {
      showBanner(CLOUD_TEXTS.applied + (answer.bot_restarted ? CLOUD_TEXTS.restarted : ''), 'success');
      closeDialog();
      dismiss();
      try {
        await reloadVisibleTab();
      } catch (error) {
        console.warn('reloading the tab after the cloud configuration failed', error);
      }
      return;
    }
    const text = safeMessage(CLOUD_TEXTS.applyFailed, (answer && answer.message) || '');
    const lines = developer ? stepLines(answer && answer.steps) : [];
    showBanner([text, ...lines].join('\n'), 'error', { duration: lines.length ? 0 : undefined });
  }

  viewButton?.addEventListener('click', view);
  doc.getElementById('btn-cloud-config-ignore')?.addEventListener('click', acknowledge);
  doc.getElementById('btn-cloud-config-ack')?.addEventListener('click', async () => {
    if (await acknowledge()) closeDialog();
  });
  doc.getElementById('btn-cloud-config-close')?.addEventListener('click', closeDialog);
  applyButton?.addEventListener('click', apply);
  // a click on the backdrop (outside the dialog's box) closes it; Escape is the dialog's own
  dialog.addEventListener('click', (event) => {
    if (event.target !== dialog) return;
    const box = dialog.getBoundingClientRect();
    const inside = event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
    if (!inside) closeDialog();
  });

  return { snapshotArrived, view, apply, acknowledge, isVisible: () => !notice.hidden };
}
