// Prompt templates tab: the template selector, the editor and saving.
export const FRIENDLY_TEMPLATE_NAMES = Object.freeze({
  'default_prompt.txt': '基础接待话术',
  'tech_prompt.txt': '专业说明话术',
  'price_prompt.txt': '议价回复话术',
  'classify_prompt.txt': '消息识别规则',
});
export const HINT_CLEAR_MS = 4000;

export function friendlyTemplateName(name) {
  const known = FRIENDLY_TEMPLATE_NAMES[name];
  if (known) return known;
  let base = String(name ?? '');
  if (/_prompt(_example)?\.txt$/.test(base)) base = base.replace(/_prompt(_example)?\.txt$/, '');
  else base = base.replace(/\.txt$/, '');
  base = base.replace(/[_-]+/g, ' ').trim();
  return base || '未命名模板';
}

export function templateOptionText(template, developer) {
  if (developer) return `${template.name} · ${template.size}B · ${template.modified}`;
  return `${friendlyTemplateName(template.name)} · 上次修改 ${template.modified}`;
}

// deps: doc, win, developer, getJson, postForm, safeMessage, onTabEnter
export function initPromptsTab(deps) {
  const { doc, win, developer, getJson, postForm } = deps;
  const $ = (id) => doc.getElementById(id);
  const select = $('prompt-select');
  const editor = $('prompt-editor');
  if (!select || !editor) return null;
  let hintTimer = null;
  const hint = (text, kind = 'info') => {
    const node = $('prompt-hint');
    node.textContent = text;
    node.dataset.kind = kind;
    clearTimeout(hintTimer);
    if (text) hintTimer = win.setTimeout(() => { node.textContent = ''; }, HINT_CLEAR_MS);
  };
  const messageOf = (value) => (value && String(value.message || value).trim()) || '未知错误';

  async function open(name) {
    editor.disabled = true;
    $('btn-prompt-save').disabled = true;
    editor.value = '';
    if (!name) return;
    try {
      const answer = await getJson(`/api/prompts/get?name=${encodeURIComponent(name)}`);
      if (!answer || !answer.success) throw new Error(answer && answer.message);
      editor.value = answer.content ?? '';
      editor.disabled = false;
      $('btn-prompt-save').disabled = false;
    } catch (error) {
      hint(`读取失败：${messageOf(error)}`, 'error');
    }
  }

  async function load() {
    const keep = select.value;
    try {
      const answer = await getJson('/api/prompts');
      const prompts = Array.isArray(answer && answer.prompts) ? answer.prompts : [];
      select.innerHTML = '';
      if (!prompts.length) {
        const option = doc.createElement('option');
        option.value = '';
        option.textContent = developer ? '（prompts/ 目录为空）' : '（暂无可编辑模板）';
        select.append(option);
        await open('');
        return;
      }
      for (const template of prompts) {
        const option = doc.createElement('option');
        option.value = template.name;
        option.textContent = templateOptionText(template, developer);
        select.append(option);
      }
      if (keep && prompts.some((t) => t.name === keep)) select.value = keep;
      await open(select.value);
    } catch (error) {
      hint(deps.safeMessage('加载列表失败，请稍后重试。', error), 'error');
      return false;
    }
    return true;
  }

  select.addEventListener('change', () => open(select.value));
  $('btn-prompt-save').addEventListener('click', async () => {
    const name = select.value;
    if (!name) return;
    try {
      const answer = await postForm('/api/prompts/save', { name, content: editor.value });
      if (!answer || !answer.success) throw new Error(answer && answer.message);
      hint(answer.message || '模板已保存', 'success');
      const option = select.selectedOptions[0];
      if (option) option.textContent = templateOptionText({ name, size: answer.size, modified: answer.modified }, developer);
    } catch (error) {
      hint(`保存失败：${messageOf(error)}`, 'error');
    }
  });
  deps.onTabEnter('prompts', load);
  return { load };
}
