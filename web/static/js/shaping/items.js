// Items tab: the item table (with the placeholder-image rule), the search,
// the edit dialog (floor price, condition, shipping, selling points, item
// questions), the sync from the marketplace, and beside the floor prices the
// approved price list of the knowledge base (read only here).
import { escapeHtml } from '../html_escape.js';
import { closeModal, openModal } from '../dialogs.js';

export const ITEM_TEXTS = Object.freeze({
  saved: '商品底价与属性规则保存成功。',
  savedCustomer: '商品资料保存成功。',
  saveFailed: '商品规则保存失败，请稍后重试。',
  loadFailed: '加载商品列表失败，请稍后重试。',
  syncing: '同步拉取中...',
  syncUnavailable: 'Korvel商品自动同步暂时不可用，已保留本地商品资料。你可以先手动维护标题、底价和常见问题；稍后我们会用网页同步方式补齐。',
  syncRisk: 'Korvel临时拒绝读取商品列表，请先在Korvel App 完成安全验证后再重试。',
  syncAuth: '授权可能已失效，请重新扫码授权后再同步商品。',
  syncFailed: '商品同步失败，请稍后重试；如果一直失败，请重新扫码授权。',
  noCover: '暂无封面',
});

// The approved price list as the items tab shows it: its badge and one line per entry.
export function priceListView(catalog) {
  const entries = catalog && catalog.configured && Array.isArray(catalog.items) ? catalog.items : [];
  if (!entries.length) return { badge: '未配置可用报价', lines: [] };
  const money = (value) => (typeof value === 'number' ? `¥${value}` : '');
  return {
    badge: `v${catalog.version} 生效中`,
    lines: entries.map((entry) => [entry.name, money(entry.price) + (entry.unit ? ` / ${entry.unit}` : ''), entry.conditions]
      .filter((part) => part && String(part).trim()).join(' · ')),
  };
}

// Covers that show nothing: empty, an SVG or GIF data URL, names of blank or
// spacer images, and the marketplace's 2×2 and 84×60 pixel images.
export function isPlaceholderImage(url) {
  const text = String(url ?? '').trim();
  if (!text) return true;
  const lower = text.toLowerCase();
  if (/^data:image\/(svg\+xml|gif)[;,]/.test(lower)) return true;
  if (/(blank|placeholder|transparent|spacer)/.test(lower)) return true;
  if (/(^|[^0-9])(2x2|84x60)([^0-9]|$)/.test(lower) || /-2-2\.|-84-60\./.test(lower)) return true;
  return false;
}

export function formatPrice(value) {
  const number = Number(value);
  return value === null || value === undefined || value === '' || !Number.isFinite(number) ? '' : `¥${number.toFixed(2)}`;
}

export function floorPriceText(item, developer) {
  const floor = Number(item.floor_price);
  if (item.floor_price !== null && item.floor_price !== undefined && floor > 0) return formatPrice(floor);
  return developer ? `${formatPrice(item.original_price)} (无)` : '未单独设置';
}

export function filterItems(items, query) {
  const needle = String(query ?? '').trim().toLowerCase();
  if (!needle) return items;
  return items.filter((item) => String(item.title ?? '').toLowerCase().includes(needle)
    || String(item.item_id ?? '').toLowerCase().includes(needle));
}

// Adds a selling point; empty and duplicate texts are ignored.
export function addSellingPoint(points, text) {
  const value = String(text ?? '').trim();
  if (!value || points.includes(value)) return points;
  return [...points, value];
}

export function cleanFaqs(rows) {
  return rows
    .map((row) => ({ q: String(row.q ?? '').trim(), a: String(row.a ?? '').trim() }))
    .filter((row) => row.q && row.a);
}

// What the page shows after a sync: { kind: 'success'|'warning'|'error', text }.
export function syncOutcome(answer, safeMessage) {
  if (answer && answer.success) return { kind: 'success', text: answer.message || '商品同步完成。' };
  const code = answer && answer.code;
  const message = answer && answer.message;
  if (code === 'items_sync_endpoint_unavailable') return { kind: 'warning', text: message || ITEM_TEXTS.syncUnavailable };
  if (code === 'risk_control' || (answer && answer.error === 'risk_control') || code === 'verification_required') {
    return { kind: 'error', text: message || ITEM_TEXTS.syncRisk };
  }
  if (code === 'authorization_expired' || code === 'authorization_required') {
    return { kind: 'error', text: message || ITEM_TEXTS.syncAuth };
  }
  return { kind: 'error', text: safeMessage(ITEM_TEXTS.syncFailed, message) };
}

