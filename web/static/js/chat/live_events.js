// The pages' live connection to /ws/events: connects once, reports its state,
// reconnects 3000 ms after a close (one pending reconnect at most), and hands
// every JSON frame to the page. Frames that are not JSON are ignored. The feed
// has no replay: what happened while the connection was down is read again
// (onReload) once the new connection is open, whatever ended the old one.

export const RECONNECT_MS = 3000;
export const CONNECTING_TEXT = '连接中…';
export const CONNECTED_TEXT = '实时连接正常';
export const DISCONNECTED_TEXT = '连接断开，重试中…';
export const TOO_MANY_TEXT = '打开的工作台页面过多，请关闭不用的页面；稍后自动重试…';
// close codes the panel uses: a page that fell behind (its events were dropped);
// a connection over the limits waits longer before retrying
export const CLOSE_RELOAD = 1013;
export const CLOSE_TOO_MANY = 1008;
export const TOO_MANY_RETRY_MS = 30000;

export function eventsUrl(location, { customer = false } = {}) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/ws/events${customer ? '?view=customer' : ''}`;
}

// deps: url, onEvent(event), onState(text, state), onReload() (after every
// reconnect), WebSocket class, timers.
export function createLiveEvents({
  url,
  onEvent,
  onState = () => {},
  onReload = () => {},
  WebSocketClass = globalThis.WebSocket,
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (id) => clearTimeout(id),
}) {
  let socket = null;
  let reconnectTimer = null;
  let reloadOnOpen = false;

  function busy() {
    return socket !== null && (socket.readyState === 0 || socket.readyState === 1);
  }

  function scheduleReconnect(tooMany = false) {
    onState(tooMany ? TOO_MANY_TEXT : DISCONNECTED_TEXT, 'down');
    if (reconnectTimer !== null) return;
    reconnectTimer = setTimer(() => {
      reconnectTimer = null;
      connect();
    }, tooMany ? TOO_MANY_RETRY_MS : RECONNECT_MS);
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
      if (socket !== current) return;
      onState(CONNECTED_TEXT, 'up');
      if (reloadOnOpen) {
        reloadOnOpen = false;
        onReload();
      }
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
    current.onclose = (event) => {
      if (socket !== current) return;
      socket = null;
      const code = event && typeof event.code === 'number' ? event.code : 0;
      reloadOnOpen = true; // events of the gap (or dropped ones, CLOSE_RELOAD) were missed
      scheduleReconnect(code === CLOSE_TOO_MANY);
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
