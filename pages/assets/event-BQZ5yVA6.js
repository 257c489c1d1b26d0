// The pages' bridge to native code, over the transport the shell puts in every local page.
const ipc = () => {
  const transport = window.__velmorinIpc;
  if (!transport) throw new Error('the Velmorin bridge is not available in this page');
  return transport;
};

// Calls a native command; the promise settles with its answer or rejects with its error text.
export function invoke(cmd, args) {
  return ipc().invoke(cmd, args);
}

// Subscribes to an event; the promise resolves, once the subscription stands, to a function that
// stops the handler. The handler receives { event, id, payload }.
export function listen(event, handler) {
  return ipc().listen(event, handler);
}
