// The slider verification: drag the knob to the right end before the
// challenge expires.
"use strict";

(function () {
  const challengeId = decodeURIComponent(location.pathname.split("/").pop() || "");
  const $ = (id) => document.getElementById(id);
  const slider = $("slider");
  const knob = $("slider-knob");
  const fill = slider.querySelector(".fill");
  const TEXTS = { complete: "验证通过，可以关闭此页面。", failed: "验证未通过，请等待新的验证。", expired: "验证已过期，请等待新的验证。" };
  let expiresAt = 0;
  let ended = false;
  let dragging = null;

  function finish(status, message) {
    ended = true;
    slider.hidden = true;
    $("captcha-countdown").textContent = "";
    $("captcha-text").textContent = TEXTS[status] || message || "验证已结束。";
    document.body.dataset.outcome = status || "error";
  }

  function tick() {
    if (ended) return;
    const left = Math.ceil(expiresAt - Date.now() / 1000);
    if (left <= 0) { finish("expired"); return; }
    $("captcha-countdown").textContent = `还有 ${left} 秒过期`;
    setTimeout(tick, 500);
  }

  function travel() { return slider.clientWidth - knob.offsetWidth - 4; }

  function place(offset) {
    const clamped = Math.max(0, Math.min(offset, travel()));
    knob.style.left = `${clamped + 2}px`;
    fill.style.width = `${clamped + knob.offsetWidth / 2}px`;
    knob.setAttribute("aria-valuenow", String(Math.round((clamped / travel()) * 100)));
    return clamped;
  }

  async function submit(position) {
    try {
      const response = await fetch(`/api/captcha/${encodeURIComponent(challengeId)}/solve`, {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ position }),
      });
      const data = await response.json().catch(() => ({}));
      finish(data.status, data.message);
    } catch (error) {
      finish("", "网络错误，请稍后重试。");
    }
  }

  knob.addEventListener("pointerdown", (event) => {
    if (ended) return;
    dragging = { startX: event.clientX, offset: 0 };
    knob.setPointerCapture(event.pointerId);
  });
  knob.addEventListener("pointermove", (event) => {
    if (!dragging) return;
    dragging.offset = place(event.clientX - dragging.startX);
  });
  knob.addEventListener("pointerup", () => {
    if (!dragging) return;
    const position = travel() > 0 ? dragging.offset / travel() : 0;
    dragging = null;
    if (position < 0.05) { place(0); return; }
    submit(Math.min(1, position));
  });

  fetch(`/api/captcha/${encodeURIComponent(challengeId)}`)
    .then((response) => response.json().then((data) => ({ ok: response.ok, data })))
    .then(({ ok, data }) => {
      if (!ok) { finish("", "验证不存在或已失效。"); return; }
      if (data.status !== "pending") { finish(data.status); return; }
      expiresAt = data.expires_at;
      slider.hidden = false;
      document.body.dataset.ready = "1";
      tick();
    })
    .catch(() => finish("", "网络错误，请刷新页面。"));
})();
