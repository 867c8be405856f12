// The knowledge base tab: pairs by domain with paging and selection, the
// tone panel, the order message, the compiled style text, facts with their
// revisions, the approved price list, export and import, and learning from
// past conversations. Pairs and tone samples are edited here and written by
// their save buttons; everything else is written one item at a time.
import { escapeHtml } from '../html_escape.js';
import {
  ALL_DOMAIN, DEFAULT_UNIT, DOMAINS, FACTS_COLLAPSED_KEY, HIGH_PRIORITY, PAGE_SIZES, TONE_DOMAIN,
  clampPage, domainLabel, factAmount, factRule, factTopic, factTypeLabel, filterPairs, isHighPriority,
  learningFailureText, learningLimit, needsPriceReview, nextPairId, pageCount, pageInfo, pageSlice, pageWindow,
  priceChangeText, selectAll, sideLabel, styleBadge, togglePage,
} from './model.js';

const TIMINGS = { synthPoll: 2000, synthPolls: 30, pricePoll: 1000, priceDeadline: 180000, learnPoll: 1500, savedMark: 3000 };

export function initKbTab({ doc, win, customer, developer, http, showBanner, safeMessage, onTabEnter, onTabRefresh,
  setUnsaved, onUnsavedDiscarded, switchTab, routeToScanLogin }) {
  const $ = (id) => doc.getElementById(id);
  if (!$('panel-kb')) return null;
  const timings = { ...TIMINGS, ...(win.__korvelKbTimings || {}) };
  const storage = win.localStorage;
  const state = {
    scope: '', pairs: [], domain: ALL_DOMAIN, search: '', page: 1, size: 10, selected: new Set(),
    tone: { summary: '', samples: [] }, tonePage: 1, toneSize: 10, toneSelected: new Set(), toneKey: 0,
    facts: [], editingPair: null, editingSample: null, editingFact: null, orderEdited: false, promptEditing: false,
    learn: { batch: '', conversations: [], chosen: new Set(), page: 1, timer: null, limit: 30, status: null },
  };
  let dirty = false;
  const banner = (type, text, options) => showBanner(text, type, options);
  const fail = (fallback, detail) => banner('error', safeMessage(fallback, detail));
  const markDirty = (value) => {
    dirty = value;
    $('kb-unsaved').hidden = !value;
    setUnsaved('kb', value);
  };
  onUnsavedDiscarded('kb', () => { dirty = false; $('kb-unsaved').hidden = true; });
  const busy = async (button, work) => {
    if (button.disabled) return;
    button.disabled = true;
    try { await work(); } finally { button.disabled = false; }
  };

  // -- domains and the pair table ------------------------------------------------------------

  function drawDomains() {
    const items = [{ name: ALL_DOMAIN, label: '📁 全部规则' }, ...DOMAINS.map((d) => ({ name: d.name, label: domainLabel(d.name, developer) })),
      { name: TONE_DOMAIN, label: '🎨 语气风格' }];
    $('kb-domains').innerHTML = items.map((item) => `<button type="button" class="chip${item.name === state.domain ? ' is-active' : ''}" role="tab" data-domain="${item.name}" aria-selected="${item.name === state.domain}">${escapeHtml(item.label)}</button>`).join('');
    const options = DOMAINS.map((d) => `<option value="${d.name}">${escapeHtml(domainLabel(d.name, developer))}</option>`).join('');
    $('kb-pair-domain').innerHTML = options;
  }

  const filtered = () => filterPairs(state.pairs, state.domain, state.search);

  function drawPager(container, info, page, count, onPage) {
    container.innerHTML = pageWindow(page, count).map((n) => (n === '…' ? '<span class="kb-gap">…</span>'
      : `<button type="button" class="btn btn--small${n === page ? ' is-active' : ''}" data-page="${n}">${n}</button>`)).join('');
    info.textContent = pageInfo(page, count);
    container.onclick = (event) => {
      const button = event.target.closest('[data-page]');
      if (button) onPage(Number(button.dataset.page));
    };
  }

  function drawPairs() {
    const tone = state.domain === TONE_DOMAIN;
    $('kb-pairs-view').hidden = tone;
    $('kb-tone-view').hidden = !tone;
    if (tone) { drawTone(); return; }
    const rows = filtered();
    state.page = clampPage(state.page, rows.length, state.size);
    const visible = pageSlice(rows, state.page, state.size);
    $('kb-rows').innerHTML = visible.map((pair) => `<tr data-id="${pair.id}">
      <td><input type="checkbox" class="kb-row-check" ${state.selected.has(pair.id) ? 'checked' : ''} aria-label="选择"></td>
      <td class="kb-q">${escapeHtml(pair.q)}</td><td class="kb-a">${escapeHtml(pair.a)}</td>
      <td>${escapeHtml(domainLabel(pair.domain, developer))}</td><td>${isHighPriority(pair.priority) ? '高' : '普通'}</td>
      <td><button type="button" class="btn btn--small" data-edit="${pair.id}">编辑</button>
        <button type="button" class="btn btn--small btn--danger" data-delete="${pair.id}">删除</button></td></tr>`).join('');
    $('kb-empty').hidden = rows.length > 0;
    $('kb-page-check').checked = visible.length > 0 && visible.every((pair) => state.selected.has(pair.id));
    $('kb-selected-count').textContent = `已选 ${state.selected.size} 条`;
    drawPager($('kb-pages'), $('kb-page-info'), state.page, pageCount(rows.length, state.size), (page) => { state.page = page; drawPairs(); });
  }

  function draw() {
    drawDomains();
    drawPairs();
  }

  $('kb-domains').addEventListener('click', (event) => {
    const button = event.target.closest('[data-domain]');
    if (!button) return;
    state.domain = button.dataset.domain;
    state.page = 1;
    draw();
  });
  $('kb-search').addEventListener('input', () => { state.search = $('kb-search').value; drawPairs(); });
  $('kb-page-size').addEventListener('change', () => { state.size = Number($('kb-page-size').value) || PAGE_SIZES[0]; drawPairs(); });
  $('kb-select-all').addEventListener('click', () => { state.selected = selectAll(state.selected, filtered().map((p) => p.id)); drawPairs(); });
  $('kb-clear-selection').addEventListener('click', () => { state.selected = new Set(); drawPairs(); });
  $('kb-page-check').addEventListener('change', () => {
    state.selected = togglePage(state.selected, pageSlice(filtered(), state.page, state.size).map((p) => p.id));
    drawPairs();
  });
  $('kb-rows').addEventListener('change', (event) => {
    const row = event.target.closest('tr[data-id]');
    if (!row || !event.target.classList.contains('kb-row-check')) return;
    const id = Number(row.dataset.id);
    if (event.target.checked) state.selected.add(id); else state.selected.delete(id);
    drawPairs();
  });
  $('kb-rows').addEventListener('click', (event) => {
    const edit = event.target.closest('[data-edit]');
    const remove = event.target.closest('[data-delete]');
    if (edit) openPairDialog(state.pairs.find((p) => p.id === Number(edit.dataset.edit)));
    if (remove && win.confirm('确认删除此话术条目？')) {
      const id = Number(remove.dataset.delete);
      state.pairs = state.pairs.filter((p) => p.id !== id);
      state.selected.delete(id);
      markDirty(true);
      drawPairs();
    }
  });
  $('kb-bulk-delete').addEventListener('click', () => {
    const count = state.selected.size;
    if (!count) return;
    if (!win.confirm(`确定删除已选 ${count} 条常见问答？删除后请点击「保存并同步」才会写入。`)) return;
    state.pairs = state.pairs.filter((p) => !state.selected.has(p.id));
    state.selected = new Set();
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
      await load({ keepBanner: true });
      if (answer.cloud_sync && answer.cloud_sync.ok === false) {
        $('kb-sync-warning').textContent = `⚠️ 本地已保存成功，但云端备份同步失败：${answer.cloud_sync.message || ''}，稍后会自动重试。`;
        $('kb-sync-warning').hidden = false;
      }
    } catch (error) { fail(fallback, error); }
  }));

  // -- tone panel -----------------------------------------------------------------------------

  function drawTone() {
    const samples = state.tone.samples;
    state.tonePage = clampPage(state.tonePage, samples.length, state.toneSize);
    const visible = pageSlice(samples, state.tonePage, state.toneSize);
    $('kb-tone-rows').innerHTML = visible.map((s) => `<tr data-key="${s.key}">
      <td><input type="checkbox" class="kb-tone-check" ${state.toneSelected.has(s.key) ? 'checked' : ''} aria-label="选择"></td>
      <td>${escapeHtml(s.buyer)}</td><td>${escapeHtml(s.seller)}</td>
      <td><button type="button" class="btn btn--small" data-edit="${s.key}">编辑</button>
      <button type="button" class="btn btn--small btn--danger" data-delete="${s.key}">删除</button></td></tr>`).join('');
    $('kb-tone-page-check').checked = visible.length > 0 && visible.every((s) => state.toneSelected.has(s.key));
    drawPager($('kb-tone-pages'), $('kb-tone-page-info'), state.tonePage, pageCount(samples.length, state.toneSize), (page) => { state.tonePage = page; drawTone(); });
  }
  const newKey = () => { state.toneKey += 1; return `s${state.toneKey}`; };
  $('kb-tone-page-size').addEventListener('change', () => { state.toneSize = Number($('kb-tone-page-size').value) || 10; drawTone(); });
  $('kb-tone-select-all').addEventListener('click', () => { state.toneSelected = selectAll(state.toneSelected, state.tone.samples.map((s) => s.key)); drawTone(); });
  $('kb-tone-clear').addEventListener('click', () => { state.toneSelected = new Set(); drawTone(); });
  $('kb-tone-page-check').addEventListener('change', () => {
    state.toneSelected = togglePage(state.toneSelected, pageSlice(state.tone.samples, state.tonePage, state.toneSize).map((s) => s.key));
    drawTone();
  });
  $('kb-tone-rows').addEventListener('change', (event) => {
    const row = event.target.closest('tr[data-key]');
    if (!row) return;
    if (event.target.checked) state.toneSelected.add(row.dataset.key); else state.toneSelected.delete(row.dataset.key);
    drawTone();
  });
  $('kb-tone-rows').addEventListener('click', (event) => {
    const edit = event.target.closest('[data-edit]');
    const remove = event.target.closest('[data-delete]');
    if (edit) openToneDialog(state.tone.samples.find((s) => s.key === edit.dataset.edit));
    if (remove && win.confirm('确认删除此语气样本？')) {
      state.tone.samples = state.tone.samples.filter((s) => s.key !== remove.dataset.delete);
      state.toneSelected.delete(remove.dataset.delete);
      drawTone();
    }
  });
  $('kb-tone-bulk-delete').addEventListener('click', () => {
    const count = state.toneSelected.size;
    if (!count || !win.confirm(`确定删除已选 ${count} 条语气样本？删除后请点击「保存语气风格」才会写入。`)) return;
    state.tone.samples = state.tone.samples.filter((s) => !state.toneSelected.has(s.key));
    state.toneSelected = new Set();
    drawTone();
  });
  function openToneDialog(sample) {
    state.editingSample = sample || null;
    $('kb-tone-buyer').value = sample ? sample.buyer : '';
    $('kb-tone-seller').value = sample ? sample.seller : '';
    $('kb-tone-error').textContent = '';
    $('kb-tone-dialog').showModal();
  }
  $('kb-tone-add').addEventListener('click', () => openToneDialog(null));
  $('kb-tone-cancel').addEventListener('click', () => $('kb-tone-dialog').close());
  $('kb-tone-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const seller = $('kb-tone-seller').value;
    if (!seller.trim()) { $('kb-tone-error').textContent = '卖家回复不能为空。'; return; }
    const buyer = $('kb-tone-buyer').value;
    if (state.editingSample) Object.assign(state.editingSample, { buyer, seller });
    else state.tone.samples.push({ key: newKey(), buyer, seller });
    $('kb-tone-dialog').close();
    drawTone();
  });
  $('kb-tone-save').addEventListener('click', () => busy($('kb-tone-save'), async () => {
    const examples = state.tone.samples.filter((s) => s.seller.trim()).map((s) => ({ buyer: s.buyer.trim(), seller: s.seller.trim() }));
    try {
      const answer = await http.postJson('/api/kb/style-profile/save', { account_scope: state.scope, summary: $('kb-tone-summary').value.trim(), examples });
      if (!answer.success) { fail('语气风格保存失败，请稍后重试。', answer.message); return; }
      banner('success', answer.message || '语气风格已保存');
      takeTone(answer.style_profile);
      drawTone();
    } catch (error) { fail('语气风格保存失败，请稍后重试。', error); }
  }));
  function takeTone(profile) {
    state.tone.summary = profile?.summary || '';
    state.tone.samples = (profile?.examples || []).map((e) => ({ key: newKey(), buyer: e.buyer || '', seller: e.seller || '' }));
    state.toneSelected = new Set();
    $('kb-tone-summary').value = state.tone.summary;
  }

  // -- order message --------------------------------------------------------------------------

  $('kb-order-template').addEventListener('input', () => { state.orderEdited = true; });
  $('kb-order-enabled').addEventListener('change', () => { state.orderEdited = true; });
  async function loadOrder() {
    if (state.orderEdited) return;
    try {
      const answer = await http.getJson('/api/settings/preferences');
      const prefs = answer.preferences || answer;
      $('kb-order-enabled').checked = prefs.post_order_reply_enabled !== false;
      $('kb-order-template').value = prefs.post_order_reply_template || '';
    } catch { $('kb-order-hint').textContent = '拍下话术暂时无法加载，请刷新后重试。'; }
  }
  $('kb-order-save').addEventListener('click', () => busy($('kb-order-save'), async () => {
    const enabled = $('kb-order-enabled').checked;
    const template = $('kb-order-template').value.trim();
    if (enabled && !template) { banner('warning', '请填写拍下后要发送的话术，或先关闭自动回复。'); return; }
    try {
      const answer = await http.postJson('/api/settings/preferences', { post_order_reply_enabled: enabled, post_order_reply_template: template });
      if (!answer.success) { fail('保存失败，请稍后重试。', answer.message); return; }
      state.orderEdited = false;
      $('kb-order-hint').textContent = '已保存';
      banner('success', '拍下后的自动回复已保存。');
    } catch (error) { fail('保存失败，请稍后重试。', error); }
  }));

  // -- compiled style text and facts -----------------------------------------------------------

  $('kb-prompt').addEventListener('focus', () => { state.promptEditing = true; });
  $('kb-prompt').addEventListener('blur', () => { state.promptEditing = false; });
  $('kb-prompt-save').addEventListener('click', () => busy($('kb-prompt-save'), async () => {
    try {
      const answer = await http.postJson('/api/kb/prompt/save', { account_scope: state.scope, compiled_prompt: $('kb-prompt').value.trim() });
      if (!answer.success) { fail('保存失败，请稍后重试。', answer.message); return; }
      banner('success', '✅ 沟通风格与习惯原则已保存，AI 自动生效！');
      $('kb-prompt-saved').hidden = false;
      win.setTimeout(() => { $('kb-prompt-saved').hidden = true; }, timings.savedMark);
      loadFacts();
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

  async function loadFacts() {
    const query = state.scope ? `?account_scope=${encodeURIComponent(state.scope)}` : '';
    try {
      const answer = await http.getJson(`/api/kb/facts${query}`);
      state.facts = answer.facts || [];
      if (!state.promptEditing) $('kb-prompt').value = answer.compiled_prompt || '';
      $('kb-style-badge').textContent = styleBadge(answer.meta, answer.compiled_prompt);
      drawFacts();
    } catch { /* the facts stay as shown */ }
  }

  function drawFacts() {
    const shown = state.facts.filter((f) => f.status === 'confirmed');
    const drafts = state.facts.filter((f) => f.status === 'draft').length;
    $('kb-facts-confirm-all').textContent = drafts ? `全部确认生效 (${drafts})` : '全部确认生效';
    $('kb-fact-list').innerHTML = shown.map((fact) => {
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
    }).join('');
  }

  function conflict(text) {
    $('kb-fact-conflict').textContent = text || '这条事实已在别处修改，已重新加载最新内容。';
    $('kb-fact-conflict').hidden = false;
  }

  async function setStatus(fact, action, wanted) {
    const answer = await http.postJson(`/api/kb/facts/${action}`, { fact_id: fact.fact_id, expected_revision: fact.revision, account_scope: state.scope });
    if (answer.success) return true;
    if (answer.httpStatus === 409 || answer.code === 'revision_conflict') {
      await loadFacts();
      const now = state.facts.find((f) => f.fact_id === fact.fact_id);
      if (now && now.status === wanted) return true;
      conflict(answer.detail);
      return false;
    }
    fail('操作失败，请稍后重试。', answer.message);
    return false;
  }

  $('kb-fact-list').addEventListener('click', async (event) => {
    const edit = event.target.closest('[data-fact-edit]');
    const revoke = event.target.closest('[data-fact-revoke]');
    if (edit) openFactDialog(state.facts.find((f) => f.fact_id === Number(edit.dataset.factEdit)));
    if (revoke) {
      const fact = state.facts.find((f) => f.fact_id === Number(revoke.dataset.factRevoke));
      if (fact && await setStatus(fact, 'revoke', 'revoked')) { banner('success', '已撤销。'); await loadFacts(); }
    }
  });
  $('kb-facts-confirm-all').addEventListener('click', () => busy($('kb-facts-confirm-all'), async () => {
    let count = 0;
    for (const fact of state.facts.filter((f) => f.status === 'draft')) {
      try { if (await setStatus(fact, 'confirm', 'confirmed')) count += 1; } catch { /* counted as not done */ }
    }
    banner('success', `✅ 已批量确认生效 ${count} 条事实规则！AI 已自动加载。`);
    await loadFacts();
  }));

  function openFactDialog(fact) {
    state.editingFact = fact || null;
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
  $('kb-fact-add').addEventListener('click', () => openFactDialog(null));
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
    const fact = state.editingFact;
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
        await loadFacts();
        return;
      }
      if (answer.httpStatus === 409 || answer.code === 'revision_conflict') {
        $('kb-fact-dialog').close();
        conflict(answer.detail);
        await loadFacts();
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

  $('kb-synthesize').addEventListener('click', () => busy($('kb-synthesize'), async () => {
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
  }));

  // -- price list ----------------------------------------------------------------------------

  async function loadPrices() {
    try {
      const catalog = await http.getJson('/api/pricing/catalog');
      const configured = catalog.configured && (catalog.items || []).length > 0;
      $('kb-price-badge').textContent = configured ? `v${catalog.version} 生效中` : '未配置可用报价';
      if (configured) {
        if (!$('kb-price-text').value) $('kb-price-text').value = catalog.raw_text || '';
        $('kb-price-summary').textContent = `${catalog.summary || ''} 已核准 ${catalog.items.length} 条规格`;
      }
    } catch { /* stays as shown */ }
  }
  $('kb-price-save').addEventListener('click', () => busy($('kb-price-save'), async () => {
    const status = $('kb-price-status');
    const raw = $('kb-price-text').value;
    if (!raw.trim()) { status.textContent = '请先输入或粘贴自然语言价目表内容'; return; }
    let answer;
    try { answer = await http.postJson('/api/pricing/catalog', { raw_text: raw }); } catch (error) { status.textContent = safeMessage('保存失败，请稍后重试。', error); return; }
    if (!answer.success || !answer.task_id) { status.textContent = safeMessage('保存失败，请稍后重试。', answer.message); return; }
    const started = Date.now();
    while (Date.now() - started < timings.priceDeadline) {
      let task;
      try {
        task = (await http.getJson(`/api/pricing/catalog/task?task_id=${encodeURIComponent(answer.task_id)}`)).task;
      } catch (error) {
        if (error.status === 404) { status.textContent = '没有查到这次解析任务，请重新点击保存并AI学习。'; return; }
        if (error.status) { status.textContent = error.body?.message || `查询学习状态失败（HTTP ${error.status}），请重新登录后再试。`; return; }
        status.textContent = '正在重新连接并查询学习状态…';
        await new Promise((resolve) => win.setTimeout(resolve, timings.pricePoll));
        continue;
      }
      if (!task) { status.textContent = '没有查到这次解析任务，请重新点击保存并AI学习。'; return; }
      if (task.status === 'succeeded') {
        status.textContent = task.result?.message || '价目表已成功解析并生效！';
        await loadPrices();
        return;
      }
      if (task.status === 'failed') { status.textContent = task.error_message || '解析结果未能通过来源校验，旧版本保持不变'; return; }
      if (task.status === 'superseded') { status.textContent = '这次解析已被新的提交替代，请检查最新任务状态。'; return; }
      const seconds = Number.isFinite(task.elapsed_seconds) ? Math.round(task.elapsed_seconds) : Math.round((Date.now() - started) / 1000);
      status.textContent = `AI 深度理解解析中 (${seconds}s)...`;
      await new Promise((resolve) => win.setTimeout(resolve, timings.pricePoll));
    }
    status.textContent = '解析任务仍在后台运行，但客户端等待已超时；请稍后重新打开价目表查看结果。';
  }));

  // -- export and import ------------------------------------------------------------------------

  $('kb-export').addEventListener('click', () => busy($('kb-export'), async () => {
    if (!state.scope) { banner('warning', '请先完成Korvel扫码授权，再导出个人知识库。'); return; }
    try {
      const pack = await http.getJson(`/api/kb/export?account_scope=${encodeURIComponent(state.scope)}`);
      if (!pack || !pack.format) { fail('导出失败，请稍后重试。'); return; }
      const blob = new win.Blob([JSON.stringify(pack, null, 2)], { type: 'application/json' });
      const link = doc.createElement('a');
      link.href = win.URL.createObjectURL(blob);
      link.download = 'tarnbo-personal-kb.tbkb.json';
      doc.body.appendChild(link);
      link.click();
      link.remove();
      win.setTimeout(() => win.URL.revokeObjectURL(link.href), 1000);
      banner('success', '已导出个人知识库：文件只包含学习到的问答和语气风格，不含账号或登录信息。');
    } catch (error) { fail('导出失败，请稍后重试。', error); }
  }));
  $('kb-import').addEventListener('click', () => {
    if (!state.scope) { banner('warning', '请先完成Korvel扫码授权，再导入个人知识库。'); return; }
    if (!win.confirm('导入会替换当前账号的全部学习问答和语气风格。系统会保留本地问答备份。确定继续吗？')) return;
    $('kb-import-file').value = '';
    $('kb-import-file').click();
  });
  $('kb-import-file').addEventListener('change', async () => {
    const file = $('kb-import-file').files[0];
    if (!file) return;
    let pack;
    try { pack = JSON.parse(await file.text()); } catch { banner('error', '个人知识库导入失败，请选择由Tarnbo导出的文件。'); return; }
    try {
      const answer = await http.postJson('/api/kb/import', { account_scope: state.scope, pack, confirm_replace: true });
      if (!answer.success) { banner('error', '个人知识库导入失败，请检查文件后重试。'); return; }
      banner('success', answer.message || '个人知识库已导入。');
      await load({ keepBanner: true });
    } catch { banner('error', '个人知识库导入失败，请检查文件后重试。'); }
  });

  // -- learning from past conversations ----------------------------------------------------------

  const learn = state.learn;
  const learnSection = (name) => {
    for (const part of ['intro', 'select', 'loading', 'result']) $(`kb-learn-${part}`).hidden = part !== name;
  };
  const stopLearnPoll = () => { if (learn.timer) { win.clearTimeout(learn.timer); learn.timer = null; } };
  const loginCodes = ['history_learning_login_needed', 'authorization_not_verified', 'authorization_incomplete', 'authorization_expired'];
  function toLogin() {
    stopLearnPoll();
    $('kb-learn-dialog').close();
    routeToScanLogin();
  }
  $('kb-learn').addEventListener('click', () => {
    learnSection('intro');
    $('kb-learn-error').textContent = '';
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
        $('kb-learn-error').textContent = safeMessage('读取学习状态失败，请稍后重试。', error);
        return;
      }
      if (onStatus(status) !== false) learn.timer = win.setTimeout(tick, timings.learnPoll);
    };
    learn.timer = win.setTimeout(tick, timings.learnPoll);
  }
  $('kb-learn-discover').addEventListener('click', () => busy($('kb-learn-discover'), async () => {
    learn.limit = learningLimit($('kb-learn-limit').value);
    let answer;
    try { answer = await http.postJson('/api/kb/history-learning/discover', { max_conversations: learn.limit }); } catch (error) {
      $('kb-learn-error').textContent = safeMessage('读取会话失败，请稍后重试。', error); return;
    }
    if (loginCodes.includes(answer.code) || answer.status === 'login_needed') { toLogin(); return; }
    if (!answer.success) { $('kb-learn-error').textContent = safeMessage('读取会话失败，请稍后重试。', answer.message); return; }
    learn.batch = answer.batch_id;
    learnSection('loading');
    $('kb-learn-progress').textContent = '正在读取会话列表…';
    pollLearning((status) => {
      if (status.status === 'discovering') { $('kb-learn-progress').textContent = '正在读取会话列表…'; return true; }
      if (status.status === 'awaiting_selection') {
        learn.batch = status.batch_id || learn.batch;
        learn.conversations = status.conversations || [];
        learn.chosen = new Set();
        learn.page = 1;
        learnSection('select');
        drawConversations();
        return false;
      }
      if (status.status === 'login_needed') { toLogin(); return false; }
      learnSection('intro');
      $('kb-learn-error').textContent = learningFailureText(status);
      return false;
    });
  }));
  function drawConversations() {
    const visible = pageSlice(learn.conversations, learn.page, 10);
    $('kb-learn-conversations').innerHTML = visible.map((c) => `<li><label><input type="checkbox" data-conv="${escapeHtml(c.id)}" ${learn.chosen.has(c.id) ? 'checked' : ''}>
      <strong>${escapeHtml(c.title || '未知会话')}</strong> <span class="pill">${escapeHtml(sideLabel(c))}</span>
      <span class="kb-preview">${escapeHtml((c.previews || []).join(' / '))}</span></label></li>`).join('');
    const count = pageCount(learn.conversations.length, 10);
    $('kb-learn-pages').innerHTML = pageWindow(learn.page, count).map((n) => (n === '…' ? '…'
      : `<button type="button" class="btn btn--small${n === learn.page ? ' is-active' : ''}" data-page="${n}">${n}</button>`)).join('');
  }
  $('kb-learn-pages').addEventListener('click', (event) => {
    const button = event.target.closest('[data-page]');
    if (button) { learn.page = Number(button.dataset.page); drawConversations(); }
  });
  $('kb-learn-conversations').addEventListener('change', (event) => {
    const id = event.target.dataset.conv;
    if (!id) return;
    if (event.target.checked) learn.chosen.add(id); else learn.chosen.delete(id);
  });
  $('kb-learn-selling').addEventListener('click', () => {
    for (const c of learn.conversations) if (c.side === 'selling') learn.chosen.add(c.id);
    drawConversations();
  });
  $('kb-learn-preview').addEventListener('click', () => busy($('kb-learn-preview'), async () => {
    if (!learn.chosen.size) return;
    const answer = await http.postJson('/api/kb/history-learning/preview', { batch_id: learn.batch, conversations: [...learn.chosen] }).catch((error) => ({ success: false, message: error.message }));
    if (!answer.success) { learnSection('intro'); $('kb-learn-error').textContent = safeMessage('学习失败，请稍后重试。', answer.message); return; }
    learnSection('loading');
    pollLearning((status) => {
      if (['scanning', 'preparing', 'building_preview', 'distilling'].includes(status.status)) {
        $('kb-learn-progress').textContent = status.status === 'distilling' ? (status.message || '大模型正在提炼…')
          : `正在读取第 ${status.conversations_scanned || 0}/${status.debug?.selected_count || learn.chosen.size} 个会话 · 已读取 ${status.records_read || 0} 条消息`;
        return true;
      }
      if (status.status === 'done') { showResult(status); return false; }
      if (status.status === 'idle') { learnSection('intro'); return false; }
      learnSection(status.status === 'failed' ? 'intro' : 'select');
      $('kb-learn-error').textContent = learningFailureText(status);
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
    if (!answer.success) { $('kb-learn-summary').textContent = safeMessage('导入失败，请稍后重试。', answer.message); return; }
    $('kb-learn-dialog').close();
    banner('success', answer.message || '导入成功！');
    state.domain = 'takeover_learning';
    await load({ keepBanner: true });
  }));

  // -- loading ---------------------------------------------------------------------------------

  let loadGeneration = 0;
  async function load({ keepBanner = false } = {}) {
    loadGeneration += 1;
    const generation = loadGeneration;
    try {
      const answer = await http.getJson('/api/kb');
      if (generation !== loadGeneration) return; // a newer load is under way
      state.scope = answer.account_scope || '';
      state.pairs = (answer.kb || []).map((p) => ({ ...p }));
      state.selected = new Set();
      state.page = 1;
      markDirty(false);
      $('kb-sync-warning').hidden = true;
      takeTone(answer.style_profile);
      draw();
    } catch (error) {
      if (!keepBanner) fail(customer ? '加载常见问答失败，请稍后重试。' : '加载知识库失败，请稍后重试。', error);
      return;
    }
    await Promise.all([loadOrder(), loadFacts(), loadPrices()]);
  }

  onTabEnter('kb', () => (dirty ? undefined : load()));
  onTabRefresh('kb', () => load());
  return { load, state };
}
