// The workbench tabs: names, the labels of each display mode, and which tabs
// the customer view may open.
import { MODE_CUSTOMER, MODE_DEVELOPER } from './page_mode.js';

export const DEFAULT_TAB = 'dashboard';

export const TABS = Object.freeze([
  { name: 'dashboard', developerLabel: '首页', label: '首页', customer: true },
  { name: 'chat', developerLabel: '对话工作台', label: '买家对话', customer: true },
  { name: 'rules', developerLabel: '关键词规则', label: '自动回复规则', customer: false },
  { name: 'prompts', developerLabel: '提示词管理', label: '话术模板', customer: false },
  { name: 'ai-tune', developerLabel: 'AI 智能调优', label: 'AI 调优', customer: false },
  { name: 'kb', developerLabel: '分域知识库', label: '常见问答库', customer: true },
  { name: 'items', developerLabel: '商品管理', label: '商品资料', customer: true },
  { name: 'alerts', developerLabel: '事件提醒', label: null, customer: false },
  { name: 'settings', developerLabel: '配置与设置', label: '配置与设置', customerLabel: '设置', customer: true },
].map(Object.freeze));

// Tabs of the narrow-screen bottom bar (the "更多功能" sheet's tabs are in the template).
export const BOTTOM_BAR_TABS = Object.freeze(['dashboard', 'chat', 'kb', 'items', 'settings']);

export function tabByName(name) {
  return TABS.find((tab) => tab.name === name) || null;
}

export function tabLabel(name, mode) {
  const tab = tabByName(name);
  if (!tab) return '';
  if (mode === MODE_DEVELOPER) return tab.developerLabel;
  if (mode === MODE_CUSTOMER && tab.customerLabel) return tab.customerLabel;
  return tab.label || tab.developerLabel;
}

export function tabAllowed(name, mode) {
  const tab = tabByName(name);
  if (!tab) return false;
  return mode !== MODE_CUSTOMER || tab.customer;
}

// The tab that a request for `name` actually opens.
export function resolveTab(name, mode) {
  return tabAllowed(name, mode) ? name : DEFAULT_TAB;
}

// The tab to open on load: the ?tab= query when such a panel exists, else the
// stored one when it exists, else the dashboard.
export function initialTab({ queryTab, storedTab, panelExists }) {
  for (const candidate of [queryTab, storedTab]) {
    if (candidate && tabByName(candidate) && panelExists(candidate)) return candidate;
  }
  return DEFAULT_TAB;
}
