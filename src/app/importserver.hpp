#pragma once
// Adopting an existing server folder: the scan shown to the user and the import form.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/core.hpp"
#include "app/registry.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "importer/importer.hpp"

namespace mavol::app {

struct ImportScan {
  std::string Path;  // trimmed and cleaned
  std::vector<importer::Candidate> Candidates;
  int64_t GameID = 0;
  importer::Found Found;
  std::string Name;
  int64_t Port = 0;
  int64_t MaxPlayers = 0;
  int64_t SizeBytes = 0;  // -1 past the entry limit
  std::vector<std::string> Warnings;
  std::vector<std::string> Errors;  // empty when the folder may be imported
};
Json toJson(const ImportScan& scan);

// The import form. Missing or null members keep their defaults.
struct ImportInput {
  std::string Path;
  int64_t GameID = 0;  // 0: the scan's choice
  std::string Name;
  int64_t Port = 0;
  int64_t MaxPlayers = 0;
  std::string Mode;  // "inplace" (also ""), "copy" or "move"

  static Result<ImportInput> fromJson(const Json& j);
};

inline constexpr int64_t kImportSizeLimit = 200'000;

// Why folder can't be a server's folder, in the texts the scan shows: it is the folder of a
// server Mavol manages (other than the server `self`), its data folder, a folder holding that or
// inside it (but for the servers folder's own), or it passes through a name Mavol keeps for its
// own work there. Empty when none of these.
std::vector<std::string> notAServerFolder(Core& core, const std::string& folder, int64_t self);


// Where an import's transfer can be made to fail (tests).
struct ImportFaults {
  std::function<int(const char* from, const char* to)> rename = [](const char* f, const char* t) {
    return ::rename(f, t);
  };
  // Called once the files are in their folder (a copy still under its staging name), before the
  // record holds the folder (in place: before the record is made, with id 0); an error stands for
  // a failure there.
  std::function<Status(int64_t serverId)> beforeStoreFolder;
};

class Firewall;

class Imports {
 public:
  Imports(Core& core, Firewall& firewall)
      : core_(core), firewall_(firewall) {}
  void registerOps(Registry& reg);
  // Start-up: an import a cut ended is undone (its row, its copy; a moved folder put back), and
  // the empty folder of a create a cut ended goes. `kernelAlone`: mavol.lock is held alone where
  // locks work, so the records of other PID namespaces of this boot are settled too.
  void removeUnfinishedImports(bool kernelAlone = false);
  // The same for the records of copies that have ended since, while this one runs; each record
  // whose settle failed is left to a later start.
  void settleEndedCopies();
  // settleEndedCopies every kWatchPeriod until the program ends, on `sleeper`.
  void startWatching();
  static constexpr std::chrono::seconds kWatchPeriod{2};
  // The waits of the watch; tests replace it before start-up.
  Sleeper* sleeper = &realSleeper();
  Result<std::string> PickServerFolder();  // "" when the chooser is cancelled
  Result<ImportScan> ScanImportFolder(const std::string& path, int64_t gameId);
  Result<database::Server> ImportServer(const ImportInput& input);
  // Administrators: the import of the server that can't be settled ends, undone as for a copy that
  // has ended; refused while the copy doing it is one this computer shows running.
  Status EndServerImport(int64_t serverId);
  // Copies (or, for a move, first renames) source to target, which must not exist; a copy
  // reports "import:progress" every 500 files. True when the move was a rename; otherwise the
  // copy waits in the staging folder ".import-<id>" beside the target for its rename into place.
  Result<bool> transferFolder(const std::string& source, const std::string& target, bool move,
                              int64_t serverId);
  // Test seams: the rename and the step before the folder is stored.
  ImportFaults importFaults;

 private:
  // With importMu_ held.
  Result<ImportScan> scanImport(const std::string& path, int64_t gameId);
  std::string moveOverlap(const std::string& folder);
  // The RCON password, the activity lines and the firewall offer of an import that is whole.
  void finishImport(const database::Server& server, const ImportScan& scan, const std::string& mode);
  Core& core_;
  Firewall& firewall_;
  // Held from an import's scan until its record holds its folder, so that no two imports both
  // find one folder free; a copy or move leaves it for its transfer, its source kept in flight.
  std::mutex importMu_;
  // The sources of copy and move imports under way, by device and inode, with the new server's
  // name.
  std::map<std::pair<dev_t, ino_t>, std::string> inFlight_;
  std::mutex settleMu_;  // one settleEndedCopies at a time; guards failedSettles_
  std::set<std::string> failedSettles_;
};

}  // namespace mavol::app
