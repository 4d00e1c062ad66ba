import { useCallback, useEffect, useState } from 'react';
import { CreateBackup, DeleteBackup, GetBackups, RestoreBackup } from '../api.js';
import { useToast } from '../components/Toast.jsx';
import OffsiteCard from './OffsiteCard.jsx';
import RestoreList from './RestoreList.jsx';

// The offsite card, then the backups card.
export default function BackupsTab({ server }) {
  const toast = useToast();
  const id = server.id;
  const [archiving, setArchiving] = useState(false);
  const [items, setItems] = useState(undefined);

  const load = useCallback(
    () => GetBackups(id).then((list) => setItems(list ?? []), (err) => toast.error(err)),
    [id, toast],
  );
  useEffect(() => {
    load();
  }, [load]);

  async function create() {
    setArchiving(true);
    try {
      await CreateBackup(id);
      toast.ok('Backup created.');
      await load();
    } catch (err) {
      toast.error(err);
    } finally {
      setArchiving(false);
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
    <>
      <OffsiteCard />
      <div className="card">
        <div className="row-actions">
          <button type="button" className="btn btn-primary" disabled={archiving} onClick={create}>
            {archiving ? 'Archiving…' : 'Create backup'}
          </button>
        </div>
        {items !== undefined && (
          <RestoreList
            items={items}
            empty="No backups yet."
            title={(b) => b.filename}
            restoreLabel="Restore"
            onRestore={(b) => act(() => RestoreBackup(b.id), 'Backup restored from archive.')}
            onDelete={(b) => act(() => DeleteBackup(b.id))}
          />
        )}
      </div>
    </>
  );
}
