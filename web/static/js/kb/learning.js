// The knowledge base tab's learning from past conversations: read the
// conversation list from the marketplace, let the seller choose, let the
// model distil candidate pairs (and tone), import the chosen ones. A failure
// shows under whatever section is open; a marketplace that wants a new scan
// closes the dialog and routes to the authorisation button with a warning.
import { shownText } from '../error_text.js';
import { escapeHtml } from '../html_escape.js';
import { learningFailureText, learningLimit, sideLabel } from './model.js';
import { createPagedList } from './paged_list.js';

const LOGIN_CODES = ['history_learning_login_needed', 'authorization_not_verified', 'authorization_incomplete', 'authorization_expired'];
const LOGIN_WARNING = 'Korvel授权已失效，请重新扫码授权。';
// an answer or a status that asks for a new scan
const wantsScan = (answer) => Boolean(answer) && (LOGIN_CODES.includes(answer.code)
  || answer.status === 'login_needed' || answer.next_step === 'scan_login');

export function init(ctx) {
  const { $, win, http, state, banner, busy, safeMessage, timings } = ctx;
  const learn = { batch: '', conversations: [], timer: null, limit: 30, status: null };
  const conversations = createPagedList({
    doc: ctx.doc,
    ids: { body: 'kb-learn-conversations', pages: 'kb-learn-pages' },
    rows: () => learn.conversations,
    keyOf: (c) => c.id,
    renderRow: (c, selected) => `<li data-key="${escapeHtml(c.id)}"><label><input type="checkbox" data-select ${selected ? 'checked' : ''}>
      <strong>${escapeHtml(c.title || '未知会话')}</strong> <span class="pill">${escapeHtml(sideLabel(c))}</span>
      <span class="kb-preview">${escapeHtml((c.previews || []).join(' / '))}</span></label></li>`,
  });
  const learnSection = (name) => {
    for (const part of ['intro', 'select', 'loading', 'result']) $(`kb-learn-${part}`).hidden = part !== name;
  };
  const stopLearnPoll = () => { if (learn.timer) { win.clearTimeout(learn.timer); learn.timer = null; } };
  const showError = (text) => { $('kb-learn-error').textContent = text; };
  function toLogin(answer) {
    stopLearnPoll();
    $('kb-learn-dialog').close();
    // route first: the tab switch hides a banner shown before it
    ctx.routeToScanLogin();
    banner('warning', shownText(safeMessage, LOGIN_WARNING, (answer && answer.message) || LOGIN_WARNING));
  }
  $('kb-learn').addEventListener('click', () => {
    learnSection('intro');
    showError('');
    $('kb-learn-dialog').showModal();
  });
  $('kb-learn-close').addEventListener('click', () => $('kb-learn-dialog').close());
  $('kb-learn-dialog').addEventListener('close', () => {
    stopLearnPoll();
    http.postJson('/api/kb/history-learning/cancel', {}).catch(() => undefined);
  });
  function pollLearning(onStatus) {
    stopLearnPoll();
    const tick = async () => {
      let status;
      try { status = await http.getJson('/api/kb/history-learning/status'); } catch (error) {
        learnSection('intro');
        showError(safeMessage('读取学习状态失败，请稍后重试。', error));
        return;
      }
      if (wantsScan(status)) { toLogin(status); return; }
      if (onStatus(status) !== false) learn.timer = win.setTimeout(tick, timings.learnPoll);
    };
    learn.timer = win.setTimeout(tick, timings.learnPoll);
  }
  // Reads the conversation list (again: the limit chosen last time).
  async function discover(limit) {
    learn.limit = limit;
    showError('');
    let answer;
    try { answer = await http.postJson('/api/kb/history-learning/discover', { max_conversations: learn.limit }); } catch (error) {
      showError(safeMessage('读取会话失败，请稍后重试。', error)); return;
    }
    if (wantsScan(answer)) { toLogin(answer); return; }
    if (!answer.success) { showError(shownText(safeMessage, '读取会话失败，请稍后重试。', answer.message || '读取会话失败，请稍后重试。')); return; }
    learn.batch = answer.batch_id;
    learnSection('loading');
    $('kb-learn-progress').textContent = '正在读取会话列表…';
    pollLearning((status) => {
      if (status.status === 'discovering') { $('kb-learn-progress').textContent = '正在读取会话列表…'; return true; }
      if (status.status === 'awaiting_selection') {
        learn.batch = status.batch_id || learn.batch;
        learn.conversations = status.conversations || [];
        conversations.reset();
        learnSection('select');
        conversations.draw();
        return false;
      }
      learnSection('intro');
      showError(shownText(safeMessage, '读取会话失败，请稍后重试。', learningFailureText(status)));
      return false;
    });
  }
  $('kb-learn-discover').addEventListener('click', () => busy($('kb-learn-discover'), () => discover(learningLimit($('kb-learn-limit').value))));
  $('kb-learn-reread').addEventListener('click', () => busy($('kb-learn-reread'), () => discover(learn.limit)));
  $('kb-learn-selling').addEventListener('click', () => {
    conversations.select(learn.conversations.filter((c) => c.side === 'selling').map((c) => c.id));
  });
  $('kb-learn-preview').addEventListener('click', () => busy($('kb-learn-preview'), async () => {
    if (!conversations.selected().size) return;
    showError('');
    const answer = await http.postJson('/api/kb/history-learning/preview', { batch_id: learn.batch, conversations: [...conversations.selected()] }).catch((error) => ({ success: false, message: error.message }));
    if (wantsScan(answer)) { toLogin(answer); return; }
    // the selection stays on screen with the reason; the list can be read again from there
    if (!answer.success) { showError(shownText(safeMessage, '学习失败，请稍后重试。', answer.message || '学习失败，请稍后重试。')); return; }
    learnSection('loading');
    pollLearning((status) => {
      if (['scanning', 'preparing', 'building_preview', 'distilling'].includes(status.status)) {
        $('kb-learn-progress').textContent = status.status === 'distilling' ? (status.message || '大模型正在提炼…')
          : `正在读取第 ${status.conversations_scanned || 0}/${status.debug?.selected_count || conversations.selected().size} 个会话 · 已读取 ${status.records_read || 0} 条消息`;
        return true;
      }
      if (status.status === 'done') { showResult(status); return false; }
      if (status.status === 'idle') { learnSection('intro'); return false; }
      learnSection(status.status === 'failed' ? 'intro' : 'select');
      showError(shownText(safeMessage, '学习失败，请稍后重试。', learningFailureText(status)));
      return false;
    });
  }));
  function showResult(status) {
    learn.status = status;
    learnSection('result');
    $('kb-learn-summary').textContent = `扫描 ${status.conversations_scanned || 0} 个会话，跳过重复 ${status.duplicates_skipped || 0} 条，候选问答 ${(status.candidates || []).length} 条。`;
    $('kb-learn-banner').hidden = !status.auto_ingested;
    $('kb-learn-banner').textContent = status.auto_ingested ? (status.message || '大模型智能提炼完成并已自动生效！') : '';
    $('kb-learn-commit').textContent = status.auto_ingested ? '已自动入库生效 (支持随时回滚)' : '导入选中的问答';
    $('kb-learn-candidates').innerHTML = (status.candidates || []).map((c) => `<li data-candidate="${c.id}"><input type="checkbox" checked aria-label="选择">
      <input class="input kb-cand-q" value="${escapeHtml(c.q)}" aria-label="问题"><input class="input kb-cand-a" value="${escapeHtml(c.a)}" aria-label="答案"></li>`).join('');
    const style = status.style_profile || {};
    const hasStyle = Boolean(style.summary || (style.examples || []).length);
    $('kb-learn-style-row').hidden = !hasStyle;
    $('kb-learn-style-text').textContent = hasStyle ? `${style.summary || ''}（${(style.examples || []).length} 条样本）` : '';
  }
  $('kb-learn-commit').addEventListener('click', () => busy($('kb-learn-commit'), async () => {
    const candidates = [...$('kb-learn-candidates').querySelectorAll('li[data-candidate]')]
      .filter((li) => li.querySelector('input[type=checkbox]').checked)
      .map((li) => ({ id: Number(li.dataset.candidate), q: li.querySelector('.kb-cand-q').value, a: li.querySelector('.kb-cand-a').value }));
    const includeStyle = !$('kb-learn-style-row').hidden && $('kb-learn-style').checked;
    const answer = await http.postJson('/api/kb/history-learning/commit', { confirm: true, batch_id: learn.status?.batch_id, candidates, include_style_profile: includeStyle })
      .catch((error) => ({ success: false, message: error.message }));
    if (!answer.success) { showError(safeMessage('导入失败，请稍后重试。', answer.message)); return; }
    $('kb-learn-dialog').close();
    banner('success', answer.message || '导入成功！');
    state.domain = 'takeover_learning';
    await ctx.load({ keepBanner: true });
  }));

}