function coverHtml(item) {
  if (isPlaceholderImage(item.first_pic_url)) return `<span class="item-cover item-cover--empty">${ITEM_TEXTS.noCover}</span>`;
  return `<img class="item-cover" src="${escapeHtml(item.first_pic_url)}" alt="" loading="lazy" referrerpolicy="no-referrer">`;
}

export function itemRowHtml(item, developer) {
  const id = developer ? escapeHtml(item.item_id) : `商品编号：${escapeHtml(item.item_id)}`;
  return `<tr data-item-id="${escapeHtml(item.item_id)}">
  <td>${coverHtml(item)}</td>
  <td><div class="item-title">${escapeHtml(item.title)}</div><div class="item-id mono">${id}</div></td>
  <td class="item-price">${formatPrice(item.original_price)}</td>
  <td class="item-floor">${escapeHtml(floorPriceText(item, developer))}</td>
  <td class="item-points">${(item.selling_points || []).length} 个</td>
  <td class="item-faqs">${(item.faqs || []).length} 组</td>
  <td><button type="button" class="button button--small button--ghost" data-item-edit>编辑</button></td>
</tr>`;
}

// deps: doc, win, developer, customer, getJson, postForm, postJson, safeMessage, showBanner,
// onTabEnter, setUnsavedEdits, onUnsavedDiscarded
export function initItemsTab(deps) {
  const { doc, developer, getJson, postJson, safeMessage } = deps;
  const $ = (id) => doc.getElementById(id);
  const body = $('items-body');
  const dialog = $('item-dialog');
  if (!body || !dialog) return null;
  let items = [];
  const dirty = (value) => deps.setUnsavedEdits('items', value);
  const notice = (text, kind = 'info') => {
    const node = $('items-notice');
    node.textContent = text;
    node.dataset.kind = kind;
    node.hidden = !text;
  };

  const itemDialog = createItemDialog({ ...deps, $, dialog, dirty, notice, reload: () => load() });

  function render() {
    const shown = filterItems(items, $('items-search').value);
    body.innerHTML = shown.map((item) => itemRowHtml(item, developer)).join('');
    $('items-empty').hidden = shown.length > 0;
  }

  async function loadPriceList() {
    let view;
    try {
      view = priceListView(await getJson('/api/pricing/catalog'));
    } catch {
      return; // the price list is secondary here; it stays as shown
    }
    $('items-price-badge').textContent = view.badge;
    $('items-price-list').innerHTML = view.lines.map((line) => `<li>${escapeHtml(line)}</li>`).join('');
  }

  async function load() {
    const prices = loadPriceList();
    try {
      const answer = await getJson('/api/items');
      if (!answer || !answer.success) throw new Error(answer && answer.message);
      items = Array.isArray(answer.items) ? answer.items : [];
      render();
    } catch (error) {
      notice(safeMessage(ITEM_TEXTS.loadFailed, error), 'error');
      await prices;
      return false;
    }
    await prices;
    return true;
  }

  async function sync() {
    const button = $('btn-items-sync');
    button.disabled = true;
    notice(ITEM_TEXTS.syncing, 'info');
    let outcome;
    try {
      const answer = await deps.postForm('/api/items/sync', {});
      outcome = syncOutcome(answer, safeMessage);
    } catch (error) {
      outcome = { kind: 'error', text: safeMessage(ITEM_TEXTS.syncFailed, error) };
    } finally {
      button.disabled = false;
    }
    notice(outcome.text, outcome.kind);
    await load();
  }

  $('items-search').addEventListener('input', render);
  $('btn-items-sync').addEventListener('click', sync);
  body.addEventListener('click', (event) => {
    const button = event.target.closest('[data-item-edit]');
    if (!button) return;
    const id = button.closest('[data-item-id]').dataset.itemId;
    const item = items.find((candidate) => candidate.item_id === id);
    if (item) itemDialog.open(item);
  });
  deps.onTabEnter('items', load);
  return { load };
}

