// Reply rules tab: the rule list, the rule form (scope and action rules),
// toggle, delete and the test box.
import { escapeHtml } from '../html_escape.js';

export const ACTION_LABELS = Object.freeze({ text: '文本回复', no_reply: '不回复', manual: '转人工' });
const MATCH_DEV = { contains: '包含', exact: '完全相同', regex: '正则' };
const MATCH_CUSTOMER = { contains: '包含关键词', exact: '完全匹配', regex: '高级匹配' };
export const RULE_ACTION_FAILED = '规则操作失败，请稍后重试。';
export const RULE_LOAD_FAILED = '加载规则失败，请稍后重试。';
export const HINT_CLEAR_MS = 3500;

export function actionLabel(type) {
  return ACTION_LABELS[type] || String(type ?? '');
}

export function ruleMetaLine(rule, developer) {
  if (developer) {
    const scope = rule.scope === 'item' ? `商品 ${rule.item_id}` : '全局';
    return [scope, MATCH_DEV[rule.match_type] || rule.match_type, `P${rule.priority}`].join(' · ');
  }
  return [
    rule.scope === 'item' ? '指定商品' : '全部商品',
    MATCH_CUSTOMER[rule.match_type] || rule.match_type,
    Number(rule.priority) >= 100 ? '优先使用' : '普通顺序',
  ].join(' · ');
}

export function ruleSecondLine(rule, developer) {
  if (developer) {
    return `动作：${actionLabel(rule.response_type)} · 冷却：${rule.cooldown_seconds}s · 命中：${rule.hit_count}`;
  }
  return `处理方式：${actionLabel(rule.response_type)} · 重复间隔：${rule.cooldown_seconds}秒 · 已命中：${rule.hit_count}次`;
}

export function testResultText(answer, safeMessage) {
  if (!answer || !answer.success) return safeMessage('测试失败', answer && answer.message);
  if (!answer.matched || !answer.rule) return '未命中规则';
  const rule = answer.rule;
  return `命中 #${rule.id}：${rule.pattern}（${actionLabel(rule.response_type)}）`;
}

// Applies the form's dependent-field rules: item id only with scope "item",
// reply text only with action "text".
export function applyFormRules(form) {
  const itemField = form.elements.item_id;
  const replyField = form.elements.reply_text;
  const itemScope = form.elements.scope.value === 'item';
  if (!itemScope) itemField.value = '';
  itemField.disabled = !itemScope;
  const text = form.elements.response_type.value === 'text';
  if (!text) replyField.value = '';
  replyField.disabled = !text;
}

export function ruleRowHtml(rule, developer) {
  const body = rule.response_type === 'text' ? rule.reply_text : actionLabel(rule.response_type);
  return `<li class="rule-row${rule.enabled ? '' : ' is-disabled'}" data-rule-id="${escapeHtml(rule.id)}">
  <div class="rule-row__main">
    <span class="pill rule-row__state">${rule.enabled ? '启用中' : '已停用'}</span>
    <code class="rule-row__pattern">${escapeHtml(rule.pattern)}</code>
    <p class="rule-row__meta">${escapeHtml(ruleMetaLine(rule, developer))}</p>
    <p class="rule-row__reply">${escapeHtml(body)}</p>
    <p class="rule-row__meta rule-row__second">${escapeHtml(ruleSecondLine(rule, developer))}</p>
  </div>
  <div class="rule-row__actions">
    <button type="button" class="button button--small button--ghost" data-rule-action="edit">编辑</button>
    <button type="button" class="button button--small button--ghost" data-rule-action="toggle">${rule.enabled ? '停用' : '启用'}</button>
    <button type="button" class="button button--small button--ghost" data-rule-action="delete">删除</button>
  </div>
</li>`;
}

