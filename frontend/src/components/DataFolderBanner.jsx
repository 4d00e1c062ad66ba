import { useEffect, useState } from 'react';
import { DataFolderCopy, DataFolderRefusal, TakeOverDataFolder } from '../api.js';
import ConfirmDialog from './ConfirmDialog.jsx';
import WrappedText from './WrappedText.jsx';

// Who the copy in the way is, as the confirmation names it.
function copyShown(copy) {
  if (copy.where === 'computer') return copy.host ? `Mavol on computer ${copy.host}` : 'Mavol on another computer';
  if (copy.where === 'sandboxed') return 'a sandboxed copy on this computer';
  return 'the other Mavol window';
}

// Shown from sign-in on when this window does no work on the data folder, because another Mavol
// copy uses it and the two cannot share it: every action here would be refused with the same text.
// Where the user knows that copy is gone (a copy of another computer or sandbox is never seen to
// end), they take over from it: its record goes, and Mavol started again works on the folder.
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
            return 'Taken over. Close Mavol and start it again to work on this data folder.';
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
            Mavol removes that copy's record “<WrappedText text={copy.record} />” from the data folder.
            This window then asks you to start Mavol again, which works on the folder.
          </p>
        </ConfirmDialog>
      )}
    </div>
  );
}
