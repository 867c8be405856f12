// The settings tab's reception habits (automatic start, manual-mode
// time-out) and the workbench login password.
import { showFieldErrors } from './settings_form.js';

export function init(ctx) {
  const deps = ctx;
  const { win, http, $, setText } = ctx;
  $('btn-save-preferences')?.addEventListener('click', async () => {
    const button = $('btn-save-preferences');
    button.disabled = true;
    const errorBox = $('pref-error');
    try {
      const answer = await http.postJson('/api/settings/preferences', {
        auto_start_reception: Boolean($('pref-auto-start')?.checked),
        manual_timeout_hours: Number($('pref-manual-timeout')?.value || 1),
      });
      if (answer && answer.success) {
        setText('pref-hint', '已保存');
        if (errorBox) errorBox.hidden = true;
        deps.showBanner(answer.message || '习惯设置已保存。', 'success');
      } else {
        const text = deps.safeMessage('保存失败，请稍后重试。', answer && (answer.errors ? Object.values(answer.errors).join(' ') : answer.message));
        if (errorBox) {
          errorBox.textContent = text;
          errorBox.hidden = false;
        }
      }
    } catch (error) {
      deps.showBanner(deps.safeMessage('保存失败，请稍后重试。', error), 'error');
    } finally {
      button.disabled = false;
    }
  });

  // -- workbench password --
  $('password-form')?.addEventListener('submit', async (event) => {
    event.preventDefault();
    const form = $('password-form');
    const current = $('password-current').value;
    const next = $('password-new').value;
    const again = $('password-confirm').value;
    if (next && next !== again) {
      showFieldErrors(form, { confirm_password: '两次输入的新密码不一致。' });
      return;
    }
    const button = $('btn-save-password');
    button.disabled = true;
    try {
      const answer = await http.postJson('/api/account/password', { current_password: current, new_password: next });
      showFieldErrors(form, (answer && answer.errors) || {});
      if (answer && answer.success) {
        form.reset();
        setText('password-state', '已设置登录密码（出于安全不再显示）。');
        deps.showBanner(answer.message, 'success');
      } else if (!answer || !answer.errors) {
        deps.showBanner(deps.safeMessage('密码设置失败，请稍后重试。', answer && answer.message), 'error');
      }
    } catch (error) {
      deps.showBanner(deps.safeMessage('密码设置失败，请稍后重试。', error), 'error');
    } finally {
      button.disabled = false;
    }
  });
}
