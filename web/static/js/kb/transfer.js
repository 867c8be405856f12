// The knowledge base tab's export and import of the personal knowledge base
// (learned pairs and tone, never account or login data).
export function init(ctx) {
  const { $, doc, win, http, state, banner, fail, busy } = ctx;
  $('kb-export').addEventListener('click', () => busy($('kb-export'), async () => {
    if (!state.scope) { banner('warning', '请先完成Korvel扫码授权，再导出个人知识库。'); return; }
    try {
      const pack = await http.getJson(`/api/kb/export?account_scope=${encodeURIComponent(state.scope)}`);
      if (!pack || !pack.format) { fail('导出失败，请稍后重试。'); return; }
      const blob = new win.Blob([JSON.stringify(pack, null, 2)], { type: 'application/json' });
      const link = doc.createElement('a');
      link.href = win.URL.createObjectURL(blob);
      link.download = 'tarnbo-personal-kb.tbkb.json';
      doc.body.appendChild(link);
      link.click();
      link.remove();
      win.setTimeout(() => win.URL.revokeObjectURL(link.href), 1000);
      banner('success', '已导出个人知识库：文件只包含学习到的问答和语气风格，不含账号或登录信息。');
    } catch (error) { fail('导出失败，请稍后重试。', error); }
  }));
  $('kb-import').addEventListener('click', () => {
    if (!state.scope) { banner('warning', '请先完成Korvel扫码授权，再导入个人知识库。'); return; }
    if (!win.confirm('导入会替换当前账号的全部学习问答和语气风格。系统会保留本地问答备份。确定继续吗？')) return;
    $('kb-import-file').value = '';
    $('kb-import-file').click();
  });
  $('kb-import-file').addEventListener('change', async () => {
    const file = $('kb-import-file').files[0];
    if (!file) return;
    let pack;
    try { pack = JSON.parse(await file.text()); } catch { banner('error', '个人知识库导入失败，请选择由Tarnbo导出的文件。'); return; }
    try {
      const answer = await http.postJson('/api/kb/import', { account_scope: state.scope, pack, confirm_replace: true });
      if (!answer.success) { banner('error', '个人知识库导入失败，请检查文件后重试。'); return; }
      banner('success', answer.message || '个人知识库已导入。');
      await ctx.load({ keepBanner: true });
    } catch { banner('error', '个人知识库导入失败，请检查文件后重试。'); }
  });

}
