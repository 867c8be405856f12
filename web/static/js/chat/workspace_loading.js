// The conversation workspace's loading: the list with its take-over states,
// opening and closing a conversation, reloading the open one's history.
import { conversationId, idsFromMessages, mergeHistory, mergeMessages, mergeSnapshot, parseTime, sortNewestFirst } from './model.js';

export const NARROW_SCREEN_PX = 768;

const encode = (id) => encodeURIComponent(id);
const timeOf = (message) => {
  const value = parseTime(message.timestamp ?? message.ts);
  return Number.isFinite(value) ? value : 0;
};
const byTime = (a, b) => timeOf(a) - timeOf(b);

export function init(ctx) {
  const { win, root, operator, getJson, safeMessage, elements, store, infoOf, entryOf, learn, learnFromEntry } = ctx;
  const { setHint, scheduleDraw, drawList, drawDetail, showMessagesText, forgetDrawnMessages } = ctx.view;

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
    ctx.listLoaded = true;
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
      forgetDrawnMessages();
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
      return false;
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
    return true;
  }

  function closeChat() {
    store.openId = '';
    store.generation += 1;
    root.dataset.view = 'list';
    drawList();
    drawDetail();
  }

  return { loadConversations, reloadOpen, selectChat, closeChat };
}
