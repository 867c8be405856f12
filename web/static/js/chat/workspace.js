// The conversation workspace on a page: the list, the open conversation, the
// seller's actions and the live events. The workbench's chat tab and the
// operator page both build one; `operator: true` selects the operator page's
// variant (its list, labels, events and sending rules). This module builds
// the shared context and wires the parts: the page store
// (workspace_store.js), drawing (workspace_view.js), loading
// (workspace_loading.js), actions (workspace_actions.js) and live events
// (workspace_events.js); the pure rules are model.js.
import { createCommandFollower } from './command_follow.js';
import { attachDraft } from './draft.js';
import { createLiveEvents, eventsUrl } from './live_events.js';
import * as workspaceActions from './workspace_actions.js';
import * as workspaceEvents from './workspace_events.js';
import * as workspaceLoading from './workspace_loading.js';
import { createWorkspaceStore } from './workspace_store.js';
import * as workspaceView from './workspace_view.js';
import { repeatWhileVisible } from '../visible_timer.js';

// The list's times ("3分钟前") are drawn again once a minute while it shows;
// its content changes only by live events and by loading it again after the
// live connection was down.
export const LIST_TIMES_REDRAW_MS = 60000;

function findElements(doc) {
  const $ = (id) => doc.getElementById(id);
  return {
    search: $('chat-search'), list: $('chat-list'), live: $('chat-live-status'), detail: $('chat-detail'),
    back: $('chat-back'), title: $('chat-title'), subtitle: $('chat-subtitle'), tag: $('chat-tag'),
    takeover: $('btn-takeover'), release: $('btn-release'), stopAuto: $('btn-stop-auto'),
    restoreAuto: $('btn-restore-auto'), command: $('chat-command-status'), messages: $('chat-messages'),
    hint: $('chat-input-hint'), input: $('chat-input'), send: $('btn-send'), empty: $('chat-detail-empty'),
    listError: $('chat-list-error'),
  };
}

function createFollower(ctx) {
  const { win, getJson, elements } = ctx;
  return createCommandFollower({
    getJson,
    detailText: (detail) => workspaceActions.shownDetail(ctx, detail),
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
}

// deps:
//   doc, win                     the page
//   root                         element holding the workspace markup
//   customer                     customer display mode (labels)
//   operator                     the operator page's variant
//   getJson, postForm            requests (through http_client)
//   safeMessage(fallback, detail)   the error-text rule
//   confirm(text)                confirmation dialogs
//   isVisible()                  whether the workspace is on screen (times redrawn)
//   onServiceEvent(event)        service notices (banners, verification)
//   refreshMetrics()             dashboard counters after changes
//   liveUrl                      the event socket's address (default: this page's)
export function createChatWorkspace(deps) {
  const { doc, win, customer = false, operator = false } = deps;
  const ctx = {
    safeMessage: (fallback, detail) => (detail ? `${fallback}：${detail?.message ?? detail}` : fallback),
    confirm: (textValue) => win.confirm(textValue), isVisible: () => true, onServiceEvent: () => {},
    refreshMetrics: () => {}, now: () => Date.now(),
    ...deps,
    customer,
    operator,
    elements: findElements(doc),
    listLoaded: false,
    sending: false,
  };
  Object.assign(ctx, createWorkspaceStore({ operator }));
  ctx.follower = createFollower(ctx);
  const view = ctx.view = workspaceView.init(ctx);
  const loading = ctx.loading = workspaceLoading.init(ctx);
  const actions = workspaceActions.init(ctx);
  const { handleEvent } = workspaceEvents.init(ctx);
  const { elements, store, follower } = ctx;

  const live = createLiveEvents({
    url: deps.liveUrl || eventsUrl(win.location, { customer: customer && !operator }),
    onEvent: handleEvent,
    onReload() {
      // events were missed (the connection was down, or the panel dropped
      // them for this page): what it shows is read again
      loading.loadConversations();
      if (store.openId) loading.reloadOpen();
    },
    onState(textValue, state) {
      if (!elements.live) return;
      elements.live.textContent = textValue;
      elements.live.dataset.state = state;
    },
    WebSocketClass: deps.WebSocketClass || win.WebSocket,
    setTimer: (fn, ms) => win.setTimeout(fn, ms),
    clearTimer: (id) => win.clearTimeout(id),
  });

  function openFromListEvent(event) {
    const item = event.target instanceof Element ? event.target.closest('.chat-list__item') : null;
    if (item && item.dataset.id) loading.selectChat(item.dataset.id);
  }

  elements.list?.addEventListener('click', openFromListEvent);
  elements.list?.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      openFromListEvent(event);
    }
  });
  elements.search?.addEventListener('input', () => view.drawList());
  elements.back?.addEventListener('click', loading.closeChat);
  elements.takeover?.addEventListener('click', actions.takeOver);
  elements.release?.addEventListener('click', actions.release);
  elements.restoreAuto?.addEventListener('click', actions.restoreReception);
  elements.stopAuto?.addEventListener('click', actions.stopReception);
  elements.send?.addEventListener('click', actions.send);
  ctx.draft = attachDraft({
    button: doc.getElementById('btn-draft'), input: elements.input, postForm: ctx.postForm, setHint: view.setHint,
    openId: () => store.openId, takenOver: (id) => Boolean(store.manual.get(id)), canSend: () => !elements.input?.disabled,
  });
  elements.input?.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      actions.send();
    }
  });

  const timesTimer = repeatWhileVisible({
    doc, win, run: () => view.drawList(), intervalMs: LIST_TIMES_REDRAW_MS, when: () => ctx.isVisible() && ctx.listLoaded,
  });

  return {
    store,
    loadConversations: loading.loadConversations,
    selectChat: loading.selectChat,
    closeChat: loading.closeChat,
    handleEvent,
    startLive: () => live.connect(),
    isListLoaded: () => ctx.listLoaded,
    liveStarted: () => live.isStarted(),
    // the refresh button: the list and the open conversation; false when
    // either could not be read
    async refresh() {
      const listed = await loading.loadConversations();
      const opened = store.openId ? await loading.selectChat(store.openId) : true;
      return listed !== false && opened !== false;
    },
    stop() {
      timesTimer.stop();
      live.close();
      follower.cancel();
    },
  };
}
