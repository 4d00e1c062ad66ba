import { useCallback, useEffect, useState } from 'react';
import { GetRestoring } from '../api.js';
import ConfirmDialog from '../components/ConfirmDialog.jsx';
import { useToast } from '../components/Toast.jsx';
import { formatSize, relativeTime } from '../format.js';
import WrappedText from '../components/WrappedText.jsx';

export const RESTORING_POLL_MS = 1000;

// The list of the snapshots and backups tabs with its two kinds of change: `create` (busy while it
// runs, the list reloaded once it succeeds; true on success) and `act` on one item (the list
// reloaded either way), and `load` to read the list again. `list` is the stable loader of the list.
// `restoring` is a restore or rollback of the server that runs without this tab's knowing (started
// before the tab was shown): {kind, id} until it ends, when the list is read again. `restore` runs
// one of the tab's own, whose item is `mine` meanwhile. `held` is true while either runs: the rows,
// the tab's own create and the page's start (told through `onHeld`) wait for it to end.
export function useRestorePoints(list, serverId, onHeld) {
  const toast = useToast();
  const [items, setItems] = useState(undefined);
  const [creating, setCreating] = useState(false);
  const [restoring, setRestoring] = useState(null);
  const [mine, setMine] = useState(null);
  const held = mine != null || restoring != null;

  useEffect(() => {
    onHeld?.(held);
  }, [held, onHeld]);
  // A tab left while held lets the page go.
  useEffect(() => () => onHeld?.(false), [onHeld]);

  const load = useCallback(() => list().then((l) => setItems(l ?? []), (err) => toast.error(err)), [list, toast]);
  useEffect(() => {
    load();
  }, [load]);

  useEffect(() => {
    let live = true;
    let timer;
    let seen = false;
    const again = () => {
      timer = setTimeout(ask, RESTORING_POLL_MS);
    };
    const ask = () =>
      GetRestoring(serverId).then(
        (r) => {
          if (!live) return;
          if (r) {
            seen = true;
            setRestoring(r);
            again();
          } else if (seen) {
            setRestoring(null);
            load();
          }
        },
        // Rows once held stay held until an answer says the restore is over.
        () => live && seen && again(),
      );
    ask();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [serverId, load]);

  async function create(fn, done) {
    setCreating(true);
    try {
      await fn();
      toast.ok(done);
      await load();
      return true;
    } catch (err) {
      toast.error(err);
      return false;
    } finally {
      setCreating(false);
    }
  }

  async function act(fn, done) {
    try {
      await fn();
      if (done) toast.ok(done);
    } catch (err) {
      toast.error(err);
    }
    await load();
  }

  async function restore(item, fn, done) {
    setMine(item.id);
    try {
      await act(fn, done);
    } finally {
      setMine(null);
    }
  }

  return { items, creating, create, act, restore, load, restoring, mine, held };
}

// The rows of the snapshots and backups tabs: a name, its size and age, a restore that asks
// inline "overwrite server files?" first and reads `restoringLabel` while it runs, and delete,
// which asks in a dialog. `noun` names one item and is the kind of restore `running` reports
// ("backup", "snapshot"); `mine` is the item of the tab's own restore. While any restore of the
// server runs, every row is held. `onDelete` deletes (rejecting with the error) and `onDeleted`
// follows success.
export default function RestoreList({ items, empty, noun, title, restoreLabel, restoringLabel, running, mine, onRestore, onDelete, onDeleted }) {
  const [asking, setAsking] = useState(null);
  const [deleting, setDeleting] = useState(null);
  const restoring = mine ?? (running?.kind === noun ? running.id : null);
  const busy = mine != null || running != null;

  if (!items || items.length === 0) return <p className="dim">{empty}</p>;

  function restore(item) {
    setAsking(null);
    onRestore(item);
  }

  return (
    <>
      <ul className="list">
        {items.map((item) => (
          <li key={item.id} className="list-row">
            <span className="grow">
              <WrappedText text={title(item)} />
            </span>
            <span className="dim">{formatSize(item.sizeBytes)}</span>
            <span className="dim">{relativeTime(item.createdAt)}</span>
            {restoring === item.id ? (
              <button type="button" className="btn btn-small" disabled>
                {restoringLabel}
              </button>
            ) : asking === item.id ? (
              <span className="row-actions">
                <span className="warn-text">overwrite server files?</span>
                <button type="button" className="btn btn-small btn-ghost" disabled={busy} onClick={() => setAsking(null)}>
                  Cancel
                </button>
                <button type="button" className="btn btn-small btn-danger" disabled={busy} onClick={() => restore(item)}>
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
              onClick={() => setDeleting(item)}
            >
              ✕
            </button>
          </li>
        ))}
      </ul>
      {deleting && (
        <ConfirmDialog
          title={`Delete ${noun}`}
          confirmLabel={`Delete ${noun}`}
          busyLabel="Deleting…"
          wide
          onConfirm={async () => {
            await onDelete(deleting);
            return `Deleted “${title(deleting)}”.`;
          }}
          onClose={() => setDeleting(null)}
          onDone={() => {
            setDeleting(null);
            onDeleted();
          }}
        >
          <p>
            Delete the {noun} <WrappedText text={`“${title(deleting)}”?`} /> This can't be undone.
          </p>
        </ConfirmDialog>
      )}
    </>
  );
}
