import { useCallback, useState } from 'react';
import { CreateSnapshot, DeleteSnapshot, GetSnapshots, RestoreSnapshot } from '../api.js';
import RestoreList, { useRestorePoints } from './RestoreList.jsx';

export default function SnapshotsTab({ server, onHeld }) {
  const id = server.id;
  const [label, setLabel] = useState('');
  const { items, creating: taking, create, restore, load, restoring, mine, held } = useRestorePoints(
    useCallback(() => GetSnapshots(id), [id]),
    id,
    onHeld,
  );

  async function take(e) {
    e.preventDefault();
    if (await create(() => CreateSnapshot(id, label.trim()), 'Snapshot captured.')) setLabel('');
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
        <button type="submit" className="btn btn-primary" disabled={taking || held}>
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
          restoringLabel="Rolling back…"
          running={restoring}
          mine={mine}
          onRestore={(s) => restore(s, () => RestoreSnapshot(s.id), 'Rolled back to snapshot.')}
          noun="snapshot"
          onDelete={(s) => DeleteSnapshot(s.id)}
          onDeleted={load}
        />
      )}
    </div>
  );
}
