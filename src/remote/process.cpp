// Deciding one device request: direction, replay guard, last-seen stamp, request budget, op rule,
// two-step confirmation with its action budgets, then the run.
#include <fmt/format.h>

#include "common/text.hpp"
#include "remote/host.hpp"

namespace mavol::remote {

using namespace std::chrono_literals;

namespace {
// "busy" answers waiting to be sealed and sent; beyond this many a frame gets no answer.
constexpr size_t kMaxRefusals = 256;

// OK keeps its default of false, and the request's id is echoed so the phone can match the answer.
Response refusal(std::string id, std::string text) {
  Response r;
  r.ID = std::move(id);
  r.Error = std::move(text);
  return r;
}
}  // namespace

// A frame that finds no device key, doesn't open or doesn't parse is dropped without an answer,
// since there is no request id to answer to.
void Host::handle(const std::string& deviceId, const std::string& box) {
  auto dk = deviceKey(deviceId);
  if (!dk) return;
  auto plain = Open(dk->second, box);
  if (!plain) return;
  auto req = parseRequest(*plain);
  if (!req) return;
  answer(deviceId, dk->second, Process(dk->first, *req));
}

void Host::answer(const std::string& deviceId, const std::string& key, const Response& res) {
  // The whole response goes inside the sealed box; the envelope around it shows just the message
  // type and the device id.
  auto sealed = Seal(key, dumpJson(toJson(res)));
  if (!sealed) return;
  (void)send(Json{{"type", "msg"}, {"to", deviceId}, {"box", *sealed}});
}

// On the reader's thread: it must not wait, so requests go to the workers, and a frame that
// finds their queue full is opened here only to learn the id its "busy" answer carries.
void Host::enqueue(const std::string& from, std::string box) {
  Job job{from, std::move(box), ""};
  // push moves from job only when it returns true, so job.box is still intact for the Open below.
  if (push(requests_, o_.limits.queue, o_.limits.workers, job)) return;
  auto dk = deviceKey(from);
  if (!dk) return;
  auto plain = Open(dk->second, job.box);
  if (!plain) return;
  auto req = parseRequest(*plain);
  // An empty busyId marks a normal request in work, so a job without an id must not enter the
  // refusals lane. It would be handled as a request with an empty box.
  if (!req || req->ID.empty() || req->ID.size() > Replay::kMaxRequestID) return;
  Job busy{from, "", req->ID};
  push(refusals_, kMaxRefusals, 1, busy);
}

// Takes the job only when the lane has room for it.
bool Host::push(Lane& lane, size_t cap, size_t workers, Job& job) {
  std::lock_guard lock(qmu_);
  if (lane.jobs.size() >= cap) return false;
  lane.jobs.push_back(std::move(job));
  if (lane.running < workers) {
    ++lane.running;
    // The captured shared pointer keeps the Host alive while the worker runs, and with it the
    // lane, which is captured by reference.
    spawn([self = shared_from_this(), &lane] { self->work(lane); });
  }
  return true;
}

// A worker runs until its lane is empty, so none outlives the work it was started for.
void Host::work(Lane& lane) {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(qmu_);
      if (lane.jobs.empty()) {
        // The empty check and the decrement share one lock with push. A job added before it is
        // seen here, and one added after it finds the lower count and can start a new worker.
        --lane.running;
        return;
      }
      job = std::move(lane.jobs.front());
      lane.jobs.pop_front();
    }
    if (job.busyId.empty()) {
      handle(job.from, job.box);
    } else if (auto dk = deviceKey(job.from)) {
      // The job carries only the device id, so the key is looked up afresh, and a device that no
      // longer has one gets no answer.
      answer(job.from, dk->second, refusal(job.busyId, "busy"));
    }
  }
}

