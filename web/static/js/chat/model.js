// The conversation workspace's rules that need no page: list titles, tags,
// times and previews, the list merge, the search, message merging and the
// messages built from live events. Shared by the workbench's chat tab and the
// operator page.

export const DEFAULT_BUYER_TITLE = '买家';
export const IMAGE_PREFIX = '图片内容：';
export const PAID_REASON = 'paid_completed';
export const MERCHANT_REASON = 'merchant_completed';

const MINUTE = 60 * 1000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

const text = (value) => (value === undefined || value === null ? '' : String(value));
const trimmed = (value) => text(value).trim();

// Bidirectional-text controls (embeddings, overrides, isolates, marks) in
// what a buyer wrote would reorder the text around them, so that the seller
// reads something else than was written ("‮000,1" shown as "1,000").
// They are shown as visible marks instead; every buyer text the pages show
// (names, previews, messages, item names) passes through here.
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/gu;

export function showBidiControls(value) {
  return text(value).replace(BIDI_CONTROLS, (ch) => `[U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}]`);
}

// A conversation's id: conversation_id, or chat_id when that is absent.
export function conversationId(entry) {
  if (!entry || typeof entry !== 'object') return '';
  const id = entry.conversation_id ?? entry.chat_id;
  return id === undefined || id === null ? '' : String(id);
}

// Epoch milliseconds of a time given as epoch seconds (number or digit text)
// or as an ISO date text; NaN when it cannot be read.
export function parseTime(value) {
  if (value === undefined || value === null || value === '') return NaN;
  if (typeof value === 'number') return Number.isFinite(value) ? value * 1000 : NaN;
  const raw = String(value).trim();
  if (/^\d+(\.\d+)?$/.test(raw)) return Number(raw) * 1000;
  const parsed = Date.parse(raw);
  return Number.isFinite(parsed) ? parsed : NaN;
}

export const lastTimeOf = (entry) => entry?.last_message_at ?? entry?.last_ts;

function sortTime(entry) {
  const ms = parseTime(lastTimeOf(entry));
  return Number.isFinite(ms) ? ms : 0;
}

// "刚刚", "N分钟前", "N小时前", "N天前", else month and day (zh-CN). A text
// time that cannot be read is shown as it is; no time shows nothing.
export function relativeTime(value, now = Date.now()) {
  if (value === undefined || value === null || value === '') return '';
  const ms = parseTime(value);
  if (!Number.isFinite(ms)) return typeof value === 'string' ? value : '';
  const age = Math.max(0, now - ms);
  if (age < MINUTE) return '刚刚';
  if (age < HOUR) return `${Math.floor(age / MINUTE)}分钟前`;
  if (age < DAY) return `${Math.floor(age / HOUR)}小时前`;
  if (age < 7 * DAY) return `${Math.floor(age / DAY)}天前`;
  return new Date(ms).toLocaleDateString('zh-CN', { month: 'numeric', day: 'numeric' });
}

// The full zh-CN date and time, 24-hour.
export function fullTime(value) {
  const ms = parseTime(value);
  if (!Number.isFinite(ms)) return typeof value === 'string' ? value : '';
  return new Date(ms).toLocaleString('zh-CN', { hour12: false });
}

export const collapseSpace = (value) => text(value).replace(/\s+/g, ' ').trim();

function cut(value, limit) {
  const chars = Array.from(value);
  return chars.length > limit ? `${chars.slice(0, limit).join('')}…` : value;
}

// A message text shortened for the list: an image description becomes
// "[图片] " plus the description cut to 36 characters, anything else is cut
// to 60; runs of white space become one blank.
export function shortenPreview(content) {
  const raw = showBidiControls(content);
  if (raw.startsWith(IMAGE_PREFIX)) return `[图片] ${cut(collapseSpace(raw.slice(IMAGE_PREFIX.length)), 36)}`;
  return cut(collapseSpace(raw), 60);
}

export const lastContentOf = (entry) => text(entry?.last_message_preview ?? entry?.last_content);
export const lastRoleOf = (entry) => text(entry?.last_message_from ?? entry?.last_role);

// The list's preview: "AI：" for the AI's last message, "我：" for the seller's.
export function previewOf(entry) {
  const content = lastContentOf(entry);
  if (!content) return '';
  const role = lastRoleOf(entry);
  const prefix = role === 'assistant' ? 'AI：' : role === 'human' ? '我：' : '';
  return prefix + shortenPreview(content);
}

const DIGITS_ONLY = /^\d{5,}$/;

