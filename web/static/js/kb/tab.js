// The knowledge base tab: builds the tab's shared context and starts its
// sections, each a module of its own with init(ctx): pairs by domain
// (pairs.js), the tone panel (tone.js), the order message
// (order_message.js), the compiled style text and facts (facts.js,
// fact_dialog.js), the approved price list (prices.js), export and import
// (transfer.js) and learning from past conversations (learning.js). Pairs
// and tone samples are edited on the page and written by their save
// buttons; everything else is written one item at a time.
import { ALL_DOMAIN } from './model.js';
import * as facts from './facts.js';
import * as learning from './learning.js';
import * as orderMessage from './order_message.js';
import * as pairs from './pairs.js';
import * as prices from './prices.js';
import * as tone from './tone.js';
import * as transfer from './transfer.js';

const TIMINGS = { synthPoll: 2000, synthPolls: 30, pricePoll: 1000, priceDeadline: 180000, learnPoll: 1500, savedMark: 3000 };

// What every section of the tab shares: the page, the requests, the banner,
// the account scope and pairs (state), the unsaved mark and the sections.
function createContext({ doc, win, customer, developer, http, showBanner, safeMessage, setUnsaved, onUnsavedDiscarded, routeToScanLogin }) {
  const $ = (id) => doc.getElementById(id);
  const ctx = {
    $, doc, win, customer, developer, http, safeMessage, routeToScanLogin,
    timings: { ...TIMINGS, ...(win.__korvelKbTimings || {}) },
    storage: win.localStorage,
    state: { scope: '', pairs: [], domain: ALL_DOMAIN, search: '', editingPair: null },
    dirty: false,
    // which part holds unsaved edits: the pairs, the tone panel (summary and samples)
    dirtyParts: { pairs: false, tone: false },
    banner: (type, text, options) => showBanner(text, type, options),
    fail: (fallback, detail) => ctx.banner('error', safeMessage(fallback, detail)),
    markDirty: (value, part = 'pairs') => {
      ctx.dirtyParts[part] = Boolean(value);
      ctx.dirty = ctx.dirtyParts.pairs || ctx.dirtyParts.tone;
      $('kb-unsaved').hidden = !ctx.dirty;
      setUnsaved('kb', ctx.dirty);
    },
    // Runs work with the button disabled; a click on a disabled button does nothing.
    busy: async (button, work) => {
      if (button.disabled) return;
      button.disabled = true;
      try { await work(); } finally { button.disabled = false; }
    },
  };
  onUnsavedDiscarded('kb', () => {
    ctx.dirty = false;
    ctx.dirtyParts = { pairs: false, tone: false };
    $('kb-unsaved').hidden = true;
  });
  return ctx;
}

export function initKbTab(deps) {
  if (!deps.doc.getElementById('panel-kb')) return null;
  const ctx = createContext(deps);
  const { $, http, state, customer } = ctx;
  ctx.tone = tone.init(ctx);
  ctx.pairs = pairs.init(ctx);
  ctx.orderMessage = orderMessage.init(ctx);
  ctx.facts = facts.init(ctx);
  ctx.prices = prices.init(ctx);
  transfer.init(ctx);
  learning.init(ctx);

  let loadGeneration = 0;
  ctx.load = async ({ keepBanner = false } = {}) => {
    loadGeneration += 1;
    const generation = loadGeneration;
    try {
      const answer = await http.getJson('/api/kb');
      if (generation !== loadGeneration) return; // a newer load is under way
      state.scope = answer.account_scope || '';
      ctx.pairs.take(answer.kb || []);
      ctx.markDirty(false);
      $('kb-sync-warning').hidden = true;
      // unsaved tone edits survive the reload that follows a save of the pairs
      if (!ctx.dirtyParts.tone) ctx.tone.take(answer.style_profile);
      ctx.pairs.draw();
    } catch (error) {
      if (!keepBanner) ctx.fail(customer ? '加载常见问答失败，请稍后重试。' : '加载知识库失败，请稍后重试。', error);
      return false;
    }
    await Promise.all([ctx.orderMessage.load(), ctx.facts.load(), ctx.prices.load()]);
    return true;
  };

  deps.onTabEnter('kb', () => (ctx.dirty ? undefined : ctx.load()));
  deps.onTabRefresh('kb', () => ctx.load());
  return { load: ctx.load, state };
}