// The item dialog: floor price, condition, shipping, selling points and the
// item's questions and answers; unsaved edits mark the tab.
function createItemDialog({ doc, developer, postJson, safeMessage, $, dialog, dirty, notice, reload, onUnsavedDiscarded }) {
  let current = null;
  let points = [];

  function renderPoints() {
    $('item-points').innerHTML = points.map((point, index) => `<li class="chip">${escapeHtml(point)}
<button type="button" class="chip__remove" data-point-index="${index}" aria-label="删除卖点">×</button></li>`).join('');
  }

  function faqRow(q = '', a = '') {
    const row = doc.createElement('div');
    row.className = 'faq-row';
    row.innerHTML = `<input class="input" data-faq="q" placeholder="买家问题" maxlength="1000">
<input class="input" data-faq="a" placeholder="回答" maxlength="1000">
<button type="button" class="button button--small button--ghost" data-faq-remove>删除</button>`;
    row.querySelector('[data-faq="q"]').value = q;
    row.querySelector('[data-faq="a"]').value = a;
    $('item-faqs').append(row);
  }

  function openDialog(item) {
    current = item;
    points = [...(item.selling_points || [])];
    $('item-preview-image').innerHTML = coverHtml(item);
    $('item-preview-title').textContent = item.title || '';
    $('item-preview-id').textContent = developer ? item.item_id : `商品编号：${item.item_id}`;
    $('item-preview-price').textContent = formatPrice(item.original_price);
    $('item-floor').value = item.floor_price ?? '';
    $('item-condition').value = item.condition || '';
    $('item-shipping').value = item.shipping || '';
    $('item-point-input').value = '';
    $('item-faqs').innerHTML = '';
    for (const faq of item.faqs || []) faqRow(faq.q, faq.a);
    $('item-dialog-hint').textContent = '';
    renderPoints();
    openModal(dialog);
  }

  function closeDialog() {
    current = null;
    dirty(false);
    closeModal(dialog);
  }

  function addPoint() {
    const input = $('item-point-input');
    const next = addSellingPoint(points, input.value);
    if (next !== points) dirty(true);
    points = next;
    input.value = '';
    renderPoints();
  }

  async function save() {
    if (!current) return;
    const rows = [...$('item-faqs').querySelectorAll('.faq-row')].map((row) => ({
      q: row.querySelector('[data-faq="q"]').value,
      a: row.querySelector('[data-faq="a"]').value,
    }));
    const floorText = $('item-floor').value.trim();
    const payload = {
      item_id: current.item_id,
      floor_price: floorText === '' ? null : Number(floorText),
      shipping: $('item-shipping').value,
      selling_points: points,
      faqs: cleanFaqs(rows),
    };
    const condition = $('item-condition');
    if (condition) payload.condition = condition.value;
    if (floorText !== '' && !Number.isFinite(payload.floor_price)) {
      $('item-dialog-hint').textContent = '底价必须是数字';
      return;
    }
    try {
      const answer = await postJson('/api/items/save', payload);
      if (!answer || !answer.success) {
        $('item-dialog-hint').textContent = safeMessage(ITEM_TEXTS.saveFailed, answer && answer.message);
        return;
      }
      closeDialog();
      notice(developer ? (answer.message || ITEM_TEXTS.saved) : ITEM_TEXTS.savedCustomer, 'success');
      const link = $('items-dashboard-link');
      if (link) link.hidden = developer;
      await reload();
    } catch (error) {
      $('item-dialog-hint').textContent = safeMessage(ITEM_TEXTS.saveFailed, error);
    }
  }

  $('btn-item-point-add').addEventListener('click', addPoint);
  $('item-point-input').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      addPoint();
    }
  });
  $('item-points').addEventListener('click', (event) => {
    const button = event.target.closest('[data-point-index]');
    if (!button) return;
    points = points.filter((_, index) => index !== Number(button.dataset.pointIndex));
    dirty(true);
    renderPoints();
  });
  $('btn-item-faq-add').addEventListener('click', () => { faqRow(); dirty(true); });
  $('item-faqs').addEventListener('click', (event) => {
    const button = event.target.closest('[data-faq-remove]');
    if (!button) return;
    button.closest('.faq-row').remove();
    dirty(true);
  });
  dialog.addEventListener('input', () => dirty(true));
  dialog.addEventListener('cancel', () => dirty(false));
  $('btn-item-save').addEventListener('click', save);
  $('btn-item-cancel').addEventListener('click', closeDialog);
  onUnsavedDiscarded('items', () => { if (current) closeDialog(); });
  return { open: openDialog };
}
