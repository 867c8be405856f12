// Phone page of a QR authorisation: the seller picks the shop and confirms
// ("确认授权") or cancels.
"use strict";

(function () {
  const sessionId = decodeURIComponent(location.pathname.split("/").pop() || "");
  const $ = (id) => document.getElementById(id);
  const ENDED = {
    confirmed: "授权成功，可以回到电脑上继续。",
    cancelled: "已取消授权。",
    expired: "二维码已过期，请在电脑上重新开始。",
    verification_required: "已确认。请在电脑上完成安全验证，无需重新扫码。",
    retryable: "网络验证暂时失败，请在电脑上选择重试。",
    superseded: "该授权已在电脑上重新发起。",
  };

  function finish(status, fallback) {
    $("qr-form").hidden = true;
    $("qr-text").textContent = ENDED[status] || fallback || "授权会话已结束。";
    document.body.dataset.outcome = status;
  }

  async function call(method, path, body) {
    const options = { method, headers: {} };
    if (body !== undefined) { options.headers["Content-Type"] = "application/json"; options.body = JSON.stringify(body); }
    const response = await fetch(path, options);
    let data = {};
    try { data = await response.json(); } catch (error) { data = {}; }
    if (!response.ok) throw Object.assign(new Error(data.message || `请求失败（${response.status}）`), { code: data.code });
    return data;
  }

  async function load() {
    let view;
    try {
      view = await call("GET", `/api/qr/sessions/${encodeURIComponent(sessionId)}/phone`);
    } catch (error) {
      finish("", "二维码无效或已过期，请在电脑上重新开始。");
      return;
    }
    if (view.status !== "waiting" && view.status !== "scanned") { finish(view.status); return; }
    $("qr-accounts").replaceChildren(...view.accounts.map((account) => {
      const label = document.createElement("label");
      const radio = document.createElement("input");
      radio.type = "radio"; radio.name = "account"; radio.value = account.account_id;
      radio.checked = account.account_id === view.default_account_id;
      label.append(radio, account.name);
      return label;
    }));
    $("qr-text").textContent = "请选择要授权的店铺，确认后电脑上的工作台即可代你接待买家。";
    $("qr-form").hidden = false;
    document.body.dataset.ready = "1";
  }

  $("qr-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const chosen = document.querySelector('input[name="account"]:checked');
    if (!chosen) { $("qr-text").textContent = "请选择要授权的店铺。"; return; }
    $("qr-confirm").disabled = true;
    try {
      const { status } = await call("POST", `/api/qr/sessions/${encodeURIComponent(sessionId)}/confirm`, { account_id: chosen.value });
      finish(status);
    } catch (error) {
      finish("", error.message);
    }
  });

  $("qr-cancel").addEventListener("click", async () => {
    try {
      const { status } = await call("POST", `/api/qr/sessions/${encodeURIComponent(sessionId)}/reject`);
      finish(status);
    } catch (error) {
      finish("", error.message);
    }
  });

  load();
})();
