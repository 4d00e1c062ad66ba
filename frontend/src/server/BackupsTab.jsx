import { useCallback, useState } from 'react';
import { CreateBackup, DeleteBackup, GetBackups, RestoreBackup } from '../api.js';
import OffsiteCard from './OffsiteCard.jsx';
import RestoreList, { useRestorePoints } from './RestoreList.jsx';

// The offsite card, then the backups card.
export default function BackupsTab({ server, onHeld }) {
  const id = server.id;
  const { items, creating: archiving, create, restore, load, restoring, mine, held } = useRestorePoints(
    useCallback(() => GetBackups(id), [id]),
    id,
    onHeld,
  );
  const [backupsMade, setBackupsMade] = useState(0);

  async function createBackup() {
    if (await create(() => CreateBackup(id), 'Backup created.')) setBackupsMade((n) => n + 1);
  }

  return (
    <>
      <OffsiteCard serverId={id} backupsMade={backupsMade} />
      <div className="card">
        <div className="row-actions">
          <button type="button" className="btn btn-primary" disabled={archiving || held} onClick={createBackup}>
            {archiving ? 'Archiving…' : 'Create backup'}
          </button>
        </div>
        {items !== undefined && (
          <RestoreList
            items={items}
            empty="No backups yet."
            title={(b) => b.filename}
            restoreLabel="Restore"
            restoringLabel="Restoring…"
            running={restoring}
            mine={mine}
            onRestore={(b) => restore(b, () => RestoreBackup(b.id), 'Backup restored from archive.')}
            noun="backup"
            onDelete={(b) => DeleteBackup(b.id)}
            onDeleted={load}
          />
        )}
      </div>
    </>
  );
}