// deps: doc, win, developer, getJson, postForm, safeMessage, onTabEnter, switchTab
export function initRulesTab(deps) {
  const { doc, win, developer, getJson, postForm, safeMessage } = deps;
  const $ = (id) => doc.getElementById(id);
  const form = $('rule-form');
  const list = $('rule-list');
  if (!form || !list) return null;
  let rules = [];
  let editing = null;
  let hintTimer = null;

  const setHint = (text, kind = 'info') => {
    const hint = $('rule-form-hint');
    hint.textContent = text;
    hint.dataset.kind = kind;
    clearTimeout(hintTimer);
    if (text) hintTimer = win.setTimeout(() => { hint.textContent = ''; }, HINT_CLEAR_MS);
  };
  const setListError = (text) => {
    const node = $('rule-list-error');
    node.textContent = text;
    node.hidden = !text;
  };

  function resetForm() {
    form.reset();
    editing = null;
    $('rule-form-title').textContent = '新建规则';
    $('btn-rule-cancel').hidden = true;
    applyFormRules(form);
  }

  function render() {
    if (!rules.length) {
      list.innerHTML = developer
        ? '<li class="rule-empty">暂无规则。</li>'
        : `<li class="rule-empty">还没有自动回复规则。写下买家常问的关键词和固定回复，机器人会优先使用它。
<button type="button" class="button button--small button--primary" id="btn-rule-first">写第一条规则</button>
<a href="#" data-jump-tab="dashboard" class="card__link">返回首页</a></li>`;
      const first = $('btn-rule-first');
      if (first) first.addEventListener('click', () => form.elements.pattern.focus());
      return;
    }
    list.innerHTML = rules.map((rule) => ruleRowHtml(rule, developer)).join('');
  }

  async function load() {
    try {
      const answer = await getJson('/api/reply-rules');
      if (!answer || !answer.success) throw new Error(answer && answer.message);
      rules = Array.isArray(answer.rules) ? answer.rules : [];
      setListError('');
      render();
    } catch (error) {
      setListError(safeMessage(RULE_LOAD_FAILED, error));
      return false;
    }
    return true;
  }

  function edit(rule) {
    editing = rule.id;
    for (const name of ['scope', 'item_id', 'match_type', 'priority', 'response_type', 'reply_text', 'cooldown_seconds', 'pattern']) {
      form.elements[name].value = rule[name] ?? '';
    }
    form.elements.enabled.checked = Boolean(rule.enabled);
    $('rule-form-title').textContent = `编辑规则 #${rule.id}`;
    $('btn-rule-cancel').hidden = false;
    form.elements.scope.dispatchEvent(new win.Event('change'));
    const replyText = rule.reply_text;
    applyFormRules(form);
    if (rule.response_type === 'text') form.elements.reply_text.value = replyText;
    form.elements.pattern.focus();
  }

  async function action(kind, rule) {
    try {
      let answer;
      if (kind === 'toggle') answer = await postForm(`/api/reply-rules/${rule.id}/toggle`, { enabled: rule.enabled ? '0' : '1' });
      else {
        if (!win.confirm('删除这条规则？')) return;
        answer = await postForm(`/api/reply-rules/${rule.id}/delete`, {});
      }
      if (!answer || !answer.success) throw new Error(answer && answer.message);
    } catch (error) {
      setListError(safeMessage(RULE_ACTION_FAILED, error));
      return;
    }
    await load();
  }

  form.addEventListener('change', (event) => {
    if (event.target.name === 'scope' || event.target.name === 'response_type') applyFormRules(form);
  });
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const data = {};
    for (const name of ['scope', 'item_id', 'match_type', 'priority', 'response_type', 'reply_text', 'cooldown_seconds', 'pattern']) {
      data[name] = form.elements[name].value;
    }
    data.enabled = form.elements.enabled.checked ? '1' : '0';
    const button = $('btn-rule-save');
    button.disabled = true;
    try {
      const answer = await postForm(editing ? `/api/reply-rules/${editing}` : '/api/reply-rules', data);
      if (!answer || !answer.success) {
        setHint(safeMessage('保存失败', answer && answer.message), 'error');
        return;
      }
      resetForm();
      setHint(answer.message || '规则已保存', 'success');
      await load();
    } catch (error) {
      setHint(safeMessage('保存失败', error), 'error');
    } finally {
      button.disabled = false;
    }
  });
  $('btn-rule-cancel').addEventListener('click', resetForm);
  list.addEventListener('click', (event) => {
    const button = event.target.closest('[data-rule-action]');
    if (!button) return;
    const id = button.closest('[data-rule-id]').dataset.ruleId;
    const rule = rules.find((candidate) => String(candidate.id) === id);
    if (!rule) return;
    const kind = button.dataset.ruleAction;
    if (kind === 'edit') edit(rule);
    else action(kind, rule);
  });
  $('rule-test-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const output = $('rule-test-result');
    output.textContent = '测试中…';
    try {
      const answer = await postForm('/api/reply-rules/test', {
        text: $('rule-test-text').value,
        item_id: $('rule-test-item').value,
      });
      output.textContent = testResultText(answer, safeMessage);
    } catch (error) {
      output.textContent = safeMessage('测试失败', error);
    }
  });

  resetForm();
  deps.onTabEnter('rules', load);
  return { load };
}
