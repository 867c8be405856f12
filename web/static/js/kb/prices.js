// The knowledge base tab's price list: the seller's text, parsed by the
// model in a background task and approved only when it checks out.
export function init(ctx) {
  const { $, win, http, busy, safeMessage, timings } = ctx;
  async function load() {
    try {
      const catalog = await http.getJson('/api/pricing/catalog');
      const configured = catalog.configured && (catalog.items || []).length > 0;
      $('kb-price-badge').textContent = configured ? `v${catalog.version} 生效中` : '未配置可用报价';
      if (configured) {
        if (!$('kb-price-text').value) $('kb-price-text').value = catalog.raw_text || '';
        $('kb-price-summary').textContent = `${catalog.summary || ''} 已核准 ${catalog.items.length} 条规格`;
      }
    } catch { /* stays as shown */ }
  }
  $('kb-price-save').addEventListener('click', () => busy($('kb-price-save'), async () => {
    const status = $('kb-price-status');
    const raw = $('kb-price-text').value;
    if (!raw.trim()) { status.textContent = '请先输入或粘贴自然语言价目表内容'; return; }
    let answer;
    try { answer = await http.postJson('/api/pricing/catalog', { raw_text: raw }); } catch (error) { status.textContent = safeMessage('保存失败，请稍后重试。', error); return; }
    if (!answer.success || !answer.task_id) { status.textContent = safeMessage('保存失败，请稍后重试。', answer.message); return; }
    const started = Date.now();
    while (Date.now() - started < timings.priceDeadline) {
      let task;
      try {
        task = (await http.getJson(`/api/pricing/catalog/task?task_id=${encodeURIComponent(answer.task_id)}`)).task;
      } catch (error) {
        if (error.status === 404) { status.textContent = '没有查到这次解析任务，请重新点击保存并AI学习。'; return; }
        if (error.status) { status.textContent = error.body?.message || `查询学习状态失败（HTTP ${error.status}），请重新登录后再试。`; return; }
        status.textContent = '正在重新连接并查询学习状态…';
        await new Promise((resolve) => win.setTimeout(resolve, timings.pricePoll));
        continue;
      }
      if (!task) { status.textContent = '没有查到这次解析任务，请重新点击保存并AI学习。'; return; }
      if (task.status === 'succeeded') {
        status.textContent = task.result?.message || '价目表已成功解析并生效！';
        await load();
        return;
      }
      if (task.status === 'failed') { status.textContent = task.error_message || '解析结果未能通过来源校验，旧版本保持不变'; return; }
      if (task.status === 'superseded') { status.textContent = '这次解析已被新的提交替代，请检查最新任务状态。'; return; }
      const seconds = Number.isFinite(task.elapsed_seconds) ? Math.round(task.elapsed_seconds) : Math.round((Date.now() - started) / 1000);
      status.textContent = `AI 深度理解解析中 (${seconds}s)...`;
      await new Promise((resolve) => win.setTimeout(resolve, timings.pricePoll));
    }
    status.textContent = '解析任务仍在后台运行，但客户端等待已超时；请稍后重新打开价目表查看结果。';
  }));

  return { load };
}
