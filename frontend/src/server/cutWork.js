import { useEffect, useState } from 'react';
import { ListCutWork, on } from '../api.js';

// A put-back this long says how far it has come.
const LONG = 100;

// Interrupted work of each server being put back, waiting for its folder, or failed: by server
// id, from the listing at first and then from each "server:cutwork" event ("done" ends it), listed
// again when another window changed the servers.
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
    // Another window's import ends there: the listing tells.
    const relist = () =>
      ListCutWork().then(
        (list) =>
          live &&
          Array.isArray(list) &&
          setByServer(Object.fromEntries(list.filter((e) => e && e.serverId != null).map((e) => [e.serverId, e]))),
        () => {},
      );
    const offs = [on('server:cutwork', put), on('servers:changed', relist)];
    return () => {
      live = false;
      offs.forEach((off) => off());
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
