import { useCallback, useEffect, useRef, useState } from 'react';
import { on } from '../api.js';
import { EndServerImport, GetModUpdates, GetServer, RestartServer, ServerRunsElsewhere, StartServer, StopServer } from '../api.js';
import { asSentence, useDataFolderRefusal, useServerFolder } from '../components/refusal.js';
import StatusLight from '../components/StatusLight.jsx';
import { useToast } from '../components/Toast.jsx';
import { isActive, plural } from '../format.js';
import ConsoleTab from './ConsoleTab.jsx';
import CrashBanner from './CrashBanner.jsx';
import { cutWorkLine, useCutWork } from './cutWork.js';
import FilesTab from './FilesTab.jsx';
import InstallDialog from './InstallDialog.jsx';
import PlayersTab from './PlayersTab.jsx';
import PerformanceTab from './PerformanceTab.jsx';
import ConnectTab from './ConnectTab.jsx';
import SettingsTab from './SettingsTab.jsx';
import ScheduleTab from './ScheduleTab.jsx';
import SnapshotsTab from './SnapshotsTab.jsx';
import TakeFolderDialog, { offersTakeFolder } from './TakeFolder.jsx';
import ModsTab from './ModsTab.jsx';
import BackupsTab from './BackupsTab.jsx';
import { installsItself, useGame } from './useGame.js';

// The tabs in their order; only those built so far, and switched on, are offered.
const TABS = [
  { id: 'console', label: 'Console', Component: ConsoleTab },
  { id: 'players', label: 'Players', Component: PlayersTab },
  { id: 'performance', label: 'Performance', Component: PerformanceTab },
  { id: 'connect', label: 'Connect', Component: ConnectTab },
  { id: 'files', label: 'Files', Component: FilesTab },
  { id: 'settings', label: 'Settings', Component: SettingsTab },
  { id: 'schedule', label: 'Schedule', Component: ScheduleTab },
  { id: 'snapshots', label: 'Snapshots', Component: SnapshotsTab },
  { id: 'mods', label: 'Mods', Component: ModsTab },
  { id: 'backups', label: 'Backups', Component: BackupsTab },
];

const isNotFound = (err) => String(err?.message ?? err) === 'not found';
// How the program's own refusal for a folder that is not there says what to do.
const WAY_BACK = 'mount the disk, or put the folder back';

