// Pure rules of the QR authorisation: its texts and the lines shown after an
// apply. No DOM here.

export const POLL_INTERVAL_MS = 1200;
export const RELOAD_DELAY_MS = 1500;

export const TEXTS = Object.freeze({
  preparing: '正在准备Korvel扫码授权...',
  preparingAgain: '正在重新准备Korvel扫码授权...',
  startFailed: '暂时无法准备扫码授权，请稍后重试。',
  retryNoScan: '已检测到保留的候选凭据，正在重试验证，无需扫码...',
  browserWindow: '已打开Korvel授权浏览器，请在浏览器中点击登录并完成扫码。',
  scanCustomer: '请使用Korvel App 扫描二维码',
  scanDev: '请用Korvel App 扫描左边的二维码（5 分钟内有效）',
  scanDevWizard: '请用Korvel App 扫描二维码（5 分钟内有效）',
  scannedCustomer: '已扫描，请在手机上点【确认授权】',
  scannedDev: '已扫描，请在手机上点【确认登录】',
  successCustomer: '扫码成功！正在保存授权信息...',
  successDev: '扫码成功！正在保存登录授权...',
  expiredCustomer: '扫码授权已超时，请重新点【扫码授权】',
  expiredDev: '授权窗口已超时，请重新打开授权浏览器',
  expiredBannerCustomer: '扫码授权已超时，请重新开始。',
  expiredBannerDev: '授权窗口已超时，请重新打开授权浏览器。',
  expiredWizard: '扫码授权已超时，请重新开始',
  cancelledCustomer: '已取消授权',
  cancelledDev: '已取消登录',
  verification: '扫码已完成，请在弹出的安全浏览器中完成验证，无需重新扫码。',
  verificationPassed: '安全验证已通过，授权已保存。',
  retryableDefault: '网络验证暂时失败。已保留候选凭据，请选择操作：',
  retryButton: '重试验证（免扫码）',
  rescanButton: '重新扫码',
  retryRefused: '无法直接免扫码重试，请重新扫码。',
  failedCustomerDefault: '授权失败，请稍后重试。',
  sessionError: '会话异常：',
  appliedCustomer: '扫码授权成功，授权已保存。',
  appliedDev: '扫码登录成功，登录授权已保存。',
  appliedWizardCustomer: '授权成功！新授权已生效。',
  appliedWizardDev: '登录成功！新登录态已生效。',
  longConfirmed: '长期登录状态已保存。',
  longUnconfirmed: '本次授权已保存；长期登录状态暂未确认，后续会继续尝试恢复。',
  cacheCleared: '旧 token 缓存已自动清理。',
  cacheNone: '未发现旧 token 缓存。',
  restarted: '服务已自动重启，新登录态已生效。',
  restartIncomplete: '服务原本在运行，但自动重启未完成，请查看提示或日志。',
  startedAfterExpiry: '客服已自动开启，新登录态已生效。',
  notRunning: '客服当前未开启，需要使用时点击【开始接待】即可。',
  successBanner: 'Korvel授权成功。',
  cookieNotReady: '授权信息不完整，暂时不能启动自动客服。',
  adviceCustomer: '请重新扫码授权；如果仍失败，请先在Korvel App 内完成安全验证后再扫码。',
  adviceDev: '请重新扫码登录；如果仍失败，请先在Korvel App 或网页完成安全验证后再扫码。',
  applyUnknown: '应用失败：未知错误',
  cancelling: '正在取消授权...',
  cancelledBanner: '已取消授权。',
  commitBusy: '正在保存授权，暂不能取消...',
  commitBusyBanner: '正在保存授权，暂不能取消。',
  cancelFailed: '取消授权失败，请重试',
  cancelFailedBanner: '取消授权失败，请稍后重试。',
  cancelButton: '取消',
  phonePageButton: '在本机打开演示手机页',
  phonePageHint: '演示市场的二维码只能在这台电脑上打开：点【在本机打开演示手机页】，在打开的页面里确认授权。',
  phonePageFailed: '无法在本机打开演示手机页，请稍后重试。',
  verificationOpenFailed: '无法打开安全验证页面，请重新扫码授权。',
});

// The lines shown after a successful apply.
export function appliedLines(answer, { customer, wizard }) {
  const lines = [];
  let message = answer.message;
  if (wizard) message = customer ? TEXTS.appliedWizardCustomer : TEXTS.appliedWizardDev;
  else if (!message) message = customer ? TEXTS.appliedCustomer : TEXTS.appliedDev;
  lines.push(message);
  const longNote = answer.long_login_status === 'confirmed' ? TEXTS.longConfirmed
    : answer.long_login_status === 'unconfirmed' ? TEXTS.longUnconfirmed : '';
  if (answer.service_action || answer.next_step) {
    if (longNote) lines.push(longNote);
    return lines;
  }
  if (longNote) lines.push(longNote);
  lines.push(answer.token_cache_cleared ? TEXTS.cacheCleared : TEXTS.cacheNone);
  if (answer.service_was_running && answer.restarted) lines.push(TEXTS.restarted);
  else if (answer.service_was_running) lines.push(TEXTS.restartIncomplete);
  else if (answer.started_after_session_expired) lines.push(TEXTS.startedAfterExpiry);
  else lines.push(TEXTS.notRunning);
  return lines;
}

// The lines shown after a failed apply.
export function applyFailedLines(answer, { customer }) {
  const lines = [];
  const cookieMissing = answer && answer.cookie_ready === false;
  if (cookieMissing) lines.push(TEXTS.cookieNotReady);
  if (answer && answer.message) lines.push(String(answer.message));
  if (customer) lines.push(TEXTS.adviceCustomer);
  else if (cookieMissing) lines.push(TEXTS.adviceDev);
  if (lines.length === 0) lines.push(TEXTS.applyUnknown);
  return lines;
}

