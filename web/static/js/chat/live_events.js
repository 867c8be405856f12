// The pages' live connection to /ws/events: connects once, reports its state,
// reconnects 3000 ms after a close (one pending reconnect at most), and hands
// every JSON frame to the page. Frames that are not JSON are ignored.

export const RECONNECT_MS = 3000;
export const CONNECTING_TEXT = '连接中…';
export const CONNECTED_TEXT = '实时连接正常';
export const DISCONNECTED_TEXT = '连接断开，重试中…';

export function eventsUrl(location, { customer = false } = {}) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/ws/events${customer ? '?view=customer' : ''}`;
}

// deps: url, onEvent(event), onState(text, state), WebSocket class, timers.
export function createLiveEvents({
  url,
  onEvent,
  onState = () => {},
  WebSocketClass = globalThis.WebSocket,
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (id) => clearTimeout(id),
}) {
  let socket = null;
  let reconnectTimer = null;

  function busy() {
    return socket !== null && (socket.readyState === 0 || socket.readyState === 1);
  }

  function scheduleReconnect() {
    onState(DISCONNECTED_TEXT, 'down');
    if (reconnectTimer !== null) return;
    reconnectTimer = setTimer(() => {
      reconnectTimer = null;
      connect();
    }, RECONNECT_MS);
  }

  function connect() {
    if (busy()) return;
    onState(CONNECTING_TEXT, 'connecting');
    let current;
    try {
      current = new WebSocketClass(url);
    } catch (error) {
      console.warn('live connection failed to open', error);
      socket = null;
      scheduleReconnect();
      return;
    }
    socket = current;
    current.onopen = () => {
      if (socket === current) onState(CONNECTED_TEXT, 'up');
    };
    current.onmessage = (message) => {
      let event;
      try {
        event = JSON.parse(message.data);
      } catch {
        return;
      }
      if (event && typeof event === 'object') onEvent(event);
    };
    current.onerror = () => {
      if (socket === current) onState(DISCONNECTED_TEXT, 'down');
    };
    current.onclose = () => {
      if (socket !== current) return;
      socket = null;
      scheduleReconnect();
    };
  }

  return {
    connect,
    isStarted: () => socket !== null || reconnectTimer !== null,
    close() {
      if (reconnectTimer !== null) clearTimer(reconnectTimer);
      reconnectTimer = null;
      const current = socket;
      socket = null;
      if (current) current.close();
    },
  };
}
