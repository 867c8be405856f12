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
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.varno;
  // Taken now, before any page script runs, so a page cannot swap it out.
  const post = channel ? channel.postMessage.bind(channel) : null;

  function messageOf(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function invoke(cmd, args) {
    if (typeof cmd !== 'string' || cmd === '') {
      return Promise.reject('command name must be a non-empty string');
    }
    if (!post) return Promise.reject('host bridge is not available');
    let message;
    try {
      message = JSON.stringify({ token, cmd, args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject('command arguments cannot be sent: ' + messageOf(error));
    }
    return Promise.resolve()
      .then(() => post(message))
      .then((value) => (value === undefined ? null : value), (error) => {
        throw messageOf(error);
      });
  }

  const bridge = Object.freeze({ invoke, varno: Object.freeze({ invoke }) });
  Object.defineProperty(window, '__VARNO__', { value: bridge, enumerable: false, writable: false, configurable: false });
})();
