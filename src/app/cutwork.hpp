#pragma once
// Work that a cut left in a server's folder (a restore, rollback or install whose move into place
// the end of a process cut short), and the claim through which every work on a server passes it.
//
// Cut work belongs to the folder, not to the server record: its record in the data folder outlives
// a server deleted with its files kept, and is put back before any later work on that folder,
// whichever server or import claims it. The put-back runs in the background under a Settle claim
// that meets no other work in any copy, at start-up and whenever a claim finds cut work; what comes
// meanwhile is refused at once, saying so. What a put-back leaves is removed in the background once
// the files are back, outside the claim. The page hears of it ("server:cutwork") while it runs,
// how far it has come, and when it waits for a folder that is not there or failed.
//
// A server imported in place is checked against its folder's identity (Core::inPlace) once its
// claim is held.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/claims.hpp"
#include "archive/staging.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/setaside.hpp"
#include "database/records.hpp"

namespace mavol::app {

class Core;
class Registry;

class CutWork {
 public:
  // What the moves into place leave is removed among this copy's background tasks.
  explicit CutWork(Core& core);
  CutWork(const CutWork&) = delete;
  CutWork& operator=(const CutWork&) = delete;

  // How a claim on a server came out (Core::claimServer).
  enum class Outcome {
    Granted,           // held, and no cut work waits in its folder
    RefusedByWork,     // other work holds the folder (or one overlapping it): `claim` says which
    RefusedByCutWork,  // cut work there is being put back, waits for its folder, or failed: `why`
  };
  struct Claimed {
    Outcome outcome = Outcome::RefusedByCutWork;
    database::Server server;
    std::optional<ServerClaims::Claim> claim;  // held when granted; the refused one when refused by work
    std::string why;                          // refused by cut work

    bool granted() const { return outcome == Outcome::Granted; }
    // The text of either refusal; `duringStart` as for ServerClaims::Claim::refusal.
    std::string refusal(std::string_view duringStart = {}) const;
  };

  // The start-up pass: the cut work of every listed server's folder is put back in the background,
  // never before the claims are shared with the other copies (claimsShared); what no record holds
  // any more goes at once, and the removals a cut left go on in the background. Called where no
  // other copy uses the data folder.
  void settleAtStart();
  // From here on claims are seen by every copy (Core::shareDataFolder).
  void claimsShared();

  // Waits while the server's cut work is being put back (or about to be, at start-up), or until
  // stop: a start of its own, made in the background, then finds the folder whole.
  void awaitPutBack(int64_t serverId, std::stop_token stop);

  // What cut work is being put back, waits for its folder, or failed, by server: this copy's, and
  // what the records tell of cut work no entry here holds (a cut another copy found, or one a
  // copy beside this one puts back), read and never acted on.
  Result<Json> ListCutWork();
  // At each look at the other copies: the page hears of what changed in that second part since
  // it was listed or last looked at ("server:cutwork", "done" once it has gone).
  void followOthers(const std::vector<database::Server>& list);
  void registerOps(Registry& reg);

  // Logs what settling cut work in the server's folder did or finished: one line for each.
  void logSettled(const database::Server& server, const archive::Settled& s);

  // How long a claim waits for the put-back it began before it is refused; a quick one is then
  // not seen at all.
  std::chrono::milliseconds claimWait{1000};
  // Tests: called once a claim has settled what it found, before it takes the server.
  std::function<void(const database::Server&)> afterSettle;

 private:
  // One put-back: the server it is shown for, and how far it has come.
  struct Entry {
    int64_t serverId = 0;
    archive::Work work = archive::Work::Restore;
    std::string folder;
    std::string state;  // "settling", "waiting", "failed", "done"
    size_t done = 0, total = 0;
    std::string text;
    bool queued = false;  // shown at start-up, before the start-up pass came to it
    Json json() const;
  };
  // Ends when its task does; a claim that began it waits on it.
  struct Run {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::vector<archive::Settled> settled;
  };
  friend class Core;
  // The server's record and the claim of `kind` on the folder it names, read again under the
  // claim, so that work does not go on for a server deleted in between. Cut work recorded for the
  // folder, for one inside it or for one holding it, is put back first in the background; a claim
  // waits for that only briefly, then is refused while it runs. A server imported in place whose
  // folder is not there, or is another folder now, fails (FolderOpener::notThere).
  Result<Claimed> claim(int64_t id, ServerClaims::Kind kind);
  // The same on the folder `server.Directory` names, without reading the record or checking the
  // folder's identity.
  Claimed claimFolder(const database::Server& server, ServerClaims::Kind kind);

  struct Settling {
    Outcome outcome = Outcome::Granted;        // granted: nothing was in the way
    std::optional<ServerClaims::Claim> claim;  // refused by work
    std::string why;                          // refused by cut work
  };
  // Puts back what cut work left for the server's folder before a claim of `kind` on it.
  Settling settleFirst(const database::Server& server, ServerClaims::Kind kind);
  // The server whose folder is the outermost one the cut work wrote, as the settle's claim holds it.
  std::optional<database::Server> holderOf(const database::Server& server, const std::string& scope);
  // Runs the put-back of scope in a background task under `settling`, shown for `shown`.
  std::shared_ptr<Run> begin(const database::Server& shown, const archive::MoveRecords::Pending& pending,
                             ServerClaims::Claim settling, bool logUnreached);
  void settleNow(const database::Server& shown, const archive::MoveRecords::Pending& pending, bool logUnreached,
                 std::shared_ptr<ServerClaims::Claim> settling, const std::shared_ptr<Run>& run);
  void startUpPass();
  // Finishes the removals a cut left of what works left (MoveRecords::removals), each only in the
  // folder of the server whose folder its record names, opened as that server's work opens it, and
  // never where its tree is or holds another server's folder. Returns those that wait for their
  // folder (logged so at start-up); what is no such removal is left as it is, with a warn line.
  std::vector<files::SetAside> finishRemovals(const std::vector<files::SetAside>& found, bool atStart);
  // Those of the removals that waited at start-up whose folder is the server's, once a claim on it
  // is held: a disk mounted late has its trees removed then, as its cut work is put back.
  void finishRemovalsIn(const database::Server& server);
  void show(const Entry& e);
  // The cut work the records tell for the listed servers, by the server it is shown for, as
  // another copy's Settle claim says it stands; entries_ is not looked at.
  std::map<int64_t, Entry> recordedFor(const std::vector<database::Server>& list);
  // Of those, what no entry of this copy holds; returns with `lock` (on mu_, not held on entry)
  // held.
  std::map<int64_t, Entry> notHeld(const std::vector<database::Server>& list, std::unique_lock<std::mutex>& lock);

  Core& core_;
  std::mutex mu_;  // guards entries_ and the start-up pass's state
  std::condition_variable_any changed_;  // entries_ changed
  std::map<int64_t, Entry> entries_;
  std::map<int64_t, Entry> recorded_;  // the records' part of the last listing or look
  uint64_t putBacksEnded_ = 0;         // put-backs of this copy's that ended and left entries_
  bool startWanted_ = false;
  std::vector<files::SetAside> away_;  // removals whose folder was away at start-up (under mu_)
  bool shared_ = false;
};

}  // namespace mavol::app
