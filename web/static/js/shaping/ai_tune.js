// AI tuning tab: temperature and reply-length sliders, style preset cards.
// The fields belong to the settings form, but saving posts only the tab's
// own fields (the server writes only the settings it is sent), so another
// field of that form can never block it.
export function temperatureDescription(value) {
  const number = Number(value);
  if (number < 0.3) return '严谨型回复：措辞稳定，适合价格、参数等需要准确的问题。';
  if (number <= 0.7) return '平衡型回复 (推荐)：自然又不跑题。';
  return '活泼有创意回复：表达更多样，偶尔会偏离资料。';
}

// deps: doc, win, getJson, postForm, safeMessage, onTabEnter, refreshStatus(options)
export function initAiTuneTab(deps) {
  const { doc, win, postForm, safeMessage, refreshStatus = async () => null } = deps;
  const $ = (id) => doc.getElementById(id);
  const temperature = $('ai-temperature');
  const tokens = $('ai-max-tokens');
  if (!temperature || !tokens) return null;
  let hintTimer = null;
  const hint = (text, kind) => {
    const node = $('ai-tune-hint');
    node.textContent = text;
    node.dataset.kind = kind;
    clearTimeout(hintTimer);
    if (text) hintTimer = win.setTimeout(() => { node.textContent = ''; }, 4000);
  };
  const showTemperature = () => {
    $('ai-temperature-value').textContent = Number(temperature.value).toFixed(2);
    $('ai-temperature-desc').textContent = temperatureDescription(temperature.value);
  };
  const showTokens = () => { $('ai-max-tokens-value').textContent = tokens.value; };
  const preset = $('ai-style-preset');
  const cards = [...doc.querySelectorAll('[data-style-preset]')];
  const markPreset = () => {
    for (const card of cards) {
      const chosen = card.dataset.stylePreset === preset.value;
      card.classList.toggle('is-chosen', chosen);
      card.setAttribute('aria-pressed', chosen ? 'true' : 'false');
    }
    $('ai-style-extra').disabled = preset.value === '保持原样';
  };
  temperature.addEventListener('input', showTemperature);
  tokens.addEventListener('input', showTokens);
  for (const button of doc.querySelectorAll('[data-max-tokens]')) {
    button.addEventListener('click', () => {
      tokens.value = button.dataset.maxTokens;
      showTokens();
    });
  }
  for (const card of cards) {
    const choose = () => { preset.value = card.dataset.stylePreset; markPreset(); };
    card.addEventListener('click', choose);
    card.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        choose();
      }
    });
  }
  const ownFields = [temperature, tokens, preset, $('ai-style-extra'), $('ai-custom-prompt')].filter(Boolean);
  $('btn-ai-tune-save').addEventListener('click', async () => {
    const data = {};
    for (const field of ownFields) data[field.name] = field.value;
    try {
      const answer = await postForm('/api/save-config', data);
      if (!answer || !answer.success) {
        const errors = (answer && answer.errors) || {};
        const own = ownFields.map((field) => errors[field.name]).filter(Boolean);
        throw new Error(own.length ? own.join(' ') : answer && answer.message);
      }
      if (answer.warning_code) hint(answer.message || '已保存', 'warning');
      else hint(answer.message || '已保存', 'success');
    } catch (error) {
      hint(safeMessage('保存失败', error), 'error');
    }
    await Promise.resolve(refreshStatus({ force: true })).catch(() => undefined);
  });
  showTemperature();
  showTokens();
  markPreset();
  return {};
}
