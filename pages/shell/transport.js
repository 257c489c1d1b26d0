// The page side of the bridge to native code. The shell runs this file at document start in the
// main frame of every local page; the bridge module and the drag regions sit on top of it.
// Native code answers a call with settle(id, ok, value) and sends events with
// deliver(event, payload); post(json) is the one way out and the one seam tests replace.
(() => {
  'use strict';
  if (window.__velmorinIpc) return;

  const DRAG_REGION = 'data-velmorin-drag-region';
  const pending = new Map();
  // event name -> { handlers: [{ id, handler }], ready: Promise }
  const subscriptions = new Map();
  let nextCall = 1;
  let nextListener = 1;

  const ipc = {
    post(json) {
      window.webkit.messageHandlers.velmorin.postMessage(json);
    },

    invoke(cmd, args) {
      const id = nextCall++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        try {
          ipc.post(JSON.stringify({ id, cmd, args: args ?? {} }));
        } catch (err) {
          pending.delete(id);
          reject(String(err && err.message ? err.message : err));
        }
      });
    },

    settle(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value);
      else call.reject(value);
    },

    deliver(event, payload) {
      const subscription = subscriptions.get(event);
      if (!subscription) return;
      // A handler that unlistens while the event is fanned out does not shift the others.
      for (const { id, handler } of subscription.handlers.slice()) {
        try {
          handler({ event, id, payload });
        } catch (err) {
          // One failing handler must not keep the event from the rest; the error still shows.
          queueMicrotask(() => { throw err; });
        }
      }
    },

    listen(event, handler) {
      const id = nextListener++;
      let subscription = subscriptions.get(event);
      if (!subscription) {
        subscription = { handlers: [], ready: ipc.invoke('event:listen', { event }) };
        subscriptions.set(event, subscription);
        // A refused subscription is gone: a later listen asks again.
        subscription.ready.catch(() => {
          if (subscriptions.get(event) === subscription) subscriptions.delete(event);
        });
      }
      // Handlers join at once, so an event native sends as soon as it registers is not lost.
      subscription.handlers.push({ id, handler });
      let done = false;
      const unlisten = () => {
        if (done) return;
        done = true;
        const current = subscriptions.get(event);
        if (current !== subscription) return;
        current.handlers = current.handlers.filter((h) => h.id !== id);
        if (current.handlers.length === 0) {
          subscriptions.delete(event);
          ipc.invoke('event:unlisten', { event }).catch(() => {});
        }
      };
      return subscription.ready.then(() => unlisten, (err) => {
        done = true;
        throw err;
      });
    },
  };

  // Drag regions: a left-button press on the region itself (not on a child) moves the window;
  // a double click on it asks for the maximise toggle. A refusal (a window that is not granted
  // the toggle) changes nothing and is not an error of the page.
  const isRegion = (target) => target instanceof Element && target.hasAttribute(DRAG_REGION);
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.detail > 1 || !isRegion(e.target)) return;
    ipc.invoke('window:start_dragging').catch(() => {});
  });
  document.addEventListener('dblclick', (e) => {
    if (e.button !== 0 || !isRegion(e.target)) return;
    ipc.invoke('window:toggle_maximize').catch(() => {});
  });

  Object.defineProperty(window, '__velmorinIpc', { value: ipc, enumerable: false });
})();
