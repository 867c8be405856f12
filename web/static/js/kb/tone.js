// The knowledge base tab's tone panel: the style summary and the samples of
// buyer and seller lines, edited on the page and written by "保存语气风格".
import { escapeHtml } from '../html_escape.js';
import { createPagedList } from './paged_list.js';

export function init(ctx) {
  const { $, win, http, state, banner, fail, busy } = ctx;
  const changed = () => ctx.markDirty(true, 'tone');
  const tone = { summary: '', samples: [], editing: null, lastKey: 0 };
  const list = createPagedList({
    doc: ctx.doc,
    ids: { body: 'kb-tone-rows', pages: 'kb-tone-pages', info: 'kb-tone-page-info', pageCheck: 'kb-tone-page-check',
      size: 'kb-tone-page-size', selectAll: 'kb-tone-select-all', clear: 'kb-tone-clear' },
    rows: () => tone.samples,
    keyOf: (sample) => sample.key,
    renderRow: (s, selected) => `<tr data-key="${s.key}">
      <td><input type="checkbox" data-select ${selected ? 'checked' : ''} aria-label="选择"></td>
      <td>${escapeHtml(s.buyer)}</td><td>${escapeHtml(s.seller)}</td>
      <td><button type="button" class="btn btn--small" data-edit="${s.key}">编辑</button>
      <button type="button" class="btn btn--small btn--danger" data-delete="${s.key}">删除</button></td></tr>`,
  });
  const newKey = () => { tone.lastKey += 1; return `s${tone.lastKey}`; };

  $('kb-tone-rows').addEventListener('click', (event) => {
    const edit = event.target.closest('[data-edit]');
    const remove = event.target.closest('[data-delete]');
    if (edit) openDialog(tone.samples.find((s) => s.key === edit.dataset.edit));
    if (remove && win.confirm('确认删除此语气样本？')) {
      tone.samples = tone.samples.filter((s) => s.key !== remove.dataset.delete);
      list.unselect(remove.dataset.delete);
      list.draw();
      changed();
    }
  });
  $('kb-tone-bulk-delete').addEventListener('click', () => {
    const selected = list.selected();
    const count = selected.size;
    if (!count || !win.confirm(`确定删除已选 ${count} 条语气样本？删除后请点击「保存语气风格」才会写入。`)) return;
    tone.samples = tone.samples.filter((s) => !selected.has(s.key));
    list.clearSelection();
    list.draw();
    changed();
  });

  function openDialog(sample) {
    tone.editing = sample || null;
    $('kb-tone-buyer').value = sample ? sample.buyer : '';
    $('kb-tone-seller').value = sample ? sample.seller : '';
    $('kb-tone-error').textContent = '';
    $('kb-tone-dialog').showModal();
  }
  $('kb-tone-add').addEventListener('click', () => openDialog(null));
  $('kb-tone-cancel').addEventListener('click', () => $('kb-tone-dialog').close());
  $('kb-tone-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const seller = $('kb-tone-seller').value;
    if (!seller.trim()) { $('kb-tone-error').textContent = '卖家回复不能为空。'; return; }
    const buyer = $('kb-tone-buyer').value;
    if (tone.editing) Object.assign(tone.editing, { buyer, seller });
    else tone.samples.push({ key: newKey(), buyer, seller });
    $('kb-tone-dialog').close();
    list.draw();
    changed();
  });
  $('kb-tone-summary').addEventListener('input', changed);
  $('kb-tone-save').addEventListener('click', () => busy($('kb-tone-save'), async () => {
    const examples = tone.samples.filter((s) => s.seller.trim()).map((s) => ({ buyer: s.buyer.trim(), seller: s.seller.trim() }));
    try {
      const answer = await http.postJson('/api/kb/style-profile/save', { account_scope: state.scope, summary: $('kb-tone-summary').value.trim(), examples });
      if (!answer.success) { fail('语气风格保存失败，请稍后重试。', answer.message); return; }
      banner('success', answer.message || '语气风格已保存');
      ctx.markDirty(false, 'tone');
      take(answer.style_profile);
      list.draw();
    } catch (error) { fail('语气风格保存失败，请稍后重试。', error); }
  }));

  // The saved profile replaces the samples on the page.
  function take(profile) {
    tone.summary = profile?.summary || '';
    tone.samples = (profile?.examples || []).map((e) => ({ key: newKey(), buyer: e.buyer || '', seller: e.seller || '' }));
    list.clearSelection();
    $('kb-tone-summary').value = tone.summary;
  }

  return { draw: list.draw, take };
}
