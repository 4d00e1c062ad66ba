import { useEffect, useState } from 'react';
import { DataFolderCopy, DataFolderRefusal, TakeOverDataFolder } from '../api.js';
import { formatDateTime } from '../format.js';
import ConfirmDialog from './ConfirmDialog.jsx';

// The copy in the way, in words: where it runs, its process and since when (in local time), as
// far as its record tells.
function copyShown(copy) {
  const where =
    copy.where === 'computer'
      ? copy.host
        ? `on computer ${copy.host}`
        : 'on another computer'
      : copy.where === 'sandboxed'
        ? 'in a sandbox on this computer'
        : 'on this computer';
  const since = formatDateTime(copy.since);
  const facts = [copy.pid ? `process ${copy.pid}` : '', since ? `running since ${since}` : ''].filter(Boolean);
  return `the copy of Mavol ${where}${facts.length ? ` (${facts.join(', ')})` : ''}`;
}

// Shown from sign-in on when this window does no work on the data folder, because another Mavol
// copy uses it and the two cannot share it: every action here would be refused with the same text.
// Where the user knows that copy is gone (a copy of another computer or sandbox is never seen to
// end), they take over from it: its record goes, and Mavol started again works on the folder. A
// window seen running on this computer is never offered: the text says to close it.
export default function DataFolderBanner() {
  const [why, setWhy] = useState('');
  const [copy, setCopy] = useState({});
  const [asking, setAsking] = useState(false);

  function load(isLive = () => true) {
    DataFolderRefusal().then((t) => isLive() && setWhy(typeof t === 'string' ? t : ''), () => {});
    DataFolderCopy().then((c) => isLive() && setCopy(c && typeof c === 'object' ? c : {}), () => {});
  }

  useEffect(() => {
    let live = true;
    load(() => live);
    return () => {
      live = false;
    };
  }, []);
  if (!why) return null;
  return (
    <div className="banner banner-bad data-folder-banner" role="alert">
      <div className="banner-main">
        <div className="grow">
          <div className="banner-title">This window does no work on its data folder.</div>
          <div className="banner-line">{why.charAt(0).toUpperCase() + why.slice(1)}.</div>
        </div>
        {copy.record && (
          <div className="row-actions">
            <button type="button" className="btn btn-small" onClick={() => setAsking(true)}>
              Take over…
            </button>
          </div>
        )}
      </div>
      {asking && copy.record && (
        <ConfirmDialog
          title="Take over the data folder"
          confirmLabel="Take over"
          busyLabel="Taking over…"
          wide
          onConfirm={async () => {
            await TakeOverDataFolder(copy.record);
            return 'Taken over.';
          }}
          onClose={() => setAsking(false)}
          onDone={() => {
            setAsking(false);
            load();
          }}
        >
          <p>
            Take over this data folder from {copyShown(copy)}? Do this only if you know that copy is no longer
            running: two copies working on one data folder can mix up its servers' files.
          </p>
          <p>
            Mavol removes that copy's record from the data folder. Once no other copy is in the way, Mavol started
            again works on the folder; until then this window says what is left.
          </p>
        </ConfirmDialog>
      )}
    </div>
  );
}
