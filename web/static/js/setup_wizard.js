// The setup wizard on the dashboard: 1 AI service, 2 marketplace
// authorisation, 3 reception. Shown while the configuration is not ready and
// the seller has not skipped it (kv_skip_wizard).
import { createQrFlow } from './qr/flow.js';
import { apiKeyUsable } from './service_control.js';
import { SKIP_WIZARD_KEY, writeSession } from './session_keys.js';
import { modelTestText } from './settings/model.js';
import { showFieldErrors, testModel } from './settings/settings_form.js';

export const WIZARD_TEXTS = Object.freeze({
  keyMissing: '请先填写 API Key。',
  saved: '配置已保存，进入下一步。',
  testing: '正在测试模型连接，最多 5 秒...',
  aiReady: 'AI 服务已准备好，可以继续扫码授权。',
  aiManaged: 'AI 服务由管理员托管 / 联系管理员',
});

// The step the wizard opens on.
export function firstWizardStep({ customer, keyValue, keyStored }) {
  if (customer) return 1;
  if (keyStored) return 2;
  return apiKeyUsable(keyValue) ? 2 : 1;
}

// deps: doc, win, customer, storage, http, showBanner, safeMessage,
// refreshStatus, startService(), saveSettingsForm?(), clearVerification?()
export function initSetupWizard(deps) {
  const { doc, win, customer, http } = deps;
  const root = doc.getElementById('setup-wizard');
  if (!root) return null;
  const $ = (id) => doc.getElementById(id);
  let step = 0;
  let engaged = false;

  function show(next) {
    step = next;
    root.dataset.step = String(next);
    for (const item of root.querySelectorAll('.wizard__step')) {
      const n = Number(item.dataset.step);
      item.dataset.state = n < next ? 'done' : n === next ? 'current' : 'open';
    }
    for (const pane of root.querySelectorAll('.wizard__pane')) pane.hidden = Number(pane.dataset.pane) !== next;
  }

  initAiStep({ ...deps, root, $, show }); // fills the key field from the developer form first
  const keyField = $('wizard-api-key');
  show(firstWizardStep({ customer, keyValue: keyField ? keyField.value : '', keyStored: root.dataset.keyStored === '1' }));

  const qrPanel = $('qr-panel-wizard');
  const qr = qrPanel ? createQrFlow({
    doc,
    win,
    customer,
    wizard: true,
    panel: qrPanel,
    buttons: () => [$('btn-scan-login-wizard')].filter(Boolean),
    http,
    showBanner: deps.showBanner,
    safeMessage: deps.safeMessage,
    clearVerification: deps.clearVerification,
    onApplied: () => {
      deps.refreshStatus({ force: true });
      if (deps.onAuthorized) deps.onAuthorized();
      setTimeout(() => show(3), 1500);
    },
  }) : null;
  $('btn-scan-login-wizard')?.addEventListener('click', () => qr && qr.start());

  function skip() {
    writeSession(deps.storage, SKIP_WIZARD_KEY, 'true');
    engaged = false;
    root.hidden = true;
    return deps.refreshStatus({ force: true });
  }

  $('wizard-start')?.addEventListener('click', async () => {
    const button = $('wizard-start');
    button.disabled = true;
    try {
      writeSession(deps.storage, SKIP_WIZARD_KEY, 'true');
      engaged = false;
      await deps.startService();
      root.hidden = true;
    } finally {
      button.disabled = false;
    }
  });
  $('wizard-enter')?.addEventListener('click', () => skip());
  $('wizard-skip')?.addEventListener('click', (event) => {
    event.preventDefault();
    skip();
  });

  return {
    currentStep: () => step,
    engage() { engaged = true; },
    engaged: () => engaged,
    show,
    // a snapshot that shows the authorisation done moves past step 2
    snapshotArrived(flags) {
      if (step === 2 && flags.authorizationReady && !(qr && qr.isActive())) show(3);
    },
  };
}

