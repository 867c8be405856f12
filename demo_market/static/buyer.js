// The demo marketplace's buyer page: choose or create a buyer, pick an item,
// chat with the shop (replies arrive live over /buyer/ws), order and pay.
"use strict";

(function () {
  const state = { buyerId: "", itemId: "", items: [], messages: new Map(), socket: null, reconnect: null, order: null };
  const $ = (id) => document.getElementById(id);
  let statusTimer = null;

  function showStatus(text) {
    $("status-line").textContent = text;
    clearTimeout(statusTimer);
    statusTimer = setTimeout(() => { $("status-line").textContent = ""; }, 4000);
  }

  async function call(method, path, body) {
    const options = { method, headers: {} };
    if (body !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    const response = await fetch(path, options);
    let data = {};
    try { data = await response.json(); } catch (error) { data = {}; }
    if (!response.ok) throw new Error(data.message || `请求失败（${response.status}）`);
    return data;
  }

  function price(fen) { return "¥" + (fen / 100).toFixed(2); }

  // -- buyers -------------------------------------------------------------
  async function loadBuyers(select) {
    const { buyers } = await call("GET", "/api/buyer/buyers");
    const list = $("buyer-select");
    list.replaceChildren(...buyers.map((buyer) => new Option(`${buyer.name}（${buyer.buyer_id}）`, buyer.buyer_id)));
    const wanted = select || localStorage.getItem("demo-market-buyer") || (buyers[0] && buyers[0].buyer_id) || "";
    if (buyers.some((buyer) => buyer.buyer_id === wanted)) list.value = wanted;
    setBuyer(list.value);
  }

  function setBuyer(buyerId) {
    if (buyerId === state.buyerId) return;
    state.buyerId = buyerId;
    state.messages.clear();
    state.order = null;
    if (buyerId) localStorage.setItem("demo-market-buyer", buyerId);
    connect();
    if (state.itemId) openItem(state.itemId);
  }

  async function createBuyer(event) {
    event.preventDefault();
    const name = $("new-buyer-name").value.trim();
    if (!name) { showStatus("请填写买家昵称"); return; }
    try {
      const { buyer } = await call("POST", "/api/buyer/buyers", { name });
      $("new-buyer-name").value = "";
      await loadBuyers(buyer.buyer_id);
      showStatus(`已创建买家「${buyer.name}」`);
    } catch (error) {
      showStatus(error.message);
    }
  }

  // -- items --------------------------------------------------------------
  async function loadItems() {
    const { items } = await call("GET", "/api/buyer/items");
    state.items = items;
    $("item-list").replaceChildren(...items.map((item) => {
      const entry = document.createElement("li");
      const button = document.createElement("button");
      button.type = "button";
      button.className = "item-card";
      button.dataset.itemId = item.item_id;
      button.setAttribute("aria-pressed", "false");
      const image = document.createElement("img");
      image.src = item.image_url; image.alt = ""; image.width = 56; image.height = 56;
      const text = document.createElement("span");
      const title = document.createElement("span");
      title.className = "item-title"; title.textContent = item.title;
      const line = document.createElement("span");
      line.className = "note";
      const cost = document.createElement("span");
      cost.className = "price"; cost.textContent = price(item.price_fen);
      line.append(cost, " · ", item.shop_name);
      text.append(title, document.createElement("br"), line);
      button.append(image, text);
      button.addEventListener("click", () => openItem(item.item_id));
      entry.append(button);
      return entry;
    }));
  }

  async function openItem(itemId) {
    const item = state.items.find((candidate) => candidate.item_id === itemId);
    if (!item || !state.buyerId) return;
    state.itemId = itemId;
    state.order = null;
    for (const card of document.querySelectorAll(".item-card")) card.setAttribute("aria-pressed", String(card.dataset.itemId === itemId));
    $("chat-panel").hidden = false;
    document.body.classList.add("chatting");
    $("chat-title").textContent = item.title;
    $("chat-subtitle").textContent = `${price(item.price_fen)} · 卖家：${item.shop_name}`;
    $("chat-item-image").src = item.image_url;
    const buyerId = state.buyerId;
    try {
      const [{ messages }, { orders }] = await Promise.all([
        call("GET", `/api/buyer/conversations/${encodeURIComponent(buyerId)}?item_id=${encodeURIComponent(itemId)}`),
        call("GET", `/api/buyer/orders/${encodeURIComponent(buyerId)}`),
      ]);
      if (buyerId !== state.buyerId || itemId !== state.itemId) return;
      state.messages.clear();
      for (const message of messages) state.messages.set(message.message_id, message);
      const mine = orders.filter((order) => order.item_id === itemId);
      state.order = mine.length ? mine[mine.length - 1] : null;
      renderMessages();
      renderOrder();
    } catch (error) {
      showStatus(error.message);
    }
  }

  // -- chat ---------------------------------------------------------------
  function renderMessages() {
    const list = $("messages");
    const sorted = [...state.messages.values()].sort((a, b) => a.sent_at - b.sent_at);
    list.replaceChildren(...sorted.map((message) => {
      const entry = document.createElement("li");
      entry.className = `msg ${message.role === "buyer" ? "buyer" : "seller"}`;
      entry.dataset.messageId = message.message_id;
      const who = document.createElement("span");
      who.className = "who";
      who.textContent = message.role === "buyer" ? "我" : "卖家";
      const text = document.createElement("span");
      text.className = "text";
      text.textContent = message.content;
      entry.append(who, text);
      return entry;
    }));
    list.scrollTop = list.scrollHeight;
  }

  async function send(event) {
    event.preventDefault();
    const input = $("message-input");
    const content = input.value.trim();
    if (!content) { showStatus("内容为空"); return; }
    $("send-button").disabled = true;
    try {
      const { message } = await call("POST", "/api/buyer/messages", { buyer_id: state.buyerId, item_id: state.itemId, content });
      input.value = "";
      state.messages.set(message.message_id, message);
      renderMessages();
    } catch (error) {
      showStatus(error.message);
    } finally {
      $("send-button").disabled = false;
    }
  }

  // -- orders -------------------------------------------------------------
  function renderOrder() {
    const order = state.order;
    $("order-status").textContent = !order ? "还没有下单" : order.status === "paid" ? "已付款，等待卖家发货" : "已下单，待付款";
    $("order-button").hidden = Boolean(order && order.status !== "paid");
    $("order-button").textContent = order && order.status === "paid" ? "再买一件" : "立即下单";
    $("pay-button").hidden = !(order && order.status === "placed");
  }

  async function placeOrder() {
    try {
      const { order } = await call("POST", "/api/buyer/orders", { buyer_id: state.buyerId, item_id: state.itemId });
      state.order = order;
      renderOrder();
      showStatus("下单成功，请付款");
    } catch (error) {
      showStatus(error.message);
    }
  }

  async function pay() {
    if (!state.order) return;
    try {
      const { order } = await call("POST", `/api/buyer/orders/${encodeURIComponent(state.order.order_id)}/pay`, { buyer_id: state.buyerId });
      state.order = order;
      renderOrder();
      showStatus("付款成功");
    } catch (error) {
      showStatus(error.message);
    }
  }

  // -- live updates ------------------------------------------------------------
  function connect() {
    if (state.socket) { state.socket.onclose = null; state.socket.close(); state.socket = null; }
    clearTimeout(state.reconnect);
    if (!state.buyerId) return;
    const buyerId = state.buyerId;
    const socket = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/buyer/ws?buyer_id=${encodeURIComponent(buyerId)}`);
    state.socket = socket;
    socket.onmessage = (event) => {
      let frame;
      try { frame = JSON.parse(event.data); } catch (error) { return; }
      if (buyerId !== state.buyerId) return;
      if (frame.type === "message" && frame.item_id === state.itemId) {
        state.messages.set(frame.message_id, frame);
        renderMessages();
      } else if (frame.type === "message" && frame.role === "seller") {
        const item = state.items.find((candidate) => candidate.item_id === frame.item_id);
        showStatus(`卖家回复了「${item ? item.title : frame.item_id}」`);
      } else if (frame.type === "order" && frame.order && frame.order.item_id === state.itemId) {
        state.order = frame.order;
        renderOrder();
      }
    };
    socket.onclose = () => {
      if (state.socket !== socket) return;
      state.socket = null;
      state.reconnect = setTimeout(connect, 2000);
    };
  }

  // -- start ---------------------------------------------------------------
  $("buyer-select").addEventListener("change", (event) => setBuyer(event.target.value));
  $("new-buyer-form").addEventListener("submit", createBuyer);
  $("send-form").addEventListener("submit", send);
  $("message-input").addEventListener("keydown", (event) => {
    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) send(event);
  });
  $("order-button").addEventListener("click", placeOrder);
  $("pay-button").addEventListener("click", pay);
  $("back-button").addEventListener("click", () => document.body.classList.remove("chatting"));
  Promise.all([loadItems(), loadBuyers()])
    .then(() => { document.body.dataset.ready = "1"; })
    .catch((error) => showStatus(error.message));
})();
