// The conversation workspace on a page: the list, the open conversation, the
// seller's actions and the live events. The workbench's chat tab and the
// operator page both build one; `operator: true` selects the operator page's
// variant (its list, labels, events and sending rules).
import {
  OPERATOR_SEARCH_FIELDS, WORKBENCH_SEARCH_FIELDS, conversationId, detailSubtitle, detailTitle,
  emptyListText, emptyMessagesText, filterList, idsFromMessages, listTag, listTitle, mergeHistory,
  mergeMessages, mergeSnapshot, messageBody, messageFromEvent, messageLabel, previewOf, receptionTag,
  relativeTime, lastTimeOf, sortNewestFirst, parseTime, MERCHANT_REASON, PAID_REASON,
} from './model.js';
import { createCommandFollower } from './command_follow.js';
import { escapeHtml } from '../html_escape.js';
import { createLiveEvents, eventsUrl } from './live_events.js';
import { attachDraft } from './draft.js';

export const NARROW_SCREEN_PX = 768;
export const HINT_CLEAR_MS = 4000;
export const LIST_REFRESH_MS = 30000;
export const METRICS_REFRESH_GAP_MS = 1000;

export const CONFIRM_RESTORE = '确定要重新开启该会话的 AI 自动接待吗？解除后 AI 将继续自动回复买家新消息。';
export const CONFIRM_STOP = '确定要结束该会话的自动接待吗？结束之后程序将不再自动回复买家新消息。';
export const CANNOT_SEND_HINT = '暂时不能发送：还没收到买家消息，等买家先发一条后会自动激活';
export const OPERATOR_CANNOT_SEND_HINT = '暂时不能发送：还没收到买家的 user_id';
const ACTION_FALLBACK = '操作失败，请稍后重试。';

const encode = (id) => encodeURIComponent(id);
const timeOf = (message) => {
  const value = parseTime(message.timestamp ?? message.ts);
  return Number.isFinite(value) ? value : 0;
};
const byTime = (a, b) => timeOf(a) - timeOf(b);

