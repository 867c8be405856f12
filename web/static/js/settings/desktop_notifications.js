// The settings tab's "桌面通知" card: one switch per kind of desktop
// notification, read from and saved to /api/settings/desktop_notifications
// at once when the seller flips one.
export const SAVED_HINT = '已保存';
export const SAVE_FAILED_HINT = '保存失败，请稍后重试。';

// init(ctx) of the settings tab: ctx.doc, ctx.http { getJson, postJson }.
export function init(ctx) {
  const { doc } = ctx;
  const { getJson, postJson } = ctx.http;
  const switches = Array.from(doc.querySelectorAll('input[data-desktop-notify]'));
  const hint = doc.getElementById('desktop-notify-hint');
  if (!switches.length) return null;
  const say = (text) => { if (hint) hint.textContent = text; };

  async function load() {
    try {
      const answer = await getJson('/api/settings/desktop_notifications');
      for (const box of switches) box.checked = answer?.kinds?.[box.dataset.desktopNotify] !== false;
    } catch {
      // the switches keep their default (on)
    }
  }

  for (const box of switches) {
    box.addEventListener('change', async () => {
      say('');
      try {
        const answer = await postJson('/api/settings/desktop_notifications', { [box.dataset.desktopNotify]: box.checked });
        say(answer && answer.success ? SAVED_HINT : (answer?.message || SAVE_FAILED_HINT));
        if (!answer || !answer.success) box.checked = !box.checked;
      } catch {
        box.checked = !box.checked;
        say(SAVE_FAILED_HINT);
      }
    });
  }
  load();
  return { load };
}
