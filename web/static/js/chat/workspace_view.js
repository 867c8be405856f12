// The conversation workspace's drawing: the list, the open conversation's
// header, buttons and messages, and the hint under the input. Drawing is
// batched into one frame; a history is redrawn only when it changed.
import { escapeHtml } from '../html_escape.js';
import {
  OPERATOR_SEARCH_FIELDS, WORKBENCH_SEARCH_FIELDS, conversationId, detailSubtitle, detailTitle, emptyListText,
  emptyMessagesText, filterList, lastTimeOf, listTag, listTitle, messageBody, messageLabel, previewOf, receptionTag,
  relativeTime, showBidiControls,
} from './model.js';

export const HINT_CLEAR_MS = 4000;
export const CANNOT_SEND_HINT = '暂时不能发送：还没收到买家消息，等买家先发一条后会自动激活';
export const OPERATOR_CANNOT_SEND_HINT = '暂时不能发送：还没收到买家的 user_id';

export function init(ctx) {
  const { doc, win, root, customer, operator, now, elements, store, infoOf } = ctx;
  let hintTimer = null;
  let drawPending = false;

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
    if (operator) return showBidiControls(entry.user_id || entry.chat_id || id);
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
    elements.list.innerHTML = entries.map((entry) => {
      const id = conversationId(entry);
      return listItemHtml(entry, { id, title: titleFor(entry, id), tag: tagFor(id), open: id === store.openId, now: current });
    }).join('');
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
      elements.title.textContent = operator ? showBidiControls(info.buyerId || id) : detailTitle(info);
    }
    if (elements.subtitle) {
      elements.subtitle.textContent = operator
        ? `会话：${showBidiControls(id)} · 商品：${showBidiControls(info.itemName || info.itemId || '—')}`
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
    if (elements.send) elements.send.disabled = ctx.sending || !canSend(id);
    if (elements.input) elements.input.disabled = !canSend(id);
    drawComposeHint();
    ctx.draft?.draw();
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
    elements.messages.innerHTML = messages.map((message) => messageHtml(message, operator)).join('');
    elements.messages.scrollTop = elements.messages.scrollHeight;
  }

  function showMessagesText(textValue, kind = 'loading') {
    drawnMessages = { id: '', count: -1, last: null };
    if (elements.messages) {
      elements.messages.innerHTML = `<p class="chat-messages__${kind}">${escapeHtml(textValue)}</p>`;
    }
  }

  return { setHint, scheduleDraw, drawList, drawDetail, showMessagesText, forgetDrawnMessages: () => { drawnMessages = { id: '', count: -1, last: null }; } };
}

function messageHtml(message, operator) {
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


function listItemHtml(entry, { id, title, tag, open, now }) {
  return `<li class="chat-list__item${open ? ' is-open' : ''}" role="option" aria-selected="${open}" tabindex="0" data-id="${escapeHtml(id)}">`
    + `<div class="chat-list__row"><span class="chat-list__title">${escapeHtml(title)}</span>`
    + `<span class="chat-list__time">${escapeHtml(relativeTime(lastTimeOf(entry), now))}</span></div>`
    + `<div class="chat-list__row"><span class="chat-list__preview">${escapeHtml(previewOf(entry))}</span>`
    + (tag ? `<span class="chat-tag" data-tag="${escapeHtml(tag)}">${escapeHtml(tag)}</span>` : '')
    + '</div></li>';
}
