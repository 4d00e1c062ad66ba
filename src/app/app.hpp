#pragma once
// The application: one per process, created empty by main and filled by `startup`. It holds the
// shared core and every feature, in the order they depend on each other, puts their bound
// operations into one registry (the page's API, see registry.hpp), and runs the start-up and
// shutdown steps by calling the features. The shell calls `startup` and `shutdown`.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/activity.hpp"
#include "app/backup.hpp"
#include "app/chain.hpp"
#include "app/configcheck.hpp"
#include "app/connect.hpp"
#include "app/core.hpp"
#include "app/crashrestart.hpp"
#include "app/elsewhere.hpp"
#include "app/files.hpp"
#include "app/firewallrules.hpp"
#include "app/games.hpp"
#include "app/gamesettings.hpp"
#include "app/importserver.hpp"
#include "app/install.hpp"
#include "app/later.hpp"
#include "app/mods.hpp"
#include "app/notify.hpp"
#include "app/offsite.hpp"
#include "app/performance.hpp"
#include "app/playermanager.hpp"
#include "app/rcon.hpp"
#include "app/registry.hpp"
#include "app/remoteaccess.hpp"
#include "app/remotemanage.hpp"
#include "app/schedule.hpp"
#include "app/selfupdate.hpp"
#include "app/serverautoupdate.hpp"
#include "app/servers.hpp"
#include "app/shell.hpp"
#include "app/snapshot.hpp"
#include "app/system.hpp"
#include "app/users.hpp"

namespace mavol::app {

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Called once, before the page can call any operation. A fatal error goes to
  // shell.fatalError and nothing after it runs.
  void startup(Shell& shell);
  // Called once after the main loop has ended: the teardown. main ends the process with _exit
  // right after it, so it waits for the background tasks and the backups and snapshots being made
  // only for a short while (kTasksGrace), and for the moves into place that have begun (renames
  // only) until they end. The destructor, which serves the tests, waits for the rest.
  void shutdown();
  static constexpr std::chrono::milliseconds kTasksGrace{2000};

  // The process manager's event hook: every process event passes through here.
  void onProcessEvent(const std::string& name, const Json& payload);

  // The start-up pass, for a copy that has the data folder to itself: clears and settles what
  // work cut short by the end of an earlier run left (the statuses of servers that ran then,
  // imports, backups and snapshots under their temporary names); the staging of a restore,
  // rollback or install in a server folder is put back in the background, under its claim.
  // Only while no work runs in the folders it looks at. `kernelAlone`: by mavol.lock, where locks
  // work, so no copy on this kernel uses the data folder.
  void settleWorkCutShort(bool kernelAlone = false);

  // The bound operations of every feature, filled by the constructor.
  const Registry& operations() const { return ops_; }

  // Each feature takes the core and the features it calls, so each is declared after what it
  // calls, except where two call each other: a start voids a pending crash restart and asks the
  // server auto-update whether a job holds the server, an install and a crash restart ask it
  // too, and notifications tell the phones through remote access; while the crash guard and the
  // update jobs start servers, and remote access answers through everything. Those callers get
  // the later feature through a Later, which the constructor sets once every feature exists.
  Core core;
  Later<AutoUpdates> laterAutoUpdates;
  Later<Crashes> laterCrashes;
  Later<RemoteAccess> laterRemote;
  Users users{core};
  Activity activity{core};
  System system{core};
  Games games{core};
  Files files{core};
  ConfigFiles configFiles{core, files};
  Performance performance{core};
  Commands commands{core};
  Players players{core, commands};
  Connect connect{core};
  Firewall firewall{core};
  Notifications notifications{core, laterRemote};
  Offsite offsite{core, notifications};
  Backups backups{core, offsite};
  Snapshots snapshots{core};
  GameSettings gameSettings{core, firewall};
  Mods mods{core, gameSettings, notifications};
  Install install{core, laterAutoUpdates, gameSettings};
  Servers servers{core, laterAutoUpdates, connect, laterCrashes, firewall, gameSettings, install, mods};
  OtherCopies otherCopies{core};
  Crashes crashes{core, laterAutoUpdates, notifications, servers};
  AutoUpdates autoUpdates{core, commands, install, servers};
  AnnouncedRestarts announcedRestarts{core, backups, commands, servers};
  Schedule schedule{core, announcedRestarts, backups, commands, servers, snapshots};
  Imports imports{core, firewall};
  SelfUpdate selfUpdate{core, commands};
  RemoteCommands remoteCommands{core,         autoUpdates, backups, commands, connect, crashes,
                                games,        gameSettings, install, mods,     players, servers};
  RemoteAccess remote{core, remoteCommands};

 private:
  // Asks every background loop to stop, waits for the tasks up to kTasksGrace, lets the moves
  // into place begun end, stops the servers, closes the store and lets go of the data folder;
  // once, whichever of shutdown and the destructor comes first.
  void teardown();
  // How this copy stands beside the other copies on the data folder, as mavol.lock and their
  // records tell before the store is opened, and what start-up does about it once it is.
  struct Standing {
    DataFolderLocks::Copies copies = DataFolderLocks::Copies::Alone;
    // Refused beside a live copy on another computer, which may be writing the store: its WAL
    // and the WAL's index are not shared between computers, so this copy only reads the store
    // as its main file stands, and what it would log there goes to standard error.
    bool storeReadOnly = false;
    bool settle = false;  // this copy runs the start-up pass
    bool share = false;   // mavol.lock turns shared, after the pass
    std::optional<Error> lockError;  // mavol.lock could not be opened or tried
    std::vector<std::pair<std::string, std::string>> lines;  // activity lines: level, text
  };
  // Takes the data folder's lock, which every copy of the program holds shared for its life. The
  // copy that finds no other holding it holds it exclusive for the start-up pass first; the others
  // leave the pass to a later start, since what they would find may be another copy's work.
  // Refused (every claim refused, no duties, no locks held) where one of this copy and a live
  // other has no locks, or the other runs on another computer.
  Standing readCopies();
  // Once the store is open: the lines readCopies had for it, the start-up pass, and the lock
  // shared. How this copy stands beside the others; a lock that can't be had reads as beside
  // another copy.
  DataFolderLocks::Copies lockDataFolder(const Standing& standing);
  bool loadConfig();
  bool openDatabase(bool readOnly);
  // What this start made in the data folder before the store opened, each after what holds it.
  // Where the store can't be opened they go again, so that a failed start leaves no empty data
  // folder behind: the folders while empty, and the files only where the store's locks are
  // refused, since then no copy can be using them.
  struct MadeAtStart {
    std::vector<std::string> folders;
    std::vector<std::string> files;
  };
  void noteWhatStartMakes();
  void removeWhatStartMade(bool files);
  MadeAtStart made_;
  void loadSecretBox();
  void startProcessManager();

  Registry ops_;
  bool tornDown_ = false;
};

}  // namespace mavol::app
