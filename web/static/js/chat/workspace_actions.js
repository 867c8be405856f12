// The conversation workspace's actions on the open conversation: take over,
// release, end or restore the reception, send. Each is a command for the
// bot; the follower shows its status until it is done. While a take-over,
// release, stop or restore of a conversation is on its way (asked for, queued
// or running), another click of the same action queues nothing (a double
// click); the opposite action, offered once the state has flipped, may go.
import { shownText } from '../error_text.js';
import { MERCHANT_REASON } from './model.js';

export const CONFIRM_RESTORE = '确定要重新开启该会话的 AI 自动接待吗？解除后 AI 将继续自动回复买家新消息。';
export const CONFIRM_STOP = '确定要结束该会话的自动接待吗？结束之后程序将不再自动回复买家新消息。';
const ACTION_FALLBACK = '操作失败，请稍后重试。';

const encode = (id) => encodeURIComponent(id);

// A command's failure detail as the page shows it (the error-text rule for diagnostics).
export function shownDetail({ safeMessage }, detail) {
  return shownText(safeMessage, ACTION_FALLBACK, detail);
}

export function init(ctx) {
  const { operator, postForm, safeMessage, confirm, elements, store, infoOf, follower } = ctx;
  const { setHint, scheduleDraw, drawDetail } = ctx.view;

  // a refusal's message: customer mode shows no diagnostics (the error-text rule)
  const failureText = (answer) => shownDetail(ctx, answer && answer.message ? String(answer.message) : '?');
  const switching = new Set(); // "<conversation> <action>" of the state changes on their way

  // Runs one state change of the open conversation unless the same one is on its way.
  async function switchOnce(action, run) {
    const id = store.openId;
    const key = `${id} ${action}`;
    if (!id || switching.has(key)) return;
    switching.add(key);
    try {
      const answer = await run();
      if (answer && answer.command_id !== undefined && answer.command_id !== null) await follower.settled();
    } finally {
      switching.delete(key);
    }
  }

  async function queueCommand(action, { successHint, failurePrefix, fields, follow = true }) {
    const id = store.openId;
    if (!id) return null;
    follower.queued();
    let answer;
    try {
      answer = await postForm(`/api/conv/${encode(id)}/${action}`, fields);
    } catch (error) {
      setHint(safeMessage(ACTION_FALLBACK, error));
      follower.failed('');
      return null;
    }
    if (answer && answer.success) {
      setHint(successHint);
      if (follow && answer.command_id !== undefined && answer.command_id !== null) follower.follow(answer.command_id);
      else follower.failed('');
      return answer;
    }
    setHint(`${failurePrefix}${failureText(answer)}`);
    follower.failed(answer && answer.message ? failureText(answer) : '');
    return null;
  }

  function takeOver() {
    return switchOnce('takeover', () => queueCommand('takeover', { successHint: '接管命令已下发', failurePrefix: '接管失败：' }));
  }

  function release() {
    return switchOnce('release', () => queueCommand('release', { successHint: '解除接管命令已下发', failurePrefix: '解除失败：' }));
  }

  function restoreReception() {
    return switchOnce('restore_auto_reply', async () => {
      const id = store.openId;
      if (!confirm(CONFIRM_RESTORE)) return null;
      const answer = await queueCommand('restore_auto_reply', { successHint: '已重新开启自动接待', failurePrefix: '恢复失败：' });
      if (answer && store.openId === id) {
        store.ended.set(id, { blocked: false, reason: '' });
        scheduleDraw();
      }
      return answer;
    });
  }

  function stopReception() {
    return switchOnce('stop_auto_reply', async () => {
      const id = store.openId;
      if (!confirm(CONFIRM_STOP)) return null;
      const answer = await queueCommand('stop_auto_reply', { successHint: '已结束自动接待', failurePrefix: '操作失败：' });
      if (answer && store.openId === id) {
        store.ended.set(id, { blocked: true, reason: MERCHANT_REASON });
        scheduleDraw();
      }
      return answer;
    });
  }

  async function send() {
    const id = store.openId;
    if (!id || ctx.sending || !elements.input) return;
    const content = elements.input.value;
    if (!content.trim()) {
      setHint('内容为空');
      return;
    }
    const info = infoOf(id);
    if (operator && !info.buyerId) {
      setHint('还没拿到买家 user_id');
      return;
    }
    ctx.sending = true;
    if (elements.send) elements.send.disabled = true;
    try {
      const fields = { content };
      if (info.buyerId) fields.user_id = info.buyerId;
      const answer = await queueCommand('send', {
        successHint: operator ? '已发送，稍后同步到会话' : '已发送，main 进程稍后会真发到Korvel',
        failurePrefix: '发送失败：',
        fields,
      });
      if (answer && elements.input && store.openId === id) elements.input.value = '';
    } finally {
      ctx.sending = false;
      drawDetail();
    }
  }

  return { takeOver, release, restoreReception, stopReception, send };
}
