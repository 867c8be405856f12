// Login page: posts the form to /api/login and follows the answer.
import { localRedirect, postFormWithStatus } from './js/http_client.js';

const SUBMIT_LABEL = "登录";
const SUBMITTING_LABEL = "登录中…";
const SUCCESS_TEXT = "登录成功，跳转中…";
const NETWORK_ERROR_TEXT = "网络连接异常，请检查网络后重试。";
const REDIRECT_DELAY_MS = 400;

function lockedText(seconds) {
  return `为保护账号，请在 ${seconds} 秒后再试。`;
}

function lockedLabel(seconds) {
  return `已锁 ${seconds}s`;
}

function failureText(status) {
  return `登录失败（HTTP ${status}）`;
}

function createLoginController(form) {
  const button = form.querySelector("#login-submit");
  const messageLine = form.querySelector("#login-message");
  let lockTimer = null;

  function showMessage(text, state) {
    messageLine.textContent = text;
    if (text) {
      messageLine.dataset.state = state;
    } else {
      delete messageLine.dataset.state;
    }
  }

  function restoreButton() {
    button.disabled = false;
    button.textContent = SUBMIT_LABEL;
  }

  function startLockCountdown(seconds) {
    clearInterval(lockTimer);
    let remaining = seconds;
    button.disabled = true;
    button.textContent = lockedLabel(remaining);
    lockTimer = setInterval(() => {
      remaining -= 1;
      if (remaining <= 0) {
        clearInterval(lockTimer);
        lockTimer = null;
        restoreButton();
        return;
      }
      button.textContent = lockedLabel(remaining);
    }, 1000);
  }

  async function submit(event) {
    event.preventDefault();
    if (lockTimer !== null) {
      return;
    }
    showMessage("", "");
    button.disabled = true;
    button.textContent = SUBMITTING_LABEL;

    let answer;
    try {
      answer = await postFormWithStatus(form.action, new FormData(form));
    } catch {
      showMessage(NETWORK_ERROR_TEXT, "error");
      restoreButton();
      return;
    }

    const { ok, status, body } = answer;
    if (ok && body.success === true) {
      showMessage(SUCCESS_TEXT, "success");
      setTimeout(() => {
        // Only a path on this origin is followed after a login.
        window.location.assign(localRedirect(body.redirect, "/"));
      }, REDIRECT_DELAY_MS);
      return;
    }

    const lockedSeconds = Math.ceil(Number(body.locked_seconds));
    if (status === 429 && Number.isFinite(lockedSeconds) && lockedSeconds > 0) {
      showMessage(lockedText(lockedSeconds), "error");
      startLockCountdown(lockedSeconds);
      return;
    }
    const text = typeof body.message === "string" && body.message ? body.message : failureText(status);
    showMessage(text, "error");
    restoreButton();
  }

  form.addEventListener("submit", submit);
}

function setUpPasswordToggle(doc) {
  const toggle = doc.getElementById("login-password-toggle");
  const input = doc.getElementById("login-password");
  if (!toggle || !input) {
    return;
  }
  toggle.addEventListener("click", () => {
    const reveal = input.type === "password";
    input.type = reveal ? "text" : "password";
    toggle.textContent = reveal ? "隐藏" : "显示";
    toggle.setAttribute("aria-pressed", String(reveal));
  });
}

const form = document.getElementById("login-form");
if (form) {
  createLoginController(form);
  setUpPasswordToggle(document);
  // Until here a click on the button would post the form natively.
  form.dataset.ready = "1";
}