// The list title: the first usable of buyer name, user name, the nickname
// learnt from events and buyer id, preferring one that is not five or more
// digits only; "买家" when none is usable.
export function listTitle(entry, learnedName = '') {
  const candidates = [entry?.buyer_display_name, entry?.user_name, learnedName, entry?.user_id]
    .map(trimmed)
    .filter((name) => name !== '' && name !== DEFAULT_BUYER_TITLE);
  return showBidiControls(candidates.find((name) => !DIGITS_ONLY.test(name)) ?? candidates[0] ?? DEFAULT_BUYER_TITLE);
}

// The list tag: ended reception first, then take-over.
export function listTag({ blocked, reason, manual }) {
  if (blocked) return reason === PAID_REASON ? '已付款·停回' : '已停回';
  if (manual) return '已接管';
  return '';
}

// A list snapshot replaces the list, except that a conversation missing from
// it stays when it is the open one or its messages are loaded; newest first.
export function mergeSnapshot(previous, snapshot, { openId = '', loaded = () => false } = {}) {
  const next = Array.isArray(snapshot) ? snapshot.filter((entry) => conversationId(entry) !== '') : [];
  const present = new Set(next.map(conversationId));
  for (const entry of previous || []) {
    const id = conversationId(entry);
    if (!id || present.has(id)) continue;
    if (id === openId || loaded(id)) {
      next.push(entry);
      present.add(id);
    }
  }
  return sortNewestFirst(next);
}

export function sortNewestFirst(list) {
  return list
    .map((entry, index) => ({ entry, index, time: sortTime(entry) }))
    .sort((a, b) => b.time - a.time || a.index - b.index)
    .map((item) => item.entry);
}

export const WORKBENCH_SEARCH_FIELDS = Object.freeze([
  (entry) => conversationId(entry),
  (entry, extra) => extra.buyerName ?? entry.buyer_display_name ?? entry.user_name,
  (entry, extra) => extra.itemName ?? entry.item_display_name,
  (entry) => lastContentOf(entry),
  (entry) => entry.chat_id,
  (entry) => entry.user_id,
]);

export const OPERATOR_SEARCH_FIELDS = Object.freeze([
  (entry) => entry.chat_id ?? conversationId(entry),
  (entry) => entry.user_id,
  (entry) => lastContentOf(entry),
]);

// Case-insensitive search over the given fields; extraFor(entry) adds what
// the page learnt elsewhere (names from events and histories).
export function filterList(list, query, fields = WORKBENCH_SEARCH_FIELDS, extraFor = () => ({})) {
  const needle = trimmed(query).toLowerCase();
  if (!needle) return list;
  return list.filter((entry) => {
    const extra = extraFor(entry) || {};
    return fields.some((field) => text(field(entry, extra)).toLowerCase().includes(needle));
  });
}

export const emptyListText = (customer, searching) => {
  if (searching) return customer ? '还没有匹配的会话' : '没有匹配的会话';
  return customer ? '还没有买家会话，买家发来消息后会显示在这里' : '暂无会话';
};

// -- messages ---------------------------------------------------------------------

export const messageTime = (message) => message?.timestamp ?? message?.ts;

export function messageKey(message) {
  return JSON.stringify([
    text(message.role), text(message.content), text(messageTime(message)), text(message.user_id),
    text(message.item_id), text(message.source),
  ]);
}

// Keeps the order, skips empty contents and drops a message whose key (role,
// content, time, buyer id, item id, source) was seen before.
export function mergeMessages(...lists) {
  const seen = new Set();
  const merged = [];
  for (const list of lists) {
    for (const message of list || []) {
      if (!message || text(message.content).trim() === '') continue;
      const key = messageKey(message);
      if (seen.has(key)) continue;
      seen.add(key);
      merged.push(message);
    }
  }
  return merged;
}

// The list entry's last message as a message, so that a message the history
// lacks still shows.
export function messageFromEntry(entry) {
  const content = lastContentOf(entry);
  if (!content) return null;
  const role = lastRoleOf(entry);
  return {
    role: role === 'user' ? 'user' : 'assistant',
    content,
    timestamp: lastTimeOf(entry),
    user_id: role === 'user' ? text(entry.user_id) : '',
    item_id: text(entry.item_id),
    sender: role === 'user' ? 'buyer' : role === 'human' ? 'seller' : 'ai',
    source: role === 'human' ? 'panel' : '',
    fromList: true,
  };
}

// A history merged with the list's last message: the list's message is left
// out when the history already has the same text from the same side.
export function mergeHistory(history, entry) {
  const fromList = messageFromEntry(entry);
  const messages = mergeMessages(history);
  if (!fromList) return messages;
  const known = messages.some((message) => message.role === fromList.role && message.content === fromList.content);
  return known ? messages : mergeMessages(messages, [fromList]);
}

