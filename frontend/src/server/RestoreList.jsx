import { useState } from 'react';
import { formatSize, relativeTime } from '../format.js';

// The rows of the snapshots and backups tabs: a name, its size and age, a restore that asks
// inline "overwrite server files?" first, and delete.
export default function RestoreList({ items, empty, title, restoreLabel, onRestore, onDelete }) {
  const [asking, setAsking] = useState(null);
  const [busy, setBusy] = useState(false);

  if (!items || items.length === 0) return <p className="dim">{empty}</p>;

  async function run(fn, item) {
    setBusy(true);
    try {
      await fn(item);
    } finally {
      setBusy(false);
      setAsking(null);
    }
  }

  return (
    <ul className="list">
      {items.map((item) => (
        <li key={item.id} className="list-row">
          <span className="grow">{title(item)}</span>
          <span className="dim">{formatSize(item.sizeBytes)}</span>
          <span className="dim">{relativeTime(item.createdAt)}</span>
          {asking === item.id ? (
            <span className="row-actions">
              <span className="warn-text">overwrite server files?</span>
              <button type="button" className="btn btn-small btn-ghost" disabled={busy} onClick={() => setAsking(null)}>
                Cancel
              </button>
              <button type="button" className="btn btn-small btn-danger" disabled={busy} onClick={() => run(onRestore, item)}>
                Confirm
              </button>
            </span>
          ) : (
            <button type="button" className="btn btn-small" disabled={busy} onClick={() => setAsking(item.id)}>
              {restoreLabel}
            </button>
          )}
          <button
            type="button"
            className="btn btn-small btn-ghost"
            aria-label={`Delete ${title(item)}`}
            disabled={busy}
            onClick={() => run(onDelete, item)}
          >
            ✕
          </button>
        </li>
      ))}
    </ul>
  );
}
