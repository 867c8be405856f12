// The knowledge base tab's order message: the text sent after a buyer has
// placed an order, and whether it is sent at all (seller preferences).
export function init(ctx) {
  const { $, http, banner, fail, busy } = ctx;
  let edited = false;
  $('kb-order-template').addEventListener('input', () => { edited = true; });
  $('kb-order-enabled').addEventListener('change', () => { edited = true; });
  async function load() {
    if (edited) return;
    try {
      const answer = await http.getJson('/api/settings/preferences');
      const prefs = answer.preferences || answer;
      $('kb-order-enabled').checked = prefs.post_order_reply_enabled !== false;
      $('kb-order-template').value = prefs.post_order_reply_template || '';
    } catch { $('kb-order-hint').textContent = '拍下话术暂时无法加载，请刷新后重试。'; }
  }
  $('kb-order-save').addEventListener('click', () => busy($('kb-order-save'), async () => {
    const enabled = $('kb-order-enabled').checked;
    const template = $('kb-order-template').value.trim();
    if (enabled && !template) { banner('warning', '请填写拍下后要发送的话术，或先关闭自动回复。'); return; }
    try {
      const answer = await http.postJson('/api/settings/preferences', { post_order_reply_enabled: enabled, post_order_reply_template: template });
      if (!answer.success) { fail('保存失败，请稍后重试。', answer.message); return; }
      edited = false;
      $('kb-order-hint').textContent = '已保存';
      banner('success', '拍下后的自动回复已保存。');
    } catch (error) { fail('保存失败，请稍后重试。', error); }
  }));

  return { load };
}
