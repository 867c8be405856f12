// The settings tab's mobile access card: the tunnel's state, its address and
// code, start, stop and copy; polled while the card is on screen (the
// settings tab shown and the page visible). On this computer the address
// opens through the panel in the seller's browser (the desktop window cannot
// open windows of its own).
import { repeatWhileVisible } from '../visible_timer.js';
import { MOBILE_POLL_MS, mobileView } from './model.js';

export function init(ctx) {
  const deps = ctx;
  const { doc, win, http, $, setText } = ctx;
  const mobileCard = $('mobile-access-card');
  let lastMobile = null;
  async function loadMobile() {
    if (!mobileCard) return;
    let status;
    try {
      status = await http.getJson('/api/mobile-access/status');
    } catch {
      setText('mobile-message', '暂时无法读取手机连接状态。');
      return;
    }
    lastMobile = status;
    const view = mobileView(status);
    const pill = setText('mobile-state', view.label);
    if (pill) pill.dataset.state = view.state;
    setText('mobile-message', view.message);
    const url = status.public_url || '';
    const link = $('mobile-url');
    const showUrl = view.running && Boolean(url);
    link.hidden = !showUrl;
    if (showUrl) {
      link.href = url;
      link.textContent = url;
    }
    const qrImage = $('mobile-qr');
    qrImage.hidden = !(showUrl && status.can_manage);
    if (!qrImage.hidden) qrImage.src = `/api/mobile-access/qr?v=${encodeURIComponent(url)}`;
    $('mobile-local').hidden = !status.can_manage;
    $('mobile-remote').hidden = !status.is_remote;
    $('btn-mobile-start').hidden = !(status.can_manage && !view.running);
    $('btn-mobile-copy').hidden = !(status.can_manage && showUrl);
    $('btn-mobile-stop').hidden = !(status.can_manage && view.running);
  }
  $('btn-mobile-start')?.addEventListener('click', async () => {
    const button = $('btn-mobile-start');
    button.disabled = true;
    button.textContent = '正在准备手机通道…';
    setText('mobile-hint', '正在为这台电脑准备固定手机地址…');
    try {
      const answer = await http.postForm('/api/mobile-access/start', {});
      if (answer && answer.success) setText('mobile-hint', '已开启固定手机地址，首次扫码后以后直接刷新即可。');
      else {
        setText('mobile-hint', deps.safeMessage('手机访问开启失败，请检查网络后重试。', answer && answer.message));
      }
    } catch (error) {
      setText('mobile-hint', deps.safeMessage('手机访问开启失败，请检查网络后重试。', error));
    } finally {
      button.disabled = false;
      button.textContent = '开启手机访问';
      await loadMobile();
    }
  });
  $('btn-mobile-stop')?.addEventListener('click', async () => {
    const button = $('btn-mobile-stop');
    button.disabled = true;
    button.textContent = '正在关闭…';
    try {
      const answer = await http.postForm('/api/mobile-access/stop', {});
      setText('mobile-hint', answer && answer.success ? '手机访问已关闭。' : '手机访问关闭失败。');
    } catch {
      setText('mobile-hint', '手机访问关闭失败。');
    } finally {
      button.disabled = false;
      button.textContent = '关闭手机访问';
      await loadMobile();
    }
  });
  $('mobile-url')?.addEventListener('click', async (event) => {
    if (!(lastMobile && lastMobile.can_manage)) return; // a phone follows the link itself
    event.preventDefault();
    try {
      const answer = await http.postForm('/api/mobile-access/open', {});
      setText('mobile-hint', answer && answer.success ? answer.message : deps.safeMessage('无法打开浏览器，请复制链接后在浏览器中打开。', answer && answer.message));
    } catch (error) {
      setText('mobile-hint', deps.safeMessage('无法打开浏览器，请复制链接后在浏览器中打开。', error));
    }
  });
  $('btn-mobile-copy')?.addEventListener('click', async () => {
    const url = lastMobile && lastMobile.public_url;
    try {
      await win.navigator.clipboard.writeText(url);
      setText('mobile-hint', '链接已复制。');
    } catch {
      setText('mobile-hint', '请长按上方链接复制。');
    }
  });
  if (mobileCard) {
    repeatWhileVisible({ doc, win, run: loadMobile, intervalMs: MOBILE_POLL_MS, when: () => !mobileCard.closest('[hidden]') });
  }
  return { load: loadMobile };
}