Response Host::Process(const Device& device, const Request& in) {
  // One reading of the clock serves every check below, so they agree on the time.
  const WallTime now = o_.clock->now();
  auto refuse = [&](std::string text) { return refusal(in.ID, std::move(text)); };
  if (in.Dir != "p") return refuse("bad message");
  // This runs before the message budget, so repeats don't use it up. An accepted id is spent even
  // if a later step refuses, so a retry, like the confirming request, needs a new id.
  if (auto s = replay_.Check(device.ID, in.ID, in.TS, now); !s) return refuse(s.error().message);
  {
    std::lock_guard lock(mu_);
    if (auto it = devices_.find(device.ID);
        it != devices_.end() && now - WallTime(std::chrono::seconds(it->second.LastSeen)) > 60s)
      it->second.LastSeen = unixSeconds(now);
  }
  if (!limit_.Allow("msg|" + device.ID, 60, 60s, now)) return refuse("too many requests, slow down");

  const bool isAccount = !device.Acct.empty();
  auto [rule, ruleErr] = CheckFor(in.Op, isAccount);
  if (ruleErr) {
    // Refused reads stay out of the log; refusals of ops that would change something are recorded.
    if (rule.Confirm || rule.Action)
      log(fmt::format("Remote ({}): refused {}: {}", device.Name, in.Op, ruleErr->message),
          in.Server);
    return refuse(ruleErr->message);
  }
  Request req = in;
  req.FromAccount = isAccount;
  auto done = [&](Result<Json> data) {
    if (!data) return refuse(data.error().message);
    Response r;
    r.ID = in.ID;
    r.OK = true;
    r.Data = std::move(*data);
    return r;
  };
  // Ops without confirmation end here and skip the action budgets and the action log.
  if (!rule.Confirm) return done(o_.B->Do(in.Op, req));

  PlayerState p;
  // There is no server to ask about yet, so p keeps Running false and a create needs no second
  // tap.
  if (in.Op == "create") {
    p.Name = "new server";
    if (auto a = parseJson(in.Args); a && a->is_object())
      if (auto n = a->find("name"); n != a->end() && n->is_string()) {
        std::string name(trimAscii(n->get<std::string>()));
        if (!name.empty()) p.Name = name;
      }
  } else {
    auto players = o_.B->Players(in.Server);
    if (!players) return refuse(players.error().message);
    p = *players;
  }
  // Worked out again on each of the two requests from a fresh player state; Consume weighs it
  // against what Issue stored.
  const bool second = NeedsSecondTap(in.Op, rule, p);
  const std::string argsHash = ArgsHash(in.Args);
  // A request without a nonce runs nothing. It gets ok with the question to show, and the phone
  // sends the op again with that nonce.
  if (in.Confirm.empty()) {
    auto nonce = confirms_.Issue(device.ID, in.Op, argsHash, in.Server, second, now);
    if (!nonce) return refuse(nonce.error().message);
    Response r;
    r.ID = in.ID;
    r.OK = true;
    r.Confirm = ConfirmInfo{*nonce,  in.Op,   in.Server, p.Name,
                            p.Count, p.Known, second,
                            confirmMessage(in.Op, p.Name, p.Running, p.Count, p.Known, second,
                                           in.Args)};
    return r;
  }
  if (auto s = confirms_.Consume(in.Confirm, device.ID, in.Op, argsHash, in.Server, in.Ack2,
                                 second, now);
      !s)
    return refuse(s.error().message);
  // The budgets come after Consume, so unconfirmed requests don't use them up. A refusal from here
  // on has already spent the nonce, so the user starts again from the question. A destructive op
  // must pass all three: 3 in 600 s, 10 in 60 s, and one per server in 2 s.
  if (rule.Destroy && !limit_.Allow("destroy|" + device.ID, 3, 600s, now))
    return refuse("too many destructive actions, wait a few minutes");
  if (!limit_.Allow("act|" + device.ID, 10, 60s, now))
    return refuse("too many actions, wait a moment");
  if (!limit_.Allow(fmt::format("srv|{}|{}", device.ID, in.Server), 1, 2s, now))
    return refuse("too many actions, wait a moment");

  // p was read before the run, so the log can still name a server that this call deletes.
  auto result = o_.B->Do(in.Op, req);
  if (result)
    log(fmt::format("Remote ({}): {} \"{}\"{}", device.Name, verbPast(in.Op), p.Name,
                    playersNote(p.Name, p.Running, p.Count, p.Known)),
        in.Server);
  else
    log(fmt::format("Remote ({}): {} \"{}\" failed: {}", device.Name, in.Op, p.Name,
                    result.error().message),
        in.Server);
  return done(std::move(result));
}

}  // namespace mavol::remote
