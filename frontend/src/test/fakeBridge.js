// A stand-in for the window.mavol object the desktop shell injects.
// handlers: operation name -> value or function(...args) (may throw or return a promise).
export function installBridge(handlers = {}) {
  const calls = [];
  const listeners = new Map();
  window.mavol = {
    call(name, ...args) {
      calls.push([name, ...args]);
      if (!(name in handlers)) return Promise.reject(new Error(`no fake for ${name}`));
      const h = handlers[name];
      try {
        return Promise.resolve(typeof h === 'function' ? h(...args) : h);
      } catch (err) {
        return Promise.reject(err);
      }
    },
    on(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name).delete(fn);
    },
  };
  return {
    calls,
    callsOf: (name) => calls.filter((c) => c[0] === name).map((c) => c.slice(1)),
    emit(name, payload) {
      for (const fn of [...(listeners.get(name) ?? [])]) fn(payload);
    },
    listenerCount: (name) => listeners.get(name)?.size ?? 0,
  };
}
