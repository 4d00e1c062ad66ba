import { useEffect, useState } from 'react';
import { ListCutWork, on } from '../api.js';

// A put-back this long says how far it has come.
const LONG = 100;

// Interrupted work of each server being put back, waiting for its folder, or failed: by server
// id, from the listing at first and then from each "server:cutwork" event ("done" ends it).
export function useCutWork() {
  const [byServer, setByServer] = useState({});
  useEffect(() => {
    let live = true;
    const put = (e) => {
      if (!e || e.serverId == null) return;
      setByServer(({ [e.serverId]: _old, ...rest }) => (e.state === 'done' ? rest : { ...rest, [e.serverId]: e }));
    };
    ListCutWork().then(
      (list) => live && Array.isArray(list) && list.forEach(put),
      () => {},
    );
    const off = on('server:cutwork', put);
    return () => {
      live = false;
      off();
    };
  }, []);
  return byServer;
}

// The server's interrupted work in a line: being put back (how far, for a long one), or why it
// waits.
export function cutWorkLine(cut) {
  if (!cut) return '';
  if (cut.state === 'settling') {
    const far = cut.total >= LONG ? ` (${cut.done.toLocaleString('en-US')} of ${cut.total.toLocaleString('en-US')})` : '';
    return `Its interrupted ${cut.work} is being put back${far}…`;
  }
  const text = String(cut.text ?? '');
  return text.charAt(0).toUpperCase() + text.slice(1);
}
