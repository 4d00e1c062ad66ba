import { useEffect, useState } from 'react';
import { DataFolderRefusal, ListFiles, ServerHasFiles } from '../api.js';
import { errorText } from '../format.js';

// Why this window does no work on its data folder, as the program says it ("" while it works):
// every write is refused with it, so what would start, stop or change anything is not offered.
export function useDataFolderRefusal() {
  const [why, setWhy] = useState('');
  useEffect(() => {
    let live = true;
    DataFolderRefusal().then((t) => live && setWhy(typeof t === 'string' ? t : ''), () => {});
    return () => {
      live = false;
    };
  }, []);
  return why;
}

// A program's text as a sentence of the page.
export const asSentence = (text) => (text ? `${text.charAt(0).toUpperCase()}${text.slice(1)}${text.endsWith('.') ? '' : '.'}` : '');

// How often a server whose folder can't be used is looked at again, so that a disk mounted again
// or a folder put back shows without a press.
export const FOLDER_LOOK_MS = 3000;

// Whether the server's folder is usable, while `watch` holds: `hasFiles` as the program tells
// (true until known), and why the folder can't be opened at all ("" when it can), which names it
// and what to do. Both are looked at again every FOLDER_LOOK_MS while there are no files (with
// `onlyProblems`, only while the folder can't be opened), and at once when `again` changes.
export function useServerFolder(serverId, { watch = true, again = 0, onlyProblems = false } = {}) {
  const [state, setState] = useState({ hasFiles: true, problem: '' });
  useEffect(() => {
    if (!watch) return undefined;
    let live = true;
    let timer = null;
    const look = async () => {
      let hasFiles = true;
      let problem = '';
      try {
        hasFiles = Boolean(await ServerHasFiles(serverId));
        if (!hasFiles) {
          try {
            await ListFiles(serverId, '');
          } catch (err) {
            problem = errorText(err);
          }
        }
      } catch {
        // Nothing known: as before.
        return;
      }
      if (!live) return;
      setState((s) => (s.hasFiles === hasFiles && s.problem === problem ? s : { hasFiles, problem }));
      if (onlyProblems ? problem : !hasFiles) timer = setTimeout(look, FOLDER_LOOK_MS);
    };
    look();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [serverId, watch, again, onlyProblems]);
  return watch ? state : { hasFiles: true, problem: '' };
}
