// Page side of the host bridge, injected by the window layer at document start
// into top-level pages: window.__VARNO__.invoke(name, args) returns a promise
// that the host settles exactly once. A rejection carries the host's message
// as a string. The host serves only the pages its access rule admits.
(() => {
  'use strict';
  if (window !== window.top || Object.prototype.hasOwnProperty.call(window, '__VARNO__')) return;

  // Replaced by the host with this run's secret before injection; frames and
  // other pages never see it, so the host can tell the bridge's own calls apart.
  const token = '@KORVEL_BRIDGE_TOKEN@';

  // WebKitGTK: a script message handler that answers each message.
  function webkitChannel() {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const channel = handlers && handlers.varno;
    if (!channel) return null;
    const post = channel.postMessage.bind(channel);
    return (envelope) => post(JSON.stringify(envelope));
  }

  // WebView2: messages go out with chrome.webview.postMessage and the host's
  // answers come back as message events naming this document and the call.
  function webviewChannel() {
    const webview = window.chrome && window.chrome.webview;
    if (!webview || typeof webview.postMessage !== 'function') return null;
    const post = webview.postMessage.bind(webview);
    const listen = webview.addEventListener.bind(webview);
    const pending = new Map();
    // Names this document, so an answer meant for the page before a
    // navigation never settles a call of this one.
    const page = Array.from(window.crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join('');
    let lastId = 0;
    listen('message', (event) => {
      const answer = event.data;
      if (!answer || typeof answer !== 'object' || answer.page !== page || !pending.has(answer.id)) return;
      const call = pending.get(answer.id);
      pending.delete(answer.id);
      if (answer.ok === true) call.resolve(answer.value);
      else call.reject(typeof answer.error === 'string' ? answer.error : 'command failed');
    });
    return (envelope) =>
      new Promise((resolve, reject) => {
        const id = ++lastId;
        pending.set(id, { resolve, reject });
        try {
          post(JSON.stringify(Object.assign({}, envelope, { page, id })));
        } catch (error) {
          pending.delete(id);
          reject(error);
        }
      });
  }

  // Taken now, before any page script runs, so a page cannot swap it out.
  const send = webkitChannel() || webviewChannel();

  function messageOf(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function invoke(cmd, args) {
    if (typeof cmd !== 'string' || cmd === '') {
      return Promise.reject('command name must be a non-empty string');
    }
    if (!send) return Promise.reject('host bridge is not available');
    const envelope = { token, cmd, args: args === undefined ? {} : args };
    try {
      JSON.stringify(envelope);
    } catch (error) {
      return Promise.reject('command arguments cannot be sent: ' + messageOf(error));
    }
    return Promise.resolve()
      .then(() => send(envelope))
      .then((value) => (value === undefined ? null : value), (error) => {
        throw messageOf(error);
      });
  }

  const bridge = Object.freeze({ invoke, varno: Object.freeze({ invoke }) });
  Object.defineProperty(window, '__VARNO__', { value: bridge, enumerable: false, writable: false, configurable: false });
})();
