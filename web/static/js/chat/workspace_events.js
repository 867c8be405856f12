// The conversation workspace's live events: a message, a take-over or an
// ended reception changes the store and is drawn in the next frame; service
// notices go to the page. The dashboard counters follow at most once a second.
import { PAID_REASON, conversationId, mergeMessages, messageFromEvent } from './model.js';

export const METRICS_REFRESH_GAP_MS = 1000;

export function init(ctx) {
  const { win, operator, onServiceEvent, refreshMetrics, now, store, infoOf, entryOf, learn } = ctx;
  const { scheduleDraw } = ctx.view;
  const { reloadOpen } = ctx.loading;
  let lastMetrics = 0;
  let metricsTimer = null;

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

  return { handleEvent };
}
