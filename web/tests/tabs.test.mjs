import { test } from 'node:test';
import assert from 'node:assert/strict';
import { initialTab, resolveTab, tabAllowed, tabLabel, TABS } from '../static/js/tab_table.js';

test('tab labels of the three display modes', () => {
  const rows = [
    ['dashboard', '首页', '首页', '首页'],
    ['chat', '对话工作台', '买家对话', '买家对话'],
    ['rules', '关键词规则', '自动回复规则', '自动回复规则'],
    ['prompts', '提示词管理', '话术模板', '话术模板'],
    ['ai-tune', 'AI 智能调优', 'AI 调优', 'AI 调优'],
    ['kb', '分域知识库', '常见问答库', '常见问答库'],
    ['items', '商品管理', '商品资料', '商品资料'],
    ['alerts', '事件提醒', '事件提醒', '事件提醒'],
    ['settings', '配置与设置', '设置', '配置与设置'],
  ];
  assert.deepEqual(rows.map((row) => row[0]), TABS.map((tab) => tab.name));
  for (const [name, developer, customer, plain] of rows) {
    assert.deepEqual([tabLabel(name, 'developer'), tabLabel(name, 'customer'), tabLabel(name, 'plain')],
      [developer, customer, plain], name);
  }
  assert.equal(tabLabel('nope', 'developer'), '');
});

test('customer mode opens only its tabs; other requests open the dashboard', () => {
  const customerTabs = ['dashboard', 'chat', 'kb', 'items', 'settings'];
  for (const tab of TABS) {
    assert.equal(tabAllowed(tab.name, 'customer'), customerTabs.includes(tab.name), tab.name);
    assert.equal(resolveTab(tab.name, 'customer'), customerTabs.includes(tab.name) ? tab.name : 'dashboard');
    assert.equal(resolveTab(tab.name, 'developer'), tab.name);
    assert.equal(resolveTab(tab.name, 'plain'), tab.name);
  }
  assert.equal(resolveTab('unknown', 'developer'), 'dashboard');
  assert.equal(resolveTab(undefined, 'developer'), 'dashboard');
});

test('the tab opened on load: query, then stored, then dashboard', () => {
  const all = () => true;
  const onlyDashboardAndKb = (name) => ['dashboard', 'kb'].includes(name);
  const rows = [
    [{ queryTab: 'kb', storedTab: 'chat', panelExists: all }, 'kb'],
    [{ queryTab: null, storedTab: 'chat', panelExists: all }, 'chat'],
    [{ queryTab: 'bogus', storedTab: 'items', panelExists: all }, 'items'],
    [{ queryTab: 'chat', storedTab: 'kb', panelExists: onlyDashboardAndKb }, 'kb'],
    [{ queryTab: 'chat', storedTab: 'items', panelExists: onlyDashboardAndKb }, 'dashboard'],
    [{ queryTab: '', storedTab: null, panelExists: all }, 'dashboard'],
  ];
  for (const [input, expected] of rows) assert.equal(initialTab(input), expected, JSON.stringify(input));
});