export const MESSAGE_TYPES = Object.freeze({ user_msg: 'buyer', ai_msg: 'ai', human_msg: 'seller' });

// A live message event as a message and the list fields it changes.
export function messageFromEvent(event) {
  const sender = text(event.message_from) || MESSAGE_TYPES[event.type] || 'ai';
  const source = event.source !== undefined && event.source !== null && event.source !== ''
    ? String(event.source)
    : event.type === 'human_msg' ? 'panel' : '';
  const message = {
    role: sender === 'buyer' ? 'user' : 'assistant',
    content: text(event.content),
    timestamp: event.ts,
    user_id: text(event.user_id),
    item_id: text(event.item_id),
    sender,
    source,
  };
  const lastRole = sender === 'buyer' ? 'user' : sender === 'seller' ? 'human' : 'assistant';
  return { message, lastRole };
}

// The newest buyer message's buyer id and the newest message's item id.
export function idsFromMessages(messages) {
  let buyerId = '';
  let itemId = '';
  for (let index = messages.length - 1; index >= 0 && (!buyerId || !itemId); index -= 1) {
    const message = messages[index];
    if (!buyerId && message.role === 'user' && trimmed(message.user_id)) buyerId = trimmed(message.user_id);
    if (!itemId && trimmed(message.item_id)) itemId = trimmed(message.item_id);
  }
  return { buyerId, itemId };
}

// How a message body is shown: a folded image description, a small grey tag
// for a buyer's "[xx]" of 2 to 8 characters, or text.
export function messageBody(message) {
  const content = showBidiControls(message.content);
  if (message.role === 'user' && content.startsWith(IMAGE_PREFIX)) {
    return { kind: 'image', summary: '📷 买家发来图片（点击展开识别详情）', detail: content.slice(IMAGE_PREFIX.length).trim() };
  }
  if (message.role === 'user' && /^\[[^\[\]]{2,8}\]$/u.test(content.trim()) && Array.from(content.trim()).length <= 10) {
    return { kind: 'tag', text: content.trim() };
  }
  return { kind: 'text', text: content };
}

export const SOURCE_LABELS = Object.freeze({
  rule: '规则', knowledge: '知识库', fallback: '暂候语', marketplace: '其他端',
});

// The label line of a message: who, " · ", the full time, and the source tag.
// The seller's own messages are 人工 wherever they were typed: on this panel
// (人工（面板）) or in the marketplace's own app (source "marketplace").
export function messageLabel(message, { operator = false } = {}) {
  let who;
  if (message.role === 'user') who = '买家';
  else if (message.role === 'system') who = '系统';
  else if (message.source === 'panel') who = operator ? '人工' : '人工（面板）';
  else if (message.sender === 'seller' || message.source === 'marketplace') who = '人工';
  else who = 'AI';
  const time = fullTime(messageTime(message));
  const source = message.role === 'assistant' && message.source && message.source !== 'panel'
    ? SOURCE_LABELS[message.source] || String(message.source)
    : '';
  return { who, time, text: time ? `${who} · ${time}` : who, source };
}

export const emptyMessagesText = (customer) => (customer ? '这个买家还没有发来消息' : '这个会话还没有消息');

// -- commands ----------------------------------------------------------------------

export const COMMAND_LABELS = Object.freeze({
  queued: '⏳ 待执行', running: '⚙️ 执行中', success: '✓ 成功', failed: '✗ 失败',
});
export const COMMAND_HIDE_MS = Object.freeze({ success: 3000, failed: 8000 });
export const COMMAND_POLL_MS = 500;
export const COMMAND_TIMEOUT_MS = 15000;
export const COMMAND_TIMEOUT_TEXT = '查询超时，请刷新页面后从【命令历史】确认';

export function commandLabel(status, detail = '') {
  const label = COMMAND_LABELS[status] ?? text(status);
  return status === 'failed' && trimmed(detail) ? `${label}：${trimmed(detail)}` : label;
}

// -- conversation header -------------------------------------------------------------

export function detailTitle({ buyerName, buyerId }) {
  return showBidiControls(trimmed(buyerName) || trimmed(buyerId) || DEFAULT_BUYER_TITLE);
}

export function detailSubtitle({ itemName, itemId }) {
  const item = showBidiControls(trimmed(itemName) || trimmed(itemId));
  return item ? `商品：${item}` : '请选择有效会话后回复';
}

export function receptionTag({ blocked, reason, manual }) {
  if (blocked) return reason === PAID_REASON ? '已付款 · 自动接待已结束' : '已结束自动接待';
  return manual ? '人工接管中' : '';
}
