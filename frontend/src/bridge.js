// The desktop shell injects window.mavol into the page. It is looked up at each use so that
// tests (and a late injection) see the current object.

function bridge() {
  return typeof window !== 'undefined' ? window.mavol : undefined;
}

export function call(name, ...args) {
  const b = bridge();
  if (!b || typeof b.call !== 'function') {
    return Promise.reject(new Error('the desktop bridge is not available'));
  }
  return Promise.resolve(b.call(name, ...args)).catch((err) => {
    throw err instanceof Error ? err : new Error(String(err));
  });
}

// Events the page raises for itself (for example a manual update check that finds a release)
// reach the same listeners as the application's events.
const local = new Map();

export function on(name, handler) {
  if (!local.has(name)) local.set(name, new Set());
  local.get(name).add(handler);
  const b = bridge();
  const off = b && typeof b.on === 'function' ? b.on(name, handler) : null;
  return () => {
    local.get(name)?.delete(handler);
    if (typeof off === 'function') off();
  };
}

export function emitLocal(name, ...payload) {
  for (const h of [...(local.get(name) ?? [])]) h(...payload);
}
