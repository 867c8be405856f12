// The conversation workspace's page store: the list, the loaded histories,
// take-over and ended-reception states, and what the page has learned about
// each conversation's buyer and item. No DOM here.
import { conversationId } from './model.js';

export function createWorkspaceStore({ operator }) {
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

  return { store, infoOf, entryOf, learn, learnFromEntry };
}
