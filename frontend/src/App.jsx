import { useEffect, useState } from 'react';
import { GetVersion, IsSetup, Logout, on } from './api.js';
import { ToastProvider, useToast } from './components/Toast.jsx';
import SignIn from './SignIn.jsx';
import Sidebar from './Sidebar.jsx';
import StatusBar from './StatusBar.jsx';
import FirewallOffer from './components/FirewallOffer.jsx';
import DataFolderBanner from './components/DataFolderBanner.jsx';
import UpdateBar from './UpdateBar.jsx';
import Dashboard from './pages/Dashboard.jsx';
import Servers from './pages/Servers.jsx';
import Library from './pages/Library.jsx';
import Activity from './pages/Activity.jsx';
import Settings from './pages/Settings.jsx';
import ServerPage from './server/ServerPage.jsx';

export const PAGES = [
  { id: 'dashboard', label: 'Dashboard', icon: '◧', Component: Dashboard },
  { id: 'servers', label: 'Servers', icon: '▤', Component: Servers },
  { id: 'library', label: 'Library', icon: '▦', Component: Library },
  { id: 'activity', label: 'Activity', icon: '≡', Component: Activity },
  { id: 'settings', label: 'Settings', icon: '⚙', Component: Settings },
];

// The pages the sidebar offers: only those whose operations the application already binds.
export const pages = ['dashboard', 'servers', 'library', 'activity', 'settings'];

// Rows of the Settings page's About card that wait for their operations in the same way.
export const aboutExtras = { updateCheck: true, steamcmd: true };

// Pieces of the window and of the pages that wait for their backend in the same way, one switch
// each: statusBar (the pre-start game update and the game-file install), notifications (the Settings page card),
// rconPassword (the server settings tab's RCON password and its test), crashGuard (the crash
// banner, the crash-loop notice and the auto-restart box of the server settings tab),
// configEditor (checks, backup copy and revert in the files tab; without it Save writes as is).
export const features = { statusBar: true, notifications: true, rconPassword: true, crashGuard: true, configEditor: true };

// Every signed-in user hears of a crash loop, whatever page is open.
function CrashLoopNotice() {
  const toast = useToast();
  useEffect(
    () =>
      on('server:crashloop', (e) => {
        if (e && typeof e.message === 'string' && e.message) toast.error(e.message);
      }),
    [toast],
  );
  return null;
}

function firstPage(enabled) {
  return enabled.includes('dashboard') ? 'dashboard' : enabled[0];
}

export default function App({ enabledPages = pages, extras = aboutExtras, features: switches = features }) {
  const [booted, setBooted] = useState(false);
  const [setupNeeded, setSetupNeeded] = useState(false);
  const [version, setVersion] = useState('');
  const [user, setUser] = useState(null);
  const [page, setPage] = useState(() => firstPage(enabledPages));
  const [serverId, setServerId] = useState(null);
  // The open server's page starts its game-file install at once (after a create with download).
  const [installOnOpen, setInstallOnOpen] = useState(false);
  // Counts sign-ins and sign-outs.
  const [session, setSession] = useState(0);

  useEffect(() => {
    let live = true;
    Promise.all([
      IsSetup().then((done) => live && setSetupNeeded(!done), () => {}),
      GetVersion().then((v) => live && setVersion(typeof v === 'string' ? v : ''), () => {}),
    ]).then(() => live && setBooted(true));
    return () => {
      live = false;
    };
  }, []);

  function signedIn(u) {
    setUser(u);
    setSession((n) => n + 1);
    setSetupNeeded(false);
    setPage(firstPage(enabledPages));
    setServerId(null);
  }

  async function signOut() {
    try {
      await Logout();
    } catch {
      // Signing out of the window never waits on the application.
    }
    setUser(null);
    setSession((n) => n + 1);
    setServerId(null);
    setPage(firstPage(enabledPages));
  }

  function openServer(id, install = false) {
    setInstallOnOpen(install);
    setServerId(id);
  }

  function choosePage(id) {
    setServerId(null);
    setPage(id);
  }

  let body;
  if (!booted) {
    body = (
      <div className="boot">
        <div className="boot-mark">MAVOL</div>
      </div>
    );
  } else if (!user) {
    body = <SignIn key={setupNeeded ? 'setup' : 'signin'} setup={setupNeeded} onSignedIn={signedIn} />;
  } else {
    const shown = PAGES.filter((p) => enabledPages.includes(p.id));
    const current = shown.find((p) => p.id === page) ?? shown[0];
    const { Component } = current;
    body = (
      <div className="frame">
        <Sidebar
          pages={shown}
          selected={serverId == null ? current.id : null}
          onSelect={choosePage}
          user={user}
          version={version}
          onSignOut={signOut}
        />
        <main className="main">
          <UpdateBar user={user} />
          <DataFolderBanner />
          {serverId != null ? (
            <ServerPage
              key={serverId}
              serverId={serverId}
              user={user}
              features={switches}
              installOnOpen={installOnOpen}
              // A delete that ends after its page was left closes nothing else.
              onClose={() => setServerId((open) => (open === serverId ? null : open))}
            />
          ) : (
            <Component
              key={current.id}
              user={user}
              version={version}
              extras={extras}
              features={switches}
              onOpenServer={openServer}
            />
          )}
        </main>
        {switches.statusBar && <StatusBar />}
        {user.role === 'admin' && <FirewallOffer />}
        {switches.crashGuard && <CrashLoopNotice />}
      </div>
    );
  }

  // Messages belong to the user they were shown to: none outlives a sign-out.
  return <ToastProvider scope={session}>{body}</ToastProvider>;
}
