import { useCallback, useEffect, useState } from 'react';
import { ListFiles, ReadFile, RevertConfigFile, SaveConfigFile, ValidateConfigFile, WriteFile } from '../api.js';
import { useToast } from '../components/Toast.jsx';
import { errorText, formatSize, plural } from '../format.js';

// Drawn inline: an emoji font is not guaranteed on the desktop.
function EntryIcon({ dir }) {
  return (
    <svg className={`file-icon${dir ? ' file-icon-dir' : ''}`} viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
      {dir ? (
        <path d="M1.5 3.5h4.5l1.5 1.5h7v8h-13z" fill="currentColor" opacity="0.85" />
      ) : (
        <path d="M3.5 1.5h6l3 3v10h-9z M9.5 1.5v3h3" fill="none" stroke="currentColor" strokeWidth="1.2" />
      )}
    </svg>
  );
}

export const joinPath = (folder, name) => (folder ? `${folder}/${name}` : name);
export const parentPath = (folder) => folder.split('/').slice(0, -1).join('/');

function Issues({ issues }) {
  if (issues == null) return null;
  if (issues.length === 0) return <p className="ok-text">No problems found.</p>;
  return (
    <ul className="issues">
      {issues.map((i, n) => (
        <li key={n} className={i.fatal ? 'bad-text' : 'warn-text'}>
          {i.line > 0 ? `Line ${i.line}: ` : ''}
          {i.message}
          {i.fatal ? '' : ' (warning)'}
        </li>
      ))}
    </ul>
  );
}

// What ReadFile answers: the text, and whether the file is not text at all (invalid UTF-8 or
// NUL), in which case the text shown is not the file's and must never be written back.
export function fileContent(reply) {
  const text = typeof reply?.text === 'string' ? reply.text : '';
  return { text, binary: reply?.binary === true };
}

// Without the config checks (`checked` off) Save writes the text as it stands. A file that is not
// text opens read-only, without Save.
function Editor({ serverId, path, initial, checked, onClose, onSaved }) {
  const toast = useToast();
  const [base, setBase] = useState(initial.text);
  const [text, setText] = useState(initial.text);
  const readOnly = initial.binary;
  const [issues, setIssues] = useState(null);
  const [busy, setBusy] = useState(false);
  const list = (v) => (Array.isArray(v) ? v : []);

  async function check() {
    try {
      setIssues(list(await ValidateConfigFile(serverId, path, text)));
    } catch (err) {
      toast.error(err);
    }
  }

  async function save(force) {
    setBusy(true);
    if (!checked) {
      try {
        await WriteFile(serverId, path, text);
        toast.ok('File saved.');
        onSaved();
      } catch (err) {
        toast.error(err);
        setBusy(false);
      }
      return;
    }
    try {
      const found = list(await SaveConfigFile(serverId, path, text, force));
      toast.ok(found.length ? `Saved with ${plural(found.length, 'warning')}.` : 'File saved. Previous version kept — use Revert to undo.');
      onSaved();
    } catch (err) {
      // The refusal carries only the first problem; list them all again. A refusal for another
      // cause (the file changed, the disk) lists nothing: "No problems found." beside it misleads.
      let found = [];
      try {
        found = list(await ValidateConfigFile(serverId, path, text));
      } catch {
        // The save error below says enough.
      }
      setIssues(found.length ? found : null);
      toast.error(err);
      setBusy(false);
    }
  }

  async function revert() {
    try {
      await RevertConfigFile(serverId, path);
      const back = fileContent(await ReadFile(serverId, path));
      setBase(back.text);
      setText(back.text);
      setIssues(null);
      toast.ok('Reverted to the previous version.');
    } catch (err) {
      toast.error(err);
    }
  }

  const fatal = issues?.some((i) => i.fatal);
  const changed = text !== base;

  return (
    <div className="editor">
      <div className="mono editor-path">{path}</div>
      {readOnly && (
        <p className="notice" role="note">
          This file isn't plain text, so it opens read-only: saving it here would damage it.
        </p>
      )}
      <textarea
        className="mono editor-text"
        aria-label="File content"
        spellCheck={false}
        readOnly={readOnly}
        value={text}
        onChange={(e) => setText(e.target.value)}
      />
      <Issues issues={issues} />
      <div className="actions">
        <button type="button" className="btn btn-ghost" onClick={onClose}>
          {readOnly ? 'Close' : 'Cancel'}
        </button>
        {checked && !readOnly && (
          <>
            <button type="button" className="btn" onClick={check}>
              Check
            </button>
            <button type="button" className="btn" onClick={revert}>
              Revert
            </button>
          </>
        )}
        {!readOnly && (
          <button type="button" className="btn btn-primary" disabled={busy || !changed} onClick={() => save(false)}>
            Save
          </button>
        )}
        {fatal && !readOnly && (
          <button type="button" className="btn btn-danger" disabled={busy} onClick={() => save(true)}>
            Save anyway
          </button>
        )}
      </div>
    </div>
  );
}

export default function FilesTab({ server, features = {} }) {
  const toast = useToast();
  const id = server.id;
  const [folder, setFolder] = useState('');
  const [entries, setEntries] = useState(null);
  const [error, setError] = useState('');
  const [open, setOpen] = useState(null);

  const load = useCallback(
    (path) => {
      let live = true;
      ListFiles(id, path).then(
        (list) => {
          if (!live) return;
          setError('');
          setEntries(Array.isArray(list) ? list : []);
        },
        (err) => {
          if (!live) return;
          setError(errorText(err));
          setEntries(null);
        },
      );
      return () => {
        live = false;
      };
    },
    [id],
  );

  useEffect(() => load(folder), [load, folder]);

  async function openFile(name) {
    const path = joinPath(folder, name);
    try {
      setOpen({ path, content: fileContent(await ReadFile(id, path)) });
    } catch (err) {
      toast.error(err);
    }
  }

  if (open) {
    return (
      <div className="card">
        <Editor
          serverId={id}
          path={open.path}
          initial={open.content}
          checked={Boolean(features.configEditor)}
          onClose={() => setOpen(null)}
          onSaved={() => {
            setOpen(null);
            load(folder);
          }}
        />
      </div>
    );
  }

  return (
    <div className="card">
      <nav className="crumbs" aria-label="Folder">
        <button type="button" className="crumb" onClick={() => setFolder('')}>
          server root
        </button>
        {folder && (
          <>
            <span className="mono crumb-path">/ {folder}</span>
            <button type="button" className="crumb" onClick={() => setFolder(parentPath(folder))}>
              ↑ up
            </button>
          </>
        )}
      </nav>
      {error && <p className="bad-text">{error}</p>}
      {entries && entries.length === 0 && <p className="empty">This folder is empty.</p>}
      {entries && entries.length > 0 && (
        <ul className="files">
          {entries.map((f) => (
            <li key={f.name}>
              <button
                type="button"
                className="file-row"
                onClick={() => (f.isDir ? setFolder(joinPath(folder, f.name)) : openFile(f.name))}
              >
                <EntryIcon dir={f.isDir} />
                <span className="grow mono ellipsis" title={f.name}>
                  {f.name}
                </span>
                {!f.isDir && <span className="dim mono">{formatSize(f.size)}</span>}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
