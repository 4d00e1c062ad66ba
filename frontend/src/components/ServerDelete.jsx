import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { CheckDeleteServer, DeleteServer } from '../api.js';
import { isActive } from '../format.js';

const NOTHING = { refusal: '', keepsFolder: '' };
// The program's own refusal, said before anything is ticked or pressed.
export const DELETE_RUNNING = 'stop the server before deleting it';
// The same for a server another Mavol window runs.
export const DELETE_RUNNING_THERE = 'this server runs in another Mavol window: stop it there first';

// The servers whose delete this window has under way (`under`), wherever it was pressed: a delete
// goes on after the page that asked it is left, and until it ends their rows offer nothing to do.
// Those it has deleted (`gone`; ids are never used again) leave a list read before, in the same
// change that ends the hold, so that no row is offered in between. The record of each server under
// delete is kept (`records`): its row stays, held, in a list read while the delete runs, which the
// store no longer names it in.
let deletes = { under: new Set(), gone: new Set(), records: new Map() };
const watchers = new Set();
function settle(id, state, record) {
  const under = new Set(deletes.under);
  const records = new Map(deletes.records);
  const gone = state === 'gone' ? new Set(deletes.gone).add(id) : deletes.gone;
  if (state === 'under') {
    under.add(id);
    records.set(id, record);
  } else {
    under.delete(id);
    records.delete(id);
  }
  deletes = { under, gone, records };
  watchers.forEach((w) => w());
}
function watch(fn) {
  watchers.add(fn);
  return () => watchers.delete(fn);
}
export function useServerDeletes() {
  return useSyncExternalStore(watch, () => deletes);
}
// As a fresh window has them: for tests, which share one page.
export function resetServerDeletes() {
  deletes = { under: new Set(), gone: new Set(), records: new Map() };
}

// A list of servers as this window shows it: those it has deleted left out, and those it is
// deleting kept in, in the order of their ids.
export function withDeletes(list, { gone, records }) {
  if (!list) return list;
  const shown = list.filter((s) => !gone.has(s.id));
  for (const [id, record] of records) {
    if (shown.some((s) => s.id === id)) continue;
    const at = shown.findIndex((s) => s.id > id);
    shown.splice(at < 0 ? shown.length : at, 0, record);
  }
  return shown;
}

// The delete of a server as both places that delete one offer it: with or without its files. Once
// the files box is ticked the program says what a delete with files would do: refuse it (the
// folder holds another server's), or leave the files where they are (a server imported where it
// lies); `held` is true while the answer refuses. A server that runs (as `server.status` says,
// kept current by the caller) is refused at once, with or without its files, saying where it runs
// when another window runs it (`elsewhere`). `remove` deletes, once
// the answer is in, and resolves with the text of the toast, `done` unless the files stay; the
// server is under delete (`useServerDeletes`) meanwhile.
export function useServerDelete(server, elsewhere = false) {
  const [files, setFiles] = useState(false);
  const [check, setCheck] = useState(null);
  const asked = useRef(null);

  useEffect(() => {
    setCheck(null);
    asked.current = null;
    if (!files) return undefined;
    let live = true;
    asked.current = CheckDeleteServer(server.id).then(
      (c) => ({ refusal: c?.refusal ?? '', keepsFolder: c?.keepsFolder ?? '' }),
      // The delete itself says what stands in its way.
      () => NOTHING,
    );
    asked.current.then((c) => live && setCheck(c));
    return () => {
      live = false;
    };
  }, [files, server.id]);

  const running = isActive(server.status);
  const refusal = elsewhere ? DELETE_RUNNING_THERE : DELETE_RUNNING;
  const going = useServerDeletes().under.has(server.id);

  async function remove(done) {
    if (running) throw new Error(refusal);
    settle(server.id, 'under', server);
    try {
      const said = files ? await asked.current : null;
      if (said?.refusal) throw new Error(said.refusal);
      await DeleteServer(server.id, files);
      settle(server.id, 'gone');
      return said?.keepsFolder ? `Deleted “${server.name}”. Its files stay in ${said.keepsFolder}.` : done;
    } catch (err) {
      settle(server.id, 'kept');
      throw err;
    }
  }

  const said = running ? { refusal, keepsFolder: '' } : files ? check : null;
  return { files, setFiles, said, running, going, held: Boolean(said?.refusal), remove };
}

export function DeleteFilesBox({ del, label }) {
  return (
    <label className="check">
      <input type="checkbox" checked={del.files} disabled={del.running || del.going} onChange={(e) => del.setFiles(e.target.checked)} />
      <span>{label}</span>
    </label>
  );
}

// What the program said of a delete with files.
export function DeleteFilesNote({ del }) {
  if (del.said?.refusal) return <p className="bad-text delete-note">{del.said.refusal}</p>;
  if (del.said?.keepsFolder) {
    return <p className="delete-note">{`Its files stay in ${del.said.keepsFolder}: Mavol deletes only the folders it made.`}</p>;
  }
  return null;
}
