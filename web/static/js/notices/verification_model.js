// Pure rules and texts of the security verification: whether a snapshot
// reports the pause, what a verification poll answer means, the countdown
// line. No DOM here.
import { shownText } from '../error_text.js';

export const VERIFY_TEXTS = Object.freeze({
  checking: '正在检查授权…',
  checkingStatus: '正在检查当前账号的安全验证状态…',
  checkFailed: '安全检查失败，请稍后重试。',
  opened: '安全浏览器已打开',
  restored: '连接已恢复。',
  authorizationSaved: '授权已更新，请点击【开始接待】。',
  notFinished: '尚未完成安全检查，请稍后重试。',
  expiresIn: (seconds) => `验证入口还有 ${seconds} 秒过期`,
  expired: '验证入口已过期，请等待新的安全提示',
  accountChange: '这是新账号的安全验证；验证成功前会保留当前账号。',
  link: '在安全浏览器中验证',
  opening: '正在打开安全浏览器…',
  startFailed: '安全验证入口已失效，请等待新的提示。',
  passedStatus: '安全验证已通过，授权已自动更新。',
  passedBanner: '安全验证已通过，授权已自动恢复。',
  incomplete: '安全验证结果不完整，未能确认授权是否已更新。',
  notCompleted: '安全验证没有完成，请等待新的提示后再试。',
  validating: '已检测到滑块完成，正在确认验证结果…',
  applying: '验证已通过，正在恢复授权…',
  waiting: '请在弹出的安全浏览器中完成滑块，完成后会自动恢复。',
});

// a failed verification's message and the marketplace's pause message are shown through it
export { shownText };

const FAILED_STATES = new Set(['complete', 'failed', 'expired', 'not_found']);

// Whether a status snapshot reports the pause (its risk_state).
export function snapshotPaused(snapshot) {
  const risk = snapshot && snapshot.risk_state;
  return Boolean(risk && typeof risk === 'object' && risk.paused === true);
}

// What a poll answer means for the page: { done, success, text }.
export function pollOutcome(answer) {
  const status = answer && answer.status;
  const message = answer && typeof answer.message === 'string' && answer.message.trim() ? answer.message : '';
  if (status === 'complete' && answer.success === true) {
    return { done: true, success: true, text: message || VERIFY_TEXTS.passedStatus };
  }
  if (FAILED_STATES.has(status)) {
    return {
      done: true,
      success: false,
      text: message || (status === 'complete' ? VERIFY_TEXTS.incomplete : VERIFY_TEXTS.notCompleted),
    };
  }
  const text = status === 'validating' ? VERIFY_TEXTS.validating
    : status === 'applying' ? VERIFY_TEXTS.applying : VERIFY_TEXTS.waiting;
  return { done: false, success: false, text };
}

// The countdown line for `expiresAt` (epoch seconds) at `nowMs`.
export function countdownText(expiresAt, nowMs) {
  const left = Number(expiresAt) - nowMs / 1000;
  if (!Number.isFinite(left) || left <= 0) return { expired: true, text: VERIFY_TEXTS.expired };
  return { expired: false, text: VERIFY_TEXTS.expiresIn(Math.ceil(left)) };
}
