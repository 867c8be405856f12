// Pure rules of the knowledge base tab: domains and their labels, the pair
// table's filter, pages and selection, new ids, fact cards' topic names, the
// price review check, the learning limit. No DOM here.

export const DOMAINS = Object.freeze([
  { name: 'product', developer: '商品参数', other: '商品资料' },
  { name: 'sales_service', developer: '售后运营', other: '常见问答' },
  { name: 'style', developer: '话术风格', other: '个性回复' },
  { name: 'takeover_learning', developer: '历史学习', other: '历史学习' },
  { name: 'forbidden', developer: '风险回复', other: '风险回复' },
]);
export const ALL_DOMAIN = 'all';
export const TONE_DOMAIN = 'tone_style';
export const PAGE_SIZES = Object.freeze([10, 50, 100]);
export const HIGH_PRIORITY = 0.12;
export const DEFAULT_UNIT = '元/小时';
export const FACTS_COLLAPSED_KEY = 'kb_facts_collapsed';

export function domainLabel(name, developer) {
  const domain = DOMAINS.find((d) => d.name === name);
  if (!domain) return name || '';
  return developer ? domain.developer : domain.other;
}

export const isHighPriority = (priority) => Number(priority) > 0;

// A new pair's id: the largest id plus 1, or 1 in an empty list.
export function nextPairId(pairs) {
  let max = 0;
  for (const pair of pairs) if (Number(pair.id) > max) max = Number(pair.id);
  return max + 1;
}

// Rows of the chosen domain whose question or answer contains the search text (case-insensitive).
export function filterPairs(pairs, domain, search) {
  const needle = String(search || '').trim().toLowerCase();
  return pairs.filter((pair) => {
    if (domain && domain !== ALL_DOMAIN && pair.domain !== domain) return false;
    if (!needle) return true;
    return String(pair.q).toLowerCase().includes(needle) || String(pair.a).toLowerCase().includes(needle);
  });
}

export function pageCount(total, size) {
  return Math.max(1, Math.ceil(total / size));
}

export const clampPage = (page, total, size) => Math.min(Math.max(1, page), pageCount(total, size));

export function pageSlice(rows, page, size) {
  const start = (clampPage(page, rows.length, size) - 1) * size;
  return rows.slice(start, start + size);
}

// Page numbers around the current page, with '…' for gaps.
export function pageWindow(page, count, radius = 2) {
  const pages = [];
  for (let n = 1; n <= count; n += 1) {
    if (n === 1 || n === count || Math.abs(n - page) <= radius) pages.push(n);
    else if (pages[pages.length - 1] !== '…') pages.push('…');
  }
  return pages;
}

export const pageInfo = (page, count) => `第 ${page}/${count} 页`;

// The header checkbox: toggles the visible page's keys only.
export function togglePage(selection, pageKeys) {
  const next = new Set(selection);
  const all = pageKeys.length > 0 && pageKeys.every((key) => next.has(key));
  for (const key of pageKeys) {
    if (all) next.delete(key);
    else next.add(key);
  }
  return next;
}

export function selectAll(selection, keys) {
  const next = new Set(selection);
  for (const key of keys) next.add(key);
  return next;
}

// A short topic name for a title longer than 22 characters (null when the title is short enough).
export function factTopic(fact) {
  const title = String(fact.title || '');
  if (title.length <= 22) return null;
  const type = fact.fact_type;
  const has = (...words) => words.some((word) => title.includes(word));
  if (type === 'price') return has('试听') ? '试听课收费报价' : '课程正式课收费报价';
  if (has('基础测试', '拼读', '模块') || type === 'teaching_method') return '教学进度与模块规划';
  if (has('自述', '本科', '证书', '经验')) return '师资背景与教学经验自述';
  if (has('腾讯会议', '钉钉', '一对一') || type === 'service') return '线上授课形式与交付工具';
  if (has('Korvel账号') || type === 'account_limit') return 'Korvel账号多开与切换规则';
  if (has('电脑', '手机') || type === 'device_requirement') return '软件运行环境与设备要求';
  if (has('权益', 'MCP', '专业版')) return '会员权益与额度说明';
  if (has('激活', '问题')) return '售后保障与激活支持';
  return `${title.slice(0, 20)}...`;
}

export const FACT_TYPE_LABELS = Object.freeze({
  price: '💰 价格收费',
  service: '🤝 售后承诺',
  account_limit: '⚙️ 设备规格',
  device_requirement: '💻 设备要求',
  access: '🔑 交付权限',
  feature: '✨ 功能说明',
  teaching_method: '📚 教学方法',
});
export const factTypeLabel = (type) => FACT_TYPE_LABELS[type] || '📋 业务规则';

export function factAmount(content) {
  const value = content?.amount ?? content?.price;
  return value === undefined || value === null || value === '' ? '' : value;
}
export const factRule = (content) => content?.rule || content?.text || content?.description || '';

const blank = (value) => value === undefined || value === null || String(value).trim() === '';

// True when an existing fact's amount or unit changes between two set values and a rule text exists.
export function needsPriceReview(oldContent, newContent) {
  let changed = false;
  for (const [before, after] of [[factAmount(oldContent), factAmount(newContent)], [oldContent?.unit, newContent?.unit]]) {
    if (!blank(before) && !blank(after) && String(before) !== String(after)) changed = true;
  }
  return changed && (!blank(factRule(oldContent)) || !blank(factRule(newContent)));
}

export function priceChangeText(oldContent, newContent) {
  const show = (content) => {
    const amount = factAmount(content);
    return `${blank(amount) ? '未设' : amount}${content?.unit || ''}`;
  };
  return `变更：【原报价: ${show(oldContent)}】➜ 【新报价: ${show(newContent)}】`;
}

// Habit count for the badge: meta.habits_count, else the places where a hyphen, white space and 当 follow each other.
export function habitsCount(meta, prompt) {
  const count = Number(meta?.habits_count);
  if (Number.isFinite(count) && count > 0) return count;
  return (String(prompt || '').match(/-\s+当/g) || []).length;
}

export function styleBadge(meta, prompt) {
  if (!String(prompt || '').trim()) return '暂未提炼画像原则';
  const count = habitsCount(meta, prompt);
  return `✨ AI 已生效该风格 (${count ? `${count} 条特定习惯` : '已提炼画像'})`;
}

// The learning limit: 1..80, default 30.
export function learningLimit(raw) {
  if (raw === undefined || raw === null || String(raw).trim() === '') return 30;
  const value = Math.trunc(Number(raw));
  if (!Number.isFinite(value)) return 30;
  return Math.min(80, Math.max(1, value));
}

export function sideLabel(conversation) {
  if (conversation.side === 'selling') return '买家来聊';
  if (conversation.side === 'buying') return '我去买的';
  return conversation.side_label || '未区分';
}

export function learningFailureText(status) {
  let text = status.message || '学习失败，请稍后重试。';
  if (status.status === 'failed') {
    text += `本次读到 ${status.records_read || 0} 条消息，提取 ${status.candidates_count || 0} 条问答；分析 ${status.style_source_reply_count || 0} 条卖家回复，保留 ${status.style_examples_count || 0} 条纯语气样本。`;
  }
  return text;
}
