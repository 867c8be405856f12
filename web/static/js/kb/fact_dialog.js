// The knowledge base tab's fact dialog: a new fact or an edited one, with the
// check of a changed price that the seller must confirm before it is saved.
import { DEFAULT_UNIT, factAmount, factRule, factTypeLabel, needsPriceReview, priceChangeText } from './model.js';

export function init(ctx, facts) {
  const { $, http, state, banner, busy, safeMessage } = ctx;
  let editing = null;
  function open(fact) {
    editing = fact || null;
    const content = fact?.content || {};
    $('kb-fact-title').value = fact?.title || '';
    $('kb-fact-scope').value = fact?.scope || 'global';
    const type = $('kb-fact-type');
    if (fact && ![...type.options].some((o) => o.value === fact.fact_type)) type.add(new Option(factTypeLabel(fact.fact_type), fact.fact_type));
    type.value = fact?.fact_type || 'price';
    $('kb-fact-amount').value = factAmount(content);
    $('kb-fact-unit').value = content.unit || (fact ? '' : DEFAULT_UNIT);
    $('kb-fact-conditions').value = content.conditions || '';
    $('kb-fact-rule').value = factRule(content);
    $('kb-fact-review').hidden = true;
    $('kb-fact-reviewed').checked = false;
    $('kb-fact-error').textContent = '';
    $('kb-fact-dialog').showModal();
  }
  $('kb-fact-add').addEventListener('click', () => open(null));
  $('kb-fact-cancel').addEventListener('click', () => $('kb-fact-dialog').close());
  $('kb-fact-form').addEventListener('submit', (event) => {
    event.preventDefault();
    busy($('kb-fact-ok'), saveFact);
  });

  async function saveFact() {
    const error = (text) => { $('kb-fact-error').textContent = text; };
    const title = $('kb-fact-title').value.trim();
    if (!title) { error('请输入事实标题'); return; }
    const rawAmount = $('kb-fact-amount').value.trim();
    const content = {};
    if (rawAmount) {
      const amount = Number(rawAmount);
      if (!Number.isFinite(amount) || amount < 0) { error('请输入有效的金额数值（非负数）'); return; }
      content.amount = amount;
    }
    for (const [name, id] of [['unit', 'kb-fact-unit'], ['conditions', 'kb-fact-conditions'], ['rule', 'kb-fact-rule']]) {
      const value = $(id).value.trim();
      if (value) content[name] = value;
    }
    const fact = editing;
    const body = { title, scope: $('kb-fact-scope').value.trim() || 'global', fact_type: $('kb-fact-type').value,
      status: fact?.status || 'confirmed', content, account_scope: state.scope };
    if (fact) {
      body.fact_id = fact.fact_id;
      body.expected_revision = fact.revision;
      if (needsPriceReview(fact.content, content)) {
        if ($('kb-fact-review').hidden || !$('kb-fact-reviewed').checked) {
          $('kb-fact-review-text').textContent = priceChangeText(fact.content, content);
          $('kb-fact-review').hidden = false;
          error('请先核对并勾选确认价格变更。');
          return;
        }
        body.price_rule_reviewed = true;
      }
    }
    try {
      const answer = await http.postJson('/api/kb/facts/save', body);
      if (answer.success) {
        $('kb-fact-dialog').close();
        banner('success', answer.message || '事实已保存。');
        await facts.load();
        return;
      }
      if (answer.httpStatus === 409 || answer.code === 'revision_conflict') {
        $('kb-fact-dialog').close();
        facts.conflict(answer.detail);
        await facts.load();
        return;
      }
      if (answer.httpStatus === 422 || answer.code === 'price_rule_review_required') {
        $('kb-fact-review-text').textContent = answer.detail || priceChangeText(fact?.content, content);
        $('kb-fact-review').hidden = false;
        $('kb-fact-reviewed').checked = false;
        error('请先核对并勾选确认价格变更。');
        return;
      }
      error(safeMessage('保存失败，请稍后重试。', answer.message));
    } catch (failure) { error(safeMessage('保存失败，请稍后重试。', failure)); }
  }

  return { open };
}
