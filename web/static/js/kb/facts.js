// The knowledge base tab's compiled style text and facts: the text the bot
// follows, the confirmed facts as cards (revoke, confirm all drafts), the
// synthesis of facts by the model. A fact's dialog is fact_dialog.js.
import { escapeHtml } from '../html_escape.js';
import { FACTS_COLLAPSED_KEY, factAmount, factRule, factTopic, factTypeLabel, styleBadge } from './model.js';
import * as factDialog from './fact_dialog.js';

export function init(ctx) {
  const { $, win, http, state, banner, fail, busy, storage, timings } = ctx;
  let promptEditing = false;
  state.facts = [];

  $('kb-prompt').addEventListener('focus', () => { promptEditing = true; });
  $('kb-prompt').addEventListener('blur', () => { promptEditing = false; });
  $('kb-prompt-save').addEventListener('click', () => busy($('kb-prompt-save'), async () => {
    try {
      const answer = await http.postJson('/api/kb/prompt/save', { account_scope: state.scope, compiled_prompt: $('kb-prompt').value.trim() });
      if (!answer.success) { fail('保存失败，请稍后重试。', answer.message); return; }
      banner('success', '✅ 沟通风格与习惯原则已保存，AI 自动生效！');
      $('kb-prompt-saved').hidden = false;
      win.setTimeout(() => { $('kb-prompt-saved').hidden = true; }, timings.savedMark);
      load();
    } catch (error) { fail('保存失败，请稍后重试。', error); }
  }));
  $('kb-prompt-copy').addEventListener('click', () => win.navigator.clipboard?.writeText($('kb-prompt').value).catch(() => undefined));

  const applyCollapsed = () => {
    const collapsed = storage.getItem(FACTS_COLLAPSED_KEY) === 'true';
    $('kb-facts-body').hidden = collapsed;
    $('kb-facts-toggle').textContent = collapsed ? '🔽 展开' : '🔼 收起';
  };
  $('kb-facts-toggle').addEventListener('click', () => {
    if (storage.getItem(FACTS_COLLAPSED_KEY) === 'true') storage.removeItem(FACTS_COLLAPSED_KEY);
    else storage.setItem(FACTS_COLLAPSED_KEY, 'true');
    applyCollapsed();
  });
  applyCollapsed();

  async function load() {
    const query = state.scope ? `?account_scope=${encodeURIComponent(state.scope)}` : '';
    try {
      const answer = await http.getJson(`/api/kb/facts${query}`);
      state.facts = answer.facts || [];
      if (!promptEditing) $('kb-prompt').value = answer.compiled_prompt || '';
      $('kb-style-badge').textContent = styleBadge(answer.meta, answer.compiled_prompt);
      draw();
    } catch { /* the facts stay as shown */ }
  }

  function draw() {
    const shown = state.facts.filter((f) => f.status === 'confirmed');
    const drafts = state.facts.filter((f) => f.status === 'draft').length;
    $('kb-facts-confirm-all').textContent = drafts ? `全部确认生效 (${drafts})` : '全部确认生效';
    $('kb-fact-list').innerHTML = shown.map(factCard).join('');
  }

  // A revision conflict: the fact was changed elsewhere and has been reloaded.
  function conflict(text) {
    $('kb-fact-conflict').textContent = text || '这条事实已在别处修改，已重新加载最新内容。';
    $('kb-fact-conflict').hidden = false;
  }

  async function setStatus(fact, action, wanted) {
    const answer = await http.postJson(`/api/kb/facts/${action}`, { fact_id: fact.fact_id, expected_revision: fact.revision, account_scope: state.scope });
    if (answer.success) return true;
    if (answer.httpStatus === 409 || answer.code === 'revision_conflict') {
      await load();
      const now = state.facts.find((f) => f.fact_id === fact.fact_id);
      if (now && now.status === wanted) return true;
      conflict(answer.detail);
      return false;
    }
    fail('操作失败，请稍后重试。', answer.message);
    return false;
  }

  const api = { load, conflict };
  const dialog = factDialog.init(ctx, api);
  $('kb-fact-list').addEventListener('click', async (event) => {
    const edit = event.target.closest('[data-fact-edit]');
    const revoke = event.target.closest('[data-fact-revoke]');
    if (edit) dialog.open(state.facts.find((f) => f.fact_id === Number(edit.dataset.factEdit)));
    if (revoke) {
      const fact = state.facts.find((f) => f.fact_id === Number(revoke.dataset.factRevoke));
      if (fact && await setStatus(fact, 'revoke', 'revoked')) { banner('success', '已撤销。'); await load(); }
    }
  });
  $('kb-facts-confirm-all').addEventListener('click', () => busy($('kb-facts-confirm-all'), async () => {
    let count = 0;
    for (const fact of state.facts.filter((f) => f.status === 'draft')) {
      try { if (await setStatus(fact, 'confirm', 'confirmed')) count += 1; } catch { /* counted as not done */ }
    }
    banner('success', `✅ 已批量确认生效 ${count} 条事实规则！AI 已自动加载。`);
    await load();
  }));
  $('kb-synthesize').addEventListener('click', () => busy($('kb-synthesize'), () => synthesize(ctx, load)));
  return api;
}

