// The settings tab's developer form: every setting posted at once, the
// model connection test and the self-check. showFieldErrors and testModel
// serve the setup wizard too.
import { escapeHtml } from '../html_escape.js';
import { manualTimeoutHint, modelTestText, renderConfigCheck } from './model.js';

export function showFieldErrors(root, errors) {
  for (const box of root.querySelectorAll('[data-error-for]')) {
    const message = errors && errors[box.dataset.errorFor];
    box.textContent = message || '';
    box.hidden = !message;
    const field = root.querySelector(`[name="${box.dataset.errorFor}"]`);
    if (field) field.setAttribute('aria-invalid', message ? 'true' : 'false');
  }
}

export async function testModel(http, fields) {
  return http.postForm('/api/test-model-connection', fields);
}


export function init(ctx) {
  const deps = ctx;
  const { http, $, setText } = ctx;
  const form = $('settings-form');
  const timeoutField = form ? form.querySelector('[name="MANUAL_MODE_TIMEOUT"]') : null;
  const updateTimeoutHint = () => setText('manual-timeout-hint', manualTimeoutHint(timeoutField.value));
  if (timeoutField) {
    timeoutField.addEventListener('input', updateTimeoutHint);
    updateTimeoutHint();
  }

  async function saveSettingsForm() {
    const data = new FormData(form);
    // every field is posted, an unticked checkbox as "false"
    for (const box of form.querySelectorAll('input[type="checkbox"][name]')) {
      if (!box.checked) data.set(box.name, 'false');
    }
    const answer = await http.postForm('/api/save-config', data);
    showFieldErrors(form, (answer && answer.errors) || {});
    if (answer && answer.success && answer.warning_code === 'cloud_sync_failed') {
      deps.showBanner(answer.message, 'warning', { duration: 10000 });
    } else if (answer && answer.success) {
      deps.showBanner(answer.message || '配置已保存。', 'info');
      const key = form.querySelector('[name="API_KEY"]');
      if (key && key.value.trim()) {
        key.dataset.hasValue = '1';
        key.value = '';
        key.placeholder = '已保存（留空则保持不变）';
      }
    } else {
      deps.showBanner(deps.safeMessage('配置保存失败。', answer && answer.message), 'error');
    }
    await deps.refreshStatus({ force: true });
    return answer;
  }

  if (form) {
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const button = $('btn-save-config');
      button.disabled = true;
      try {
        await saveSettingsForm();
      } catch (error) {
        deps.showBanner(deps.safeMessage('配置保存失败。', error), 'error');
      } finally {
        button.disabled = false;
      }
    });
    $('btn-test-model')?.addEventListener('click', async () => {
      const button = $('btn-test-model');
      button.disabled = true;
      setText('model-test-hint', '正在测试模型连接，最多 5 秒...');
      try {
        const answer = await testModel(http, {
          api_key: form.querySelector('[name="API_KEY"]')?.value || '',
          base_url: form.querySelector('[name="MODEL_BASE_URL"]')?.value || '',
          model_name: form.querySelector('[name="MODEL_NAME"]')?.value || '',
        });
        setText('model-test-hint', modelTestText(answer));
      } catch (error) {
        setText('model-test-hint', deps.safeMessage('模型连接测试失败，请检查配置后重试。', error));
      } finally {
        button.disabled = false;
      }
    });
  }

  $('btn-check-config')?.addEventListener('click', async () => {
    const button = $('btn-check-config');
    const box = $('config-check-results');
    button.disabled = true;
    box.innerHTML = '<p class="card__text">正在检测，最多 6 秒…</p>';
    try {
      const answer = await http.getJson('/api/check-config');
      box.innerHTML = renderConfigCheck(answer);
    } catch (error) {
      box.innerHTML = `<p class="field__error">${escapeHtml(deps.safeMessage('检测失败，请稍后重试。', error))}</p>`;
    } finally {
      button.disabled = false;
    }
  });
  return { saveSettingsForm };
}
