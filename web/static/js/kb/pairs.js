// The knowledge base tab's pairs: domains, the pair table with paging and
// selection, the pair dialog and "保存并同步". Edits stay on the page until
// they are saved.
import { escapeHtml } from '../html_escape.js';
import { ALL_DOMAIN, DOMAINS, HIGH_PRIORITY, TONE_DOMAIN, domainLabel, filterPairs, isHighPriority, nextPairId } from './model.js';
import { createPagedList } from './paged_list.js';

export function init(ctx) {
  const { $, win, customer, developer, http, state, banner, fail, busy, markDirty } = ctx;
  const filtered = () => filterPairs(state.pairs, state.domain, state.search);
  const table = createPagedList({
    doc: ctx.doc,
    ids: { body: 'kb-rows', pages: 'kb-pages', info: 'kb-page-info', pageCheck: 'kb-page-check', count: 'kb-selected-count',
      empty: 'kb-empty', size: 'kb-page-size', selectAll: 'kb-select-all', clear: 'kb-clear-selection' },
    rows: filtered,
    keyOf: (pair) => pair.id,
    renderRow: (pair, selected) => `<tr data-key="${pair.id}">
      <td><input type="checkbox" data-select ${selected ? 'checked' : ''} aria-label="选择"></td>
      <td class="kb-q">${escapeHtml(pair.q)}</td><td class="kb-a">${escapeHtml(pair.a)}</td>
      <td>${escapeHtml(domainLabel(pair.domain, developer))}</td><td>${isHighPriority(pair.priority) ? '高' : '普通'}</td>
      <td><button type="button" class="btn btn--small" data-edit="${pair.id}">编辑</button>
        <button type="button" class="btn btn--small btn--danger" data-delete="${pair.id}">删除</button></td></tr>`,
  });

  function drawDomains() {
    const items = [{ name: ALL_DOMAIN, label: '📁 全部规则' }, ...DOMAINS.map((d) => ({ name: d.name, label: domainLabel(d.name, developer) })),
      { name: TONE_DOMAIN, label: '🎨 语气风格' }];
    $('kb-domains').innerHTML = items.map((item) => `<button type="button" class="chip${item.name === state.domain ? ' is-active' : ''}" role="tab" data-domain="${item.name}" aria-selected="${item.name === state.domain}">${escapeHtml(item.label)}</button>`).join('');
    $('kb-pair-domain').innerHTML = DOMAINS.map((d) => `<option value="${d.name}">${escapeHtml(domainLabel(d.name, developer))}</option>`).join('');
  }

  // The pair table, or the tone panel when the tone domain is chosen.
  function drawPairs() {
    const tone = state.domain === TONE_DOMAIN;
    $('kb-pairs-view').hidden = tone;
    $('kb-tone-view').hidden = !tone;
    if (tone) ctx.tone.draw();
    else table.draw();
  }

  function draw() {
    drawDomains();
    drawPairs();
  }

  $('kb-domains').addEventListener('click', (event) => {
    const button = event.target.closest('[data-domain]');
    if (!button) return;
    state.domain = button.dataset.domain;
    table.firstPage();
    draw();
  });
  $('kb-search').addEventListener('input', () => { state.search = $('kb-search').value; drawPairs(); });
  $('kb-rows').addEventListener('click', (event) => {
    const edit = event.target.closest('[data-edit]');
    const remove = event.target.closest('[data-delete]');
    if (edit) openPairDialog(state.pairs.find((p) => p.id === Number(edit.dataset.edit)));
    if (remove && win.confirm('确认删除此话术条目？')) {
      const id = Number(remove.dataset.delete);
      state.pairs = state.pairs.filter((p) => p.id !== id);
      table.unselect(id);
      markDirty(true);
      drawPairs();
    }
  });
  $('kb-bulk-delete').addEventListener('click', () => {
    const selected = table.selected();
    const count = selected.size;
    if (!count) return;
    if (!win.confirm(`确定删除已选 ${count} 条常见问答？删除后请点击「保存并同步」才会写入。`)) return;
    state.pairs = state.pairs.filter((p) => !selected.has(p.id));
    table.clearSelection();
    markDirty(true);
    drawPairs();
    banner('info', `已从列表移除 ${count} 条，请点击「保存并同步」完成保存。`);
  });

  function openPairDialog(pair) {
    state.editingPair = pair || null;
    $('kb-pair-title').textContent = pair ? '编辑问答' : '新增问答';
    $('kb-pair-q').value = pair ? pair.q : '';
    $('kb-pair-a').value = pair ? pair.a : '';
    const domain = pair ? pair.domain : (DOMAINS.some((d) => d.name === state.domain) ? state.domain : 'sales_service');
    $('kb-pair-domain').value = domain;
    $('kb-pair-priority').value = pair && isHighPriority(pair.priority) ? 'high' : 'normal';
    $('kb-pair-error').textContent = '';
    $('kb-pair-dialog').showModal();
  }
  $('kb-add').addEventListener('click', () => openPairDialog(null));
  $('kb-pair-cancel').addEventListener('click', () => $('kb-pair-dialog').close());
  $('kb-pair-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const q = $('kb-pair-q').value.trim();
    const a = $('kb-pair-a').value.trim();
    if (!q || !a) { $('kb-pair-error').textContent = '问题和答案都不能为空。'; return; }
    const domain = $('kb-pair-domain').value;
    const priority = $('kb-pair-priority').value === 'high' ? HIGH_PRIORITY : 0;
    const editing = state.editingPair;
    if (editing) {
      const moved = editing.domain !== domain;
      Object.assign(editing, { q, a, domain, priority: priority && isHighPriority(editing.priority) ? editing.priority : priority });
      if (moved && state.domain !== ALL_DOMAIN) banner('success', `已保存，并将该条目移动到“${domainLabel(domain, developer)}”分类。`);
    } else {
      state.pairs.push({ id: nextPairId(state.pairs), q, a, domain, priority });
    }
    $('kb-pair-dialog').close();
    markDirty(true);
    drawPairs();
  });

  $('kb-save').addEventListener('click', () => busy($('kb-save'), async () => {
    const fallback = customer ? '常见问答保存失败，请稍后重试。' : '知识库保存失败，请稍后重试。';
    try {
      const answer = await http.postJson('/api/kb/save', { kb: state.pairs, account_scope: state.scope });
      if (!answer.success) { fail(fallback, answer.message); return; }
      markDirty(false);
      if (customer) banner('success', '常见问答已保存。 <a href="#" data-jump-tab="dashboard">返回首页</a>', { html: true });
      else banner('success', answer.message || '知识库保存成功。');
      await ctx.load({ keepBanner: true });
      if (answer.cloud_sync && answer.cloud_sync.ok === false) {
        $('kb-sync-warning').textContent = `⚠️ 本地已保存成功，但云端备份同步失败：${answer.cloud_sync.message || ''}，稍后会自动重试。`;
        $('kb-sync-warning').hidden = false;
      }
    } catch (error) { fail(fallback, error); }
  }));

  // A new load of the pairs: page 1, nothing selected.
  function take(pairs) {
    state.pairs = pairs.map((p) => ({ ...p }));
    table.reset();
  }

  return { draw, take };
}