function factCard(fact) {
  const content = fact.content || {};
  const topic = factTopic(fact);
  const rule = factRule(content) || (topic ? fact.title : '');
  const amount = factAmount(content);
  return `<div class="kb-fact" data-fact="${fact.fact_id}">
    <div class="kb-fact__head"><span class="pill">${escapeHtml(factTypeLabel(fact.fact_type))}</span>
      <strong class="kb-fact__title">${escapeHtml(topic || fact.title)}</strong>
      ${fact.scope && fact.scope !== 'global' ? `<span class="pill">${escapeHtml(fact.scope)}</span>` : ''}</div>
    ${amount !== '' ? `<div class="kb-fact__amount">¥${escapeHtml(amount)}${escapeHtml(content.unit || '元')}</div>` : ''}
    ${content.conditions ? `<div>适用条件: ${escapeHtml(content.conditions)}</div>` : ''}
    ${rule ? `<div class="kb-fact__rule">${escapeHtml(rule)}</div>` : ''}
    <button type="button" class="btn btn--small" data-fact-edit="${fact.fact_id}">编辑</button>
    <button type="button" class="btn btn--small btn--danger" data-fact-revoke="${fact.fact_id}">撤销</button></div>`;
}

// Starts a synthesis job and follows it for a while; the facts are reloaded
// when it ends (or when the page stops waiting).
async function synthesize({ $, win, http, state, banner, fail, timings }, loadFacts) {
  const status = $('kb-synth-status');
  try {
    const answer = await http.postJson('/api/kb/facts/synthesize', { account_scope: state.scope, force: true });
    if (!answer.success || !answer.job_id) { fail('提炼任务启动失败，请稍后重试。', answer.message); return; }
    status.textContent = '⏳ 任务排队中...';
    for (let poll = 0; poll < timings.synthPolls; poll += 1) {
      await new Promise((resolve) => win.setTimeout(resolve, timings.synthPoll));
      let job;
      try {
        job = await http.getJson(`/api/kb/facts/job-status?account_scope=${encodeURIComponent(state.scope)}&job_id=${encodeURIComponent(answer.job_id)}`);
      } catch { continue; }
      if (job.status === 'running') status.textContent = '⚙️ 正在提炼中...';
      if (job.status === 'completed') { status.textContent = '✅ 提炼完成！'; await loadFacts(); return; }
      if (job.status === 'failed') {
        status.textContent = '❌ 提炼失败';
        banner('error', `提炼任务失败: ${job.error_code}`);
        return;
      }
    }
    status.textContent = '提炼进行中，稍后自动刷新';
    await loadFacts();
  } catch (error) { fail('提炼任务启动失败，请稍后重试。', error); }
}
