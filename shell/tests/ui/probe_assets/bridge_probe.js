// Runs in the compiled-in page of korvel_bridge_probe: exercises the bridge,
// hands the outcomes to the host, then moves on to the test's remote pages.
(async () => {
  const settle = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
  const outcomes = {
    echo: await settle(window.__VARNO__.invoke('echo', { a: 1 })),
    nested: await settle(window.__VARNO__.varno.invoke('echo', { b: 2 })),
    no_args: await settle(window.__VARNO__.invoke('echo')),
    unknown: await settle(window.__VARNO__.invoke('nope')),
    bad_name: await settle(window.__VARNO__.invoke(42)),
    agent: navigator.userAgent,
    frozen: Object.isFrozen(window.__VARNO__) && Object.isFrozen(window.__VARNO__.varno),
    forged: await settle(window.webkit.messageHandlers.varno.postMessage(JSON.stringify({ token: 'guess', cmd: 'echo' }))),
  };
  const config = await window.__VARNO__.invoke('stash', outcomes);
  window.location.href = config.next;
})();