export default function ServerPage({ serverId, user, features = {}, installOnOpen = false, onClose }) {
  const toast = useToast();
  const [server, setServer] = useState(null);
  // Bumped to look at the server's folder again.
  const [folderLook, setFolderLook] = useState(0);
  const lookAgain = useCallback(() => setFolderLook((n) => n + 1), []);
  const { hasFiles, problem: folderProblem } = useServerFolder(serverId, { again: folderLook });
  const refused = useDataFolderRefusal();
  const [installing, setInstalling] = useState(installOnOpen);
  // Work was refused because another folder with files is at its path: offered to take it.
  const [taking, setTaking] = useState(false);
  const [tab, setTab] = useState(TABS[0].id);
  const [modUpdates, setModUpdates] = useState(0);
  // A restore or rollback the open tab shows running: no start until it ends.
  const [held, setHeld] = useState(false);
  // Whether another Mavol window runs it: that window has its console and its stop.
  const [elsewhere, setElsewhere] = useState(false);
  // Deleted, here or in another window: there is nothing left to show.
  const [gone, setGone] = useState(false);
  const game = useGame(server?.gameId);
  // Interrupted work in its folder: being put back, or waiting for the folder.
  const cut = useCutWork()[serverId];

  const reload = useCallback(() => {
    GetServer(serverId).then((s) => setServer(s), (err) => isNotFound(err) && setGone(true));
    lookAgain();
  }, [serverId, lookAgain]);

  // The mods tab's badge: the stored report's count, read again after each check of this server.
  useEffect(() => {
    let live = true;
    const load = () => GetModUpdates(serverId).then((r) => live && setModUpdates(r?.updates ?? 0), () => {});
    load();
    const off = on('mods:checked', (e) => e && e.serverId === serverId && load());
    return () => {
      live = false;
      off();
    };
  }, [serverId]);

  useEffect(() => {
    let live = true;
    GetServer(serverId).then((s) => live && setServer(s), (err) => live && isNotFound(err) && setGone(true));
    ServerRunsElsewhere(serverId).then((v) => live && setElsewhere(Boolean(v)), () => {});
    const mine = (e) => e && e.serverId === serverId;
    const offs = [
      on('server:status', (e) => {
        if (!mine(e)) return;
        setServer((s) => s && { ...s, status: e.status });
        // Its files may have come back meanwhile (a disk mounted again).
        lookAgain();
        // This window's own servers' events say nothing of it: they run here.
        setElsewhere(Boolean(e.elsewhere));
      }),
      on('server:players', (e) => mine(e) && setServer((s) => s && { ...s, playerCount: e.count })),
      // Edited or deleted in another window.
      on('servers:changed', (e) => {
        if (e?.deleted?.includes(serverId)) setGone(true);
        else if (e?.changed?.includes(serverId)) GetServer(serverId).then((s) => live && setServer(s), () => {});
      }),
    ];
    return () => {
      live = false;
      offs.forEach((off) => off());
    };
  }, [serverId, lookAgain]);

  // Once the put-back is done, the folder is as it was.
  const hadCut = useRef(false);
  useEffect(() => {
    if (cut) hadCut.current = true;
    else if (hadCut.current) {
      hadCut.current = false;
      lookAgain();
    }
  }, [cut, lookAgain]);

  if (gone) {
    return (
      <section className="page">
        <p className="dim">This server was deleted.</p>
      </section>
    );
  }

  // The header waits for the game too: whether it offers an install decides where Start sits,
  // and a button that moves under the pointer takes a click meant for another.
  if (!server || game === undefined) {
    return (
      <section className="page">
        <p className="dim">Loading…</p>
      </section>
    );
  }

  async function act(fn) {
    try {
      await fn(serverId);
    } catch (err) {
      // The dialog that offers the folder at the path answers a refusal that offers it, and says
      // why: a message beside it would only cover it.
      if (offersTakeFolder(err)) setTaking(true);
      else toast.error(err);
    }
  }

  async function endImport() {
    try {
      await EndServerImport(serverId);
      toast.ok('The import has ended.');
    } catch (err) {
      toast.error(err);
    }
  }

  const active = isActive(server.status);
  // Its Stop and Restart are in the window that runs it; this window may run nothing at all.
  const there = (elsewhere && active) || Boolean(refused);
  const refusedTitle = refused ? asSentence(refused) : undefined;
  const players = server.playerCount < 0 ? 'player count unavailable' : plural(server.playerCount, 'player');
  const tabs = TABS.filter((t) => !t.when || t.when(features));
  const current = tabs.find((t) => t.id === tab) ?? tabs[0];
  const { Component } = current;
  // A game added by hand has no installer: its files are put in the folder by the user.
  const installable = installsItself(game);

  return (
    <section className="page server-page">
      <header className="page-head">
        <div>
          <h1 className="server-title">
            <StatusLight status={server.status} />
            <span className="ellipsis" title={server.name}>
              {server.name}
            </span>
          </h1>
          <p className="sub ellipsis">
            {server.gameName} · port {server.port} · {players}
          </p>
        </div>
        <div className="head-actions">
          {active ? (
            <button
              type="button"
              className="btn"
              disabled={there || server.status === 'stopping'}
              title={refusedTitle}
              onClick={() => act(StopServer)}
            >
              Stop
            </button>
          ) : (
            <button type="button" className="btn btn-primary" disabled={held || Boolean(refused)} title={refusedTitle} onClick={() => act(StartServer)}>
              Start
            </button>
          )}
          {/* A restart of a stopped server starts it. */}
          <button type="button" className="btn" disabled={there || (held && !active)} title={refusedTitle} onClick={() => act(RestartServer)}>
            Restart
          </button>
          {!active && installable && (
            <button type="button" className="btn" disabled={Boolean(refused)} title={refusedTitle} onClick={() => setInstalling(true)}>
              {hasFiles ? 'Verify files' : 'Install files'}
            </button>
          )}
        </div>
      </header>
      {cut && (
        <div
          className={`banner ${(cut.state === 'settling' || cut.state === 'importing') && !cut.endable ? 'banner-info' : 'banner-warn'}`}
          role="status"
        >
          <div className="banner-main">
            <div>
              <div className="banner-title">
                {cut.state === 'importing'
                  ? cut.endable
                    ? "This server's import can't finish."
                    : 'This server is being imported.'
                  : cut.state === 'settling'
                    ? 'Interrupted work is being put back.'
                    : `An interrupted ${cut.work} waits to be put back.`}
              </div>
              <div className="banner-line">
                {cut.state === 'importing' && !cut.endable ? 'Work on it waits until the import has finished.' : cutWorkLine(cut)}
              </div>
              {cut.state === 'importing' && cut.endable && (
                <div className="banner-line">
                  {user?.role === 'admin'
                    ? 'Work on it waits until the import ends. Ending it removes this server and what the import copied, and puts a moved folder back.'
                    : 'Work on it waits until the import ends: an administrator can end it here.'}
                </div>
              )}
            </div>
            {cut.state === 'importing' && cut.endable && user?.role === 'admin' && (
              <button type="button" className="btn" onClick={endImport}>
                End the import
              </button>
            )}
          </div>
        </div>
      )}
      {!hasFiles && !cut && !active && folderProblem && (
        <div className="banner banner-warn" role="status">
          <div className="banner-main">
            <div>
              <div className="banner-title">This server's folder can't be used now.</div>
              <div className="banner-line">{asSentence(folderProblem)}</div>
              {!folderProblem.includes(WAY_BACK) && (
                <div className="banner-line">
                  {'Mount its disk, or put the folder back, then try again: '}
                  <code className="mono">{server.directory}</code>
                </div>
              )}
            </div>
            {offersTakeFolder(folderProblem) && (
              <button type="button" className="btn" disabled={Boolean(refused)} title={refusedTitle} onClick={() => setTaking(true)}>
                Take the folder that is there now…
              </button>
            )}
          </div>
        </div>
      )}
      {!hasFiles && !cut && !active && !folderProblem && (
        <div className="banner banner-info">
          <div className="banner-main">
            <div>
              <div className="banner-title">No game files installed yet.</div>
              {installable ? (
                <div className="banner-line">Install them automatically, or add files manually in the Files tab.</div>
              ) : (
                <div className="banner-line">
                  {`Mavol can't install ${server.gameName || 'this game'} itself. Put its server files in this server's folder: `}
                  <code className="mono">{server.directory}</code>
                </div>
              )}
            </div>
            {installable && (
              <button type="button" className="btn btn-primary" disabled={Boolean(refused)} title={refusedTitle} onClick={() => setInstalling(true)}>
                Install game files
              </button>
            )}
          </div>
        </div>
      )}
      {elsewhere && active && !refused && (
        <div className="banner banner-info" role="status">
          <div className="banner-main">
            <div>
              <div className="banner-title">This server runs in another Mavol window.</div>
              <div className="banner-line">Its console, Stop and Restart are in that window.</div>
            </div>
          </div>
        </div>
      )}
      {features.crashGuard && <CrashBanner server={server} />}
      <div className="tabs" role="tablist">
        {tabs.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={t.id === current.id}
            className={`tab${t.id === current.id ? ' active' : ''}`}
            onClick={() => setTab(t.id)}
          >
            {t.label}
            {t.id === 'mods' && modUpdates > 0 && (
              <span className="badge badge-warn" aria-label={`${modUpdates} mod updates`}>
                {modUpdates}
              </span>
            )}
          </button>
        ))}
      </div>
      <Component
        key={current.id}
        server={server}
        elsewhere={elsewhere && active}
        features={features}
        onSaved={reload}
        onDeleted={onClose}
        onHeld={setHeld}
      />
      {taking && (
        <TakeFolderDialog
          server={server}
          onClose={() => setTaking(false)}
          onDone={() => {
            setTaking(false);
            reload();
          }}
        />
      )}
      {installing && (
        <InstallDialog
          serverId={serverId}
          onClose={() => {
            setInstalling(false);
            reload();
          }}
        />
      )}
    </section>
  );
}
