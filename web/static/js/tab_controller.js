// Tab switching of the workbench: the customer-view restriction, the
// unsaved-edit confirmations, the active navigation item and panel, the top
// bar title, each tab's entry action and the remembered tab.
import { ACTIVE_TAB_KEY, writeSession } from './session_keys.js';
import { DEFAULT_TAB, TABS, resolveTab, tabAllowed, tabLabel } from './tab_table.js';

// Checked in this order before a tab is left.
export const UNSAVED_EDIT_PROMPTS = Object.freeze([
  ['kb', '有未保存的知识库更改，确定要离开吗？更改将会丢失。'],
  ['items', '有未保存的商品编辑更改，确定要离开吗？更改将会丢失。'],
  ['alerts', '有未保存的事件提醒更改，确定要离开吗？更改将会丢失。'],
]);

// Sets the label of every navigation item and hides the ones the mode does not allow.
export function applyTabLabels(doc, mode) {
  for (const item of doc.querySelectorAll('[data-tab]')) {
    const name = item.getAttribute('data-tab');
    const label = tabLabel(name, mode);
    const labelElement = item.querySelector('.nav-label') || item;
    if (label) labelElement.textContent = label;
    if (!tabAllowed(name, mode)) item.hidden = true;
  }
}

export function createTabController({ doc, mode, storage, hideBanner, confirm }) {
  const entryActions = new Map();
  const unsaved = new Map();
  const discardHandlers = new Map();
  const switchListeners = [];
  let current = null;

  const panelOf = (name) => doc.getElementById(`panel-${name}`);

  // Asks before the unsaved edits of the tabs named (all by default) are
  // dropped; false when the seller chose to keep them.
  function confirmLeavingUnsaved(only = null) {
    for (const [name, prompt] of UNSAVED_EDIT_PROMPTS) {
      if (!unsaved.get(name) || (only !== null && name !== only)) continue;
      if (!confirm(prompt)) return false;
      unsaved.set(name, false);
      const discard = discardHandlers.get(name);
      if (discard) discard();
    }
    return true;
  }

  function show(name) {
    for (const item of doc.querySelectorAll('[data-tab]')) {
      const active = item.getAttribute('data-tab') === name;
      item.classList.toggle('is-active', active);
      if (active) item.setAttribute('aria-current', 'page');
      else item.removeAttribute('aria-current');
    }
    for (const tab of TABS) {
      const panel = panelOf(tab.name);
      if (panel) panel.hidden = tab.name !== name;
    }
    const title = doc.getElementById('topbar-title');
    if (title) title.textContent = tabLabel(name, mode);
    doc.body.dataset.activeTab = name;
  }

  // Opens a tab; returns the tab shown, or null when the user chose to stay.
  // keepBanner is for the tab restored at load, which must not hide the
  // banner the server rendered.
  function switchTab(requested, { keepBanner = false } = {}) {
    let name = resolveTab(requested, mode);
    if (!panelOf(name)) name = DEFAULT_TAB;
    if (name !== current && !confirmLeavingUnsaved()) return null;
    if (!keepBanner) hideBanner();
    show(name);
    current = name;
    const entry = entryActions.get(name);
    if (entry) {
      try {
        const result = entry();
        if (result && typeof result.catch === 'function') {
          result.catch((error) => console.error(`tab ${name}: entry action failed`, error));
        }
      } catch (error) {
        console.error(`tab ${name}: entry action failed`, error);
      }
    }
    writeSession(storage, ACTIVE_TAB_KEY, name);
    for (const listener of switchListeners) listener(name);
    return name;
  }

  return {
    switchTab,
    currentTab: () => current,
    panelExists: (name) => Boolean(panelOf(name)),
    onEnter(name, action) { entryActions.set(name, action); },
    onSwitch(listener) { switchListeners.push(listener); },
    // Tabs with editable data report whether they hold unsaved edits; `discard`
    // runs when the user agrees to leave them.
    setUnsaved(name, dirty) { unsaved.set(name, Boolean(dirty)); },
    hasUnsaved: (name) => Boolean(unsaved.get(name)),
    // Before a reload of one tab's data (the refresh button).
    confirmDroppingUnsaved: (name) => confirmLeavingUnsaved(name),
    onDiscard(name, handler) { discardHandlers.set(name, handler); },
  };
}
