import { useCallback, useEffect, useState } from 'react';
import { CreateSnapshot, DeleteSnapshot, GetSnapshots, RestoreSnapshot } from '../api.js';
import { useToast } from '../components/Toast.jsx';
import RestoreList from './RestoreList.jsx';

export default function SnapshotsTab({ server }) {
  const toast = useToast();
  const id = server.id;
  const [label, setLabel] = useState('');
  const [taking, setTaking] = useState(false);
  const [items, setItems] = useState(undefined);

  const load = useCallback(
    () => GetSnapshots(id).then((list) => setItems(list ?? []), (err) => toast.error(err)),
    [id, toast],
  );
  useEffect(() => {
    load();
  }, [load]);

  async function take(e) {
    e.preventDefault();
    setTaking(true);
    try {
      await CreateSnapshot(id, label.trim());
      toast.ok('Snapshot captured.');
      setLabel('');
      await load();
    } catch (err) {
      toast.error(err);
    } finally {
      setTaking(false);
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

  return (
    <div className="card">
      <form className="row-actions" onSubmit={take}>
        <input
          className="grow"
          value={label}
          onChange={(e) => setLabel(e.target.value)}
          placeholder="Snapshot label (optional)"
          aria-label="Snapshot label (optional)"
        />
        <button type="submit" className="btn btn-primary" disabled={taking}>
          {taking ? 'Capturing…' : 'Take snapshot'}
        </button>
      </form>
      <p className="dim">Quick rollback points — the last 12 are kept. For full archives use Backups.</p>
      {items !== undefined && (
        <RestoreList
          items={items}
          empty="No snapshots yet."
          title={(s) => s.label}
          restoreLabel="Rollback"
          onRestore={(s) => act(() => RestoreSnapshot(s.id), 'Rolled back to snapshot.')}
          onDelete={(s) => act(() => DeleteSnapshot(s.id))}
        />
      )}
    </div>
  );
}