// deps:
//   doc, win                     the page
//   root                         element holding the workspace markup
//   customer                     customer display mode (labels)
//   operator                     the operator page's variant
//   getJson, postForm            requests (through http_client)
//   safeMessage(fallback, detail)   the error-text rule
//   confirm(text)                confirmation dialogs
//   isVisible()                  whether the workspace is on screen (30 s refresh)
//   onServiceEvent(event)        service notices (banners, verification)
//   refreshMetrics()             dashboard counters after changes
//   liveUrl                      the event socket's address (default: this page's)
export function createChatWorkspace(deps) {
  const {
    doc, win, root, customer = false, operator = false, getJson, postForm,
    safeMessage = (fallback, detail) => (detail ? `${fallback}：${detail?.message ?? detail}` : fallback),
    confirm = (textValue) => win.confirm(textValue), isVisible = () => true, onServiceEvent = () => {},
    refreshMetrics = () => {}, now = () => Date.now(),
  } = deps;
  const $ = (id) => doc.getElementById(id);
  const elements = {
    search: $('chat-search'), list: $('chat-list'), live: $('chat-live-status'), detail: $('chat-detail'),
    back: $('chat-back'), title: $('chat-title'), subtitle: $('chat-subtitle'), tag: $('chat-tag'),
    takeover: $('btn-takeover'), release: $('btn-release'), stopAuto: $('btn-stop-auto'),
    restoreAuto: $('btn-restore-auto'), command: $('chat-command-status'), messages: $('chat-messages'),
    hint: $('chat-input-hint'), input: $('chat-input'), send: $('btn-send'), empty: $('chat-detail-empty'),
    listError: $('chat-list-error'),
  };

  // -- the page store ---------------------------------------------------------------
  const store = {
    openId: '',
    generation: 0,
    list: [],
    messages: new Map(),
    manual: new Map(),
    ended: new Map(), // id -> { blocked, reason }
    info: new Map(), // id -> { buyerId, itemId, buyerName, itemName, canSend }
    learnedNames: new Map(),
  };
  let listLoaded = false;
  let sending = false;
  let hintTimer = null;
  let drawPending = false;
  let lastMetrics = 0;
  let metricsTimer = null;
  let draft = null; // the "AI 草稿" button, attached below

  const infoOf = (id) => {
    let info = store.info.get(id);
    if (!info) {
      info = { buyerId: '', itemId: '', buyerName: '', itemName: '', canSend: undefined };
      store.info.set(id, info);
    }
    return info;
  };
  const entryOf = (id) => store.list.find((entry) => conversationId(entry) === id);

  function learn(id, { buyerId, itemId, buyerName, itemName } = {}) {
    const info = infoOf(id);
    if (buyerId) info.buyerId = String(buyerId);
    if (itemId) info.itemId = String(itemId);
    if (buyerName) info.buyerName = String(buyerName);
    if (itemName) info.itemName = String(itemName);
  }

  function learnFromEntry(entry) {
    const id = conversationId(entry);
    if (!id) return;
    learn(id, {
      buyerId: entry.user_id, itemId: entry.item_id,
      buyerName: entry.buyer_display_name || entry.user_name, itemName: entry.item_display_name,
    });
    const info = infoOf(id);
    if (typeof entry.can_send === 'boolean') info.canSend = entry.can_send;
    if (operator) return;
    if (typeof entry.manual_mode === 'boolean') store.manual.set(id, entry.manual_mode);
    if (typeof entry.auto_reply_blocked === 'boolean') {
      store.ended.set(id, { blocked: entry.auto_reply_blocked, reason: entry.auto_reply_reason || '' });
    }
  }

  // -- hints and command status ----------------------------------------------------------

  function setHint(textValue) {
    if (!elements.hint) return;
    if (hintTimer !== null) win.clearTimeout(hintTimer);
    hintTimer = null;
    elements.hint.textContent = textValue || '';
    if (textValue) {
      hintTimer = win.setTimeout(() => {
        hintTimer = null;
        elements.hint.textContent = '';
        drawComposeHint();
      }, HINT_CLEAR_MS);
    }
  }

  const follower = createCommandFollower({
    getJson,
    show(label, status) {
      if (!elements.command) return;
      elements.command.textContent = label;
      elements.command.dataset.status = status;
      elements.command.hidden = false;
    },
    hide() {
      if (elements.command) elements.command.hidden = true;
    },
    setTimer: (fn, ms) => win.setTimeout(fn, ms),
    clearTimer: (id) => win.clearTimeout(id),
  });

  // -- drawing -----------------------------------------------------------------------

  function scheduleDraw() {
    if (drawPending) return;
    drawPending = true;
    const run = () => {
      drawPending = false;
      drawList();
      drawDetail();
    };
    if (typeof win.requestAnimationFrame === 'function' && !doc.hidden) win.requestAnimationFrame(run);
    else win.setTimeout(run, 16);
  }

  function visibleList() {
    const query = elements.search ? elements.search.value : '';
    const fields = operator ? OPERATOR_SEARCH_FIELDS : WORKBENCH_SEARCH_FIELDS;
    return {
      searching: Boolean(query && query.trim()),
      entries: filterList(store.list, query, fields, (entry) => {
        const info = store.info.get(conversationId(entry));
        return info ? { buyerName: info.buyerName || undefined, itemName: info.itemName || undefined } : {};
      }),
    };
  }

  function titleFor(entry, id) {
    if (operator) return String(entry.user_id || entry.chat_id || id);
    return listTitle(entry, store.learnedNames.get(id) || '');
  }

  function tagFor(id) {
    if (operator) return store.manual.get(id) ? '已接管' : '';
    const ended = store.ended.get(id) || {};
    return listTag({ blocked: ended.blocked, reason: ended.reason, manual: store.manual.get(id) });
  }

  function drawList() {
    if (!elements.list) return;
    const { entries, searching } = visibleList();
    if (entries.length === 0) {
      elements.list.innerHTML = `<li class="chat-list__empty">${escapeHtml(emptyListText(customer, searching))}</li>`;
      return;
    }
    const current = now();
    const parts = [];
    for (const entry of entries) {
      const id = conversationId(entry);
      const tag = tagFor(id);
      const open = id === store.openId;
      parts.push(
        `<li class="chat-list__item${open ? ' is-open' : ''}" role="option" aria-selected="${open}" tabindex="0" data-id="${escapeHtml(id)}">`
        + `<div class="chat-list__row"><span class="chat-list__title">${escapeHtml(titleFor(entry, id))}</span>`
        + `<span class="chat-list__time">${escapeHtml(relativeTime(lastTimeOf(entry), current))}</span></div>`
        + `<div class="chat-list__row"><span class="chat-list__preview">${escapeHtml(previewOf(entry))}</span>`
        + (tag ? `<span class="chat-tag" data-tag="${escapeHtml(tag)}">${escapeHtml(tag)}</span>` : '')
        + '</div></li>',
      );
    }
    elements.list.innerHTML = parts.join('');
  }

  function drawComposeHint() {
    const id = store.openId;
    if (!id || !elements.hint || elements.hint.textContent) return;
    const info = infoOf(id);
    if (operator && !info.buyerId) elements.hint.textContent = OPERATOR_CANNOT_SEND_HINT;
    else if (!operator && info.canSend === false) elements.hint.textContent = CANNOT_SEND_HINT;
  }

  function canSend(id) {
    const info = infoOf(id);
    if (operator) return Boolean(info.buyerId);
    return info.canSend !== false;
  }

  function messageHtml(message) {
    const label = messageLabel(message, { operator });
    const body = messageBody(message);
    let inner;
    if (body.kind === 'image') {
      inner = `<details class="chat-message__image"><summary>${escapeHtml(body.summary)}</summary><p>${escapeHtml(body.detail)}</p></details>`;
    } else if (body.kind === 'tag') {
      inner = `<span class="chat-message__tag">${escapeHtml(body.text)}</span>`;
    } else {
      inner = `<div class="chat-message__text">${escapeHtml(body.text).replace(/\n/g, '<br>')}</div>`;
    }
    const side = message.role === 'user' ? 'buyer' : message.role === 'system' ? 'system' : message.source === 'panel' ? 'seller' : 'ai';
    const source = label.source ? ` <span class="chat-message__source">${escapeHtml(label.source)}</span>` : '';
    return `<div class="chat-message chat-message--${side}">${inner}`
      + `<div class="chat-message__meta">${escapeHtml(label.text)}${source}</div></div>`;
  }

  function drawDetail() {
    const id = store.openId;
    if (elements.detail) elements.detail.dataset.open = id ? '1' : '0';
    if (elements.empty) elements.empty.hidden = Boolean(id);
    if (!id) {
      root.dataset.view = 'list';
      return;
    }
    const info = infoOf(id);
    const ended = store.ended.get(id) || { blocked: false, reason: '' };
    const manual = Boolean(store.manual.get(id));
    if (elements.title) {
      elements.title.textContent = operator ? String(info.buyerId || id) : detailTitle(info);
    }
    if (elements.subtitle) {
      elements.subtitle.textContent = operator
        ? `会话：${id} · 商品：${info.itemName || info.itemId || '—'}`
        : detailSubtitle(info);
    }
    const tag = operator ? (manual ? '人工接管中' : '') : receptionTag({ ...ended, manual });
    if (elements.tag) {
      elements.tag.textContent = tag;
      elements.tag.hidden = !tag;
    }
    const blocked = !operator && ended.blocked;
    if (elements.restoreAuto) elements.restoreAuto.hidden = !blocked;
    if (elements.stopAuto) elements.stopAuto.hidden = blocked;
    if (elements.takeover) elements.takeover.hidden = blocked || manual;
    if (elements.release) elements.release.hidden = blocked || !manual;
    if (elements.send) elements.send.disabled = sending || !canSend(id);
    if (elements.input) elements.input.disabled = !canSend(id);
    drawComposeHint();
    draft?.draw();
    drawMessages(id);
  }

  let drawnMessages = { id: '', count: -1, last: null };

  function drawMessages(id) {
    if (!elements.messages) return;
    const messages = store.messages.get(id);
    if (messages === undefined) return; // loading text or error stays
    const last = messages[messages.length - 1] || null;
    if (drawnMessages.id === id && drawnMessages.count === messages.length && drawnMessages.last === last) return;
    drawnMessages = { id, count: messages.length, last };
    if (messages.length === 0) {
      elements.messages.innerHTML = `<p class="chat-messages__empty">${escapeHtml(emptyMessagesText(customer))}</p>`;
      return;
    }
    elements.messages.innerHTML = messages.map(messageHtml).join('');
    elements.messages.scrollTop = elements.messages.scrollHeight;
  }

  function showMessagesText(textValue, kind = 'loading') {
    drawnMessages = { id: '', count: -1, last: null };
    if (elements.messages) {
      elements.messages.innerHTML = `<p class="chat-messages__${kind}">${escapeHtml(textValue)}</p>`;
    }
  }

  // -- loading --------------------------------------------------------------------------

  async function loadManualModes() {
    const answer = await getJson('/api/manual_modes');
    const manual = new Map();
    if (!operator && Array.isArray(answer?.manual_mode_entries)) {
      for (const entry of answer.manual_mode_entries) {
        const id = conversationId(entry);
        if (!id) continue;
        manual.set(id, entry.manual_mode === true || entry.manual_mode === 'manual');
        learn(id, { buyerName: entry.buyer_display_name, itemName: entry.item_display_name, buyerId: entry.user_id });
      }
    } else if (answer && typeof answer.manual_modes === 'object' && answer.manual_modes) {
      for (const [id, mode] of Object.entries(answer.manual_modes)) manual.set(id, mode === 'manual');
    }
    for (const entry of store.list) {
      const id = conversationId(entry);
      store.manual.set(id, manual.get(id) === true);
    }
    for (const [id, value] of manual) store.manual.set(id, value);
  }

  // Loads the list and then the take-over states; a failure of either keeps
  // what was shown.
  async function loadConversations() {
    const limit = operator ? 80 : 50;
    let answer;
    try {
      answer = await getJson(`/api/conversations?limit=${limit}`);
    } catch (error) {
      console.warn('conversation list failed', error);
      if (operator && elements.listError) {
        elements.listError.textContent = '加载会话失败';
        elements.listError.hidden = false;
      }
      return false;
    }
    if (elements.listError) elements.listError.hidden = true;
    const snapshot = Array.isArray(answer?.conversations) ? answer.conversations : [];
    store.list = operator
      ? sortNewestFirst(snapshot.filter((entry) => conversationId(entry)))
      : mergeSnapshot(store.list, snapshot, { openId: store.openId, loaded: (id) => store.messages.has(id) });
    for (const entry of snapshot) learnFromEntry(entry);
    listLoaded = true;
    scheduleDraw();
    try {
      await loadManualModes();
      scheduleDraw();
    } catch (error) {
      console.warn('take-over states failed', error);
    }
    return true;
  }

  function narrowScreen() {
    return typeof win.matchMedia === 'function'
      ? win.matchMedia(`(max-width: ${NARROW_SCREEN_PX}px)`).matches
      : win.innerWidth <= NARROW_SCREEN_PX;
  }

  // Reloads the open conversation's history (a payment note, for instance,
  // has no live event of its own); hints and the view stay as they are.
  async function reloadOpen() {
    const id = store.openId;
    if (!id) return;
    const mine = store.generation;
    let answer;
    try {
      answer = await getJson(`/api/conversations/${encode(id)}/history${operator ? '?limit=200' : ''}`);
    } catch {
      return;
    }
    if (mine !== store.generation || store.openId !== id) return;
    const history = Array.isArray(answer?.messages) ? answer.messages : [];
    store.messages.set(id, mergeMessages(history, store.messages.get(id) || []).sort(byTime));
    drawDetail();
  }

  async function selectChat(id) {
    if (!id) return;
    store.openId = id;
    store.generation += 1;
    const mine = store.generation;
    setHint('');
    if (narrowScreen()) root.dataset.view = 'detail';
    const cached = store.messages.get(id);
    if (cached && !operator) {
      drawnMessages = { id: '', count: -1, last: null };
    } else {
      showMessagesText('加载中…');
    }
    drawList();
    drawDetail();
    let answer;
    try {
      answer = await getJson(`/api/conversations/${encode(id)}/history${operator ? '?limit=200' : ''}`);
    } catch (error) {
      if (mine !== store.generation || store.openId !== id) return;
      if (operator) {
        const detail = error && error.message ? error.message : String(error);
        showMessagesText(`⚠️ 加载历史失败：${detail}\n请检查 panel 服务是否正常，或刷新页面重试。`, 'error');
      } else {
        showMessagesText(safeMessage('加载历史失败，请稍后重试。', error), 'error');
      }
      return;
    }
    if (mine !== store.generation || store.openId !== id) return; // another conversation was opened meanwhile
    const history = Array.isArray(answer?.messages) ? answer.messages : [];
    const entry = entryOf(id);
    const messages = operator ? mergeMessages(history) : mergeHistory(history, entry);
    store.messages.set(id, messages);
    if (typeof answer.manual_mode === 'boolean') store.manual.set(id, answer.manual_mode);
    if (!operator && typeof answer.auto_reply_blocked === 'boolean') {
      store.ended.set(id, { blocked: answer.auto_reply_blocked, reason: answer.auto_reply_reason || '' });
    }
    const ids = idsFromMessages(messages);
    learn(id, {
      buyerName: answer.buyer_display_name, itemName: answer.item_display_name,
      buyerId: ids.buyerId, itemId: ids.itemId || answer.item_id,
    });
    if (!operator && !ids.buyerId && answer.user_id) learn(id, { buyerId: answer.user_id });
    if (typeof answer.can_send === 'boolean') infoOf(id).canSend = answer.can_send;
    drawDetail();
  }

  function closeChat() {
    store.openId = '';
    store.generation += 1;
    root.dataset.view = 'list';
    drawList();
    drawDetail();
  }

  // -- actions --------------------------------------------------------------------------

  const failureText = (answer) => (answer && answer.message ? String(answer.message) : '?');

  async function queueCommand(action, { successHint, failurePrefix, fields, follow = true }) {
    const id = store.openId;
    if (!id) return null;
    follower.queued();
    let answer;
    try {
      answer = await postForm(`/api/conv/${encode(id)}/${action}`, fields);
    } catch (error) {
      setHint(safeMessage(ACTION_FALLBACK, error));
      follower.failed('');
      return null;
    }
    if (answer && answer.success) {
      setHint(successHint);
      if (follow && answer.command_id !== undefined && answer.command_id !== null) follower.follow(answer.command_id);
      else follower.failed('');
      return answer;
    }
    setHint(`${failurePrefix}${failureText(answer)}`);
    follower.failed(answer && answer.message ? String(answer.message) : '');
    return null;
  }

  async function takeOver() {
    await queueCommand('takeover', { successHint: '接管命令已下发', failurePrefix: '接管失败：' });
  }

  async function release() {
    await queueCommand('release', { successHint: '解除接管命令已下发', failurePrefix: '解除失败：' });
  }

  async function restoreReception() {
    const id = store.openId;
    if (!id || !confirm(CONFIRM_RESTORE)) return;
    const answer = await queueCommand('restore_auto_reply', { successHint: '已重新开启自动接待', failurePrefix: '恢复失败：' });
    if (answer && store.openId === id) {
      store.ended.set(id, { blocked: false, reason: '' });
      scheduleDraw();
    }
  }

  async function stopReception() {
    const id = store.openId;
    if (!id || !confirm(CONFIRM_STOP)) return;
    const answer = await queueCommand('stop_auto_reply', { successHint: '已结束自动接待', failurePrefix: '操作失败：' });
    if (answer && store.openId === id) {
      store.ended.set(id, { blocked: true, reason: MERCHANT_REASON });
      scheduleDraw();
    }
  }

  async function send() {
    const id = store.openId;
    if (!id || sending || !elements.input) return;
    const content = elements.input.value;
    if (!content.trim()) {
      setHint('内容为空');
      return;
    }
    const info = infoOf(id);
    if (operator && !info.buyerId) {
      setHint('还没拿到买家 user_id');
      return;
    }
    sending = true;
    if (elements.send) elements.send.disabled = true;
    try {
      const fields = { content };
      if (info.buyerId) fields.user_id = info.buyerId;
      const answer = await queueCommand('send', {
        successHint: operator ? '已发送，稍后同步到会话' : '已发送，main 进程稍后会真发到Korvel',
        failurePrefix: '发送失败：',
        fields,
      });
      if (answer && elements.input && store.openId === id) elements.input.value = '';
    } finally {
      sending = false;
      drawDetail();
    }
  }

  // -- live events ----------------------------------------------------------------------

  function scheduleMetrics() {
    if (operator) return;
    const wait = lastMetrics + METRICS_REFRESH_GAP_MS - now();
    if (metricsTimer !== null) return;
    metricsTimer = win.setTimeout(() => {
      metricsTimer = null;
      lastMetrics = now();
      refreshMetrics();
    }, Math.max(0, wait));
  }

  function upsertEntry(id, fields) {
    let entry = entryOf(id);
    if (!entry) {
      entry = { conversation_id: id, chat_id: id };
      store.list.unshift(entry);
    }
    Object.assign(entry, fields);
    return entry;
  }

  function moveToTop(entry) {
    const index = store.list.indexOf(entry);
    if (index > 0) {
      store.list.splice(index, 1);
      store.list.unshift(entry);
    }
  }

  function handleEvent(event) {
    if (!event || typeof event !== 'object') return;
    const type = event.type;
    if (type === 'service_event') {
      onServiceEvent(event);
      return;
    }
    const id = conversationId(event);
    if (!type || !id) return;
    if (operator && !['manual_mode', 'user_msg', 'ai_msg', 'human_msg'].includes(type)) return;
    const buyerName = event.buyer_display_name || event.user_name || '';
    learn(id, { buyerId: event.user_id, itemId: event.item_id, buyerName, itemName: event.item_display_name });
    if (buyerName) store.learnedNames.set(id, String(buyerName));

    if (type === 'manual_mode') {
      const manual = event.mode === 'manual';
      store.manual.set(id, manual);
      const entry = entryOf(id);
      if (entry) entry.manual_mode = manual;
      else {
        upsertEntry(id, {
          manual_mode: manual, user_id: event.user_id || '', buyer_display_name: buyerName,
          item_id: event.item_id || '', item_display_name: event.item_display_name || '',
        });
      }
    } else if (type === 'conversation_policy') {
      const blocked = Boolean(event.blocked);
      const reason = blocked ? event.reason || PAID_REASON : '';
      store.ended.set(id, { blocked, reason });
      const entry = entryOf(id);
      if (entry) Object.assign(entry, { auto_reply_blocked: blocked, auto_reply_reason: reason });
      if (id === store.openId) reloadOpen();
    } else if (type === 'user_msg' || type === 'ai_msg' || type === 'human_msg') {
      const { message, lastRole } = messageFromEvent(event);
      const loaded = store.messages.get(id);
      if (loaded !== undefined || id === store.openId) {
        const current = loaded || [];
        store.messages.set(id, operator ? [...current, message] : mergeMessages(current, [message]));
      }
      if (message.role === 'user') infoOf(id).canSend = true;
      const entry = upsertEntry(id, {
        last_message_preview: message.content, last_content: message.content,
        last_message_from: lastRole, last_role: lastRole,
        last_message_at: message.timestamp, last_ts: message.timestamp,
        ...(message.role === 'user' ? { can_send: true } : {}),
        ...(event.user_id ? { user_id: String(event.user_id) } : {}),
        ...(buyerName && !entryOf(id)?.buyer_display_name ? { buyer_display_name: buyerName } : {}),
        ...(event.item_id ? { item_id: String(event.item_id) } : {}),
        ...(event.item_display_name ? { item_display_name: String(event.item_display_name) } : {}),
      });
      moveToTop(entry);
    } else {
      return;
    }
    scheduleDraw();
    scheduleMetrics();
  }

  const live = createLiveEvents({
    url: deps.liveUrl || eventsUrl(win.location, { customer: customer && !operator }),
    onEvent: handleEvent,
    onState(textValue, state) {
      if (!elements.live) return;
      elements.live.textContent = textValue;
      elements.live.dataset.state = state;
    },
    WebSocketClass: deps.WebSocketClass || win.WebSocket,
    setTimer: (fn, ms) => win.setTimeout(fn, ms),
    clearTimer: (id) => win.clearTimeout(id),
  });

  // -- wiring --------------------------------------------------------------------------

  function openFromListEvent(event) {
    const item = event.target instanceof Element ? event.target.closest('.chat-list__item') : null;
    if (item && item.dataset.id) selectChat(item.dataset.id);
  }

  elements.list?.addEventListener('click', openFromListEvent);
  elements.list?.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      openFromListEvent(event);
    }
  });
  elements.search?.addEventListener('input', () => drawList());
  elements.back?.addEventListener('click', closeChat);
  elements.takeover?.addEventListener('click', takeOver);
  elements.release?.addEventListener('click', release);
  elements.restoreAuto?.addEventListener('click', restoreReception);
  elements.stopAuto?.addEventListener('click', stopReception);
  elements.send?.addEventListener('click', send);
  draft = attachDraft({
    button: $('btn-draft'), input: elements.input, postForm, setHint, openId: () => store.openId,
    takenOver: (id) => Boolean(store.manual.get(id)), canSend,
  });
  elements.input?.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      send();
    }
  });

  // Every 30 s the list is reloaded while the workspace shows and no conversation is open.
  const refreshTimer = win.setInterval(() => {
    if (!store.openId && isVisible() && !doc.hidden) loadConversations();
  }, LIST_REFRESH_MS);

  return {
    store,
    loadConversations,
    selectChat,
    closeChat,
    handleEvent,
    startLive: () => live.connect(),
    isListLoaded: () => listLoaded,
    liveStarted: () => live.isStarted(),
    // the refresh button: the list and the open conversation
    async refresh() {
      await loadConversations();
      if (store.openId) await selectChat(store.openId);
    },
    stop() {
      win.clearInterval(refreshTimer);
      live.close();
      follower.cancel();
    },
  };
}