// Step 1, the AI service: the key and model fields (prefilled from the
// developer form), save, connection test, and the check of a managed service.
function initAiStep(ctx) {
  const deps = ctx;
  const { doc, http, root, $, show } = ctx;
  const keyField = $('wizard-api-key');
  // prefill from the settings form (a stored key never reaches the page)
  const formField = (name) => doc.querySelector(`#settings-form [name="${name}"]`);
  if (keyField && formField('API_KEY') && apiKeyUsable(formField('API_KEY').value)) keyField.value = formField('API_KEY').value;
  for (const [wizardId, name] of [['wizard-base-url', 'MODEL_BASE_URL'], ['wizard-model-name', 'MODEL_NAME']]) {
    const source = formField(name);
    if ($(wizardId) && source && source.value && !$(wizardId).value) $(wizardId).value = source.value;
  }
  const status1 = (text) => { const node = $('wizard-status-1'); if (node) node.textContent = text; };

  $('wizard-save')?.addEventListener('click', async () => {
    const button = $('wizard-save');
    const key = keyField.value.trim();
    const stored = root.dataset.keyStored === '1';
    if (!stored && !apiKeyUsable(key)) {
      showFieldErrors($('wizard-model-form'), { API_KEY: WIZARD_TEXTS.keyMissing });
      status1(WIZARD_TEXTS.keyMissing);
      keyField.focus();
      return;
    }
    button.disabled = true;
    try {
      const values = {
        API_KEY: key,
        MODEL_BASE_URL: $('wizard-base-url').value.trim(),
        MODEL_NAME: $('wizard-model-name').value.trim(),
      };
      let answer;
      const form = doc.getElementById('settings-form');
      if (form && deps.saveSettingsForm) {
        for (const [name, value] of Object.entries(values)) {
          const field = form.querySelector(`[name="${name}"]`);
          if (field) field.value = value;
        }
        answer = await deps.saveSettingsForm();
      } else {
        answer = await http.postForm('/api/save-config', values);
        await deps.refreshStatus({ force: true });
      }
      showFieldErrors($('wizard-model-form'), (answer && answer.errors) || {});
      if (answer && answer.success) {
        root.dataset.keyStored = '1';
        if (key) {
          keyField.value = '';
          keyField.dataset.hasValue = '1';
          keyField.placeholder = '已保存（留空则保持不变）';
        }
        status1(answer.warning_code === 'cloud_sync_failed' ? answer.message : WIZARD_TEXTS.saved);
        setTimeout(() => show(2), 1000);
      } else {
        status1(deps.safeMessage('配置保存失败。', answer && answer.message));
      }
    } catch (error) {
      status1(deps.safeMessage('配置保存失败。', error));
    } finally {
      button.disabled = false;
    }
  });

  $('wizard-test-model')?.addEventListener('click', async () => {
    const button = $('wizard-test-model');
    button.disabled = true;
    status1(WIZARD_TEXTS.testing);
    try {
      const answer = await testModel(http, {
        api_key: keyField.value,
        base_url: $('wizard-base-url').value,
        model_name: $('wizard-model-name').value,
      });
      status1(modelTestText(answer));
    } catch (error) {
      status1(deps.safeMessage('模型连接测试失败，请检查配置后重试。', error));
    } finally {
      button.disabled = false;
    }
  });

  $('wizard-check-ai')?.addEventListener('click', async () => {
    const button = $('wizard-check-ai');
    button.disabled = true;
    try {
      const snapshot = await deps.refreshStatus({ force: true });
      if (snapshot && snapshot.managed_model_ready !== false) {
        status1(WIZARD_TEXTS.aiReady);
        setTimeout(() => show(2), 600);
      } else {
        status1(WIZARD_TEXTS.aiManaged);
        const model = $('wizard-model');
        if (model) model.hidden = false;
      }
    } finally {
      button.disabled = false;
    }
  });
  $('wizard-goto-2')?.addEventListener('click', () => show(2));
}
