#pragma once
// This PC's end of remote access: one outbound WebSocket to the relay, kept with back-off while
// remote access is on; the registry of paired phones and the linked web-panel account; pairing,
// account link and enrolment; and the request policy every device request passes.
//
// The loop, the per-connection keeper (pings, read deadline) and the request tasks share
// ownership of the Host, so a Stop that does not wait never leaves them on a freed object. They
// run on threads started through HostOptions::spawn, so that the owner can wait for them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "remote/crypto.hpp"
#include "remote/policy.hpp"

namespace mavol::remote {

struct Device {
  std::string ID, Name, Pub, TokenHash;
  int64_t Created = 0;
  int64_t LastSeen = 0;
  std::string Acct, Email;
};
Json toJson(const Device& d);
// A list as stored; anything that is not an array of devices reads as empty.
std::vector<Device> devicesFromJson(const Json& j);
Json devicesToJson(const std::vector<Device>& list);

struct HostStatus {
  bool connected = false;
  std::string error;
};

struct PairInfo {
  std::string code;
  int64_t exp = 0;
  std::string url;
};
struct PairRequest {
  std::string reqId, name, pub, match;
  int64_t exp = 0;
};
struct LinkRequest {
  std::string reqId, account, email, akPub, match;
  int64_t exp = 0;
};
Json toJson(const PairRequest& r);
Json toJson(const LinkRequest& r);

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<Json> Do(const std::string& op, const Request& req) = 0;
  virtual void Event(const std::string& name, const Json& payload) = 0;
  virtual std::string HostName() = 0;
  virtual void Log(const std::string& text, int64_t serverId) = 0;
  virtual Result<PlayerState> Players(int64_t serverId) = 0;
  virtual void SaveDevices(const std::vector<Device>& list) = 0;
};

// Waits of the host; tests shorten the real-time ones (the fake clock drives the rest).
struct HostTimings {
  std::chrono::milliseconds handshake{15'000};
  std::chrono::milliseconds write{15'000};
  std::chrono::milliseconds codeWait{10'000};
  std::chrono::milliseconds enrollWait{20'000};
};

// Device requests run on a few workers; frames beyond the queue are answered "busy".
struct HostLimits {
  size_t workers = 8;
  size_t queue = 64;
};

struct HostOptions {
  std::string RelayURL, AppURL, InstallID, Secret;
  HostKey Key;
  std::shared_ptr<Backend> B;
  Clock* clock = &systemClock();
  Sleeper* sleeper = &realSleeper();
  // A PEM file of CAs trusted instead of the system's (tests).
  std::string caFile;
  HostTimings timings;
  HostLimits limits;
  // Starts each thread of the host; unset: a detached thread.
  std::function<void(std::function<void()>)> spawn;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  static std::shared_ptr<Host> create(HostOptions options);
  ~Host();

  void Start();
  void Stop();
  HostStatus status();
  void Reconnect();
  void SetDevices(const std::vector<Device>& list);
  std::vector<Device> Devices();
  bool Revoke(const std::string& id);
  void RevokeAll();
  void Push();

  // Pairing, account link and enrolment.
  Result<PairInfo> StartPairing();
  void CancelPairing();
  Result<std::optional<Device>> AnswerPairing(const std::string& reqId, bool allow);
  std::vector<PairRequest> PendingPairs();
  Result<PairInfo> StartLink();
  Status AnswerLink(const std::string& reqId, bool allow);
  std::vector<LinkRequest> PendingLinks();
  std::optional<Device> AccountDevice();
  bool UnlinkAccount();
  Result<std::string> Enroll(const EnrollToken& token);  // the account's e-mail

  // One "msg" from the relay; public for the policy tests.
  void handle(const std::string& deviceId, const std::string& box);
  Response Process(const Device& device, const Request& req);

  const HostOptions& options() const { return o_; }
  std::string hostPub() const { return PubString(o_.Key); }

  struct Conn;

 private:
  explicit Host(HostOptions options);
  struct PairCode {
    std::string code, error;
    int64_t exp = 0;
  };
  struct EnrollReply {
    bool ok = false;
    std::string account, email, error;
  };
  template <class T>
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    // Set on the reader's thread when the ask is handed to the connection: what the reader
    // took in before then cannot be its answer.
    bool armed = false;
    void arm();
    bool offer(T v);
    std::optional<T> wait(std::chrono::milliseconds d);
  };

  void spawn(std::function<void()> fn);
  void loop(std::stop_token stop);
  Error session(std::stop_token stop, std::chrono::seconds& retry);
  // onWrite runs on the connection's thread just before the frame is written.
  Status send(const Json& value, std::function<void()> onWrite = {});
  struct Job {
    std::string from, box;  // a whole frame
    std::string busyId;     // or the id of one that found the queue full
  };
  struct Lane {
    std::deque<Job> jobs;
    size_t running = 0;
  };
  void enqueue(const std::string& from, std::string box);
  bool push(Lane& lane, size_t cap, size_t workers, Job& job);
  void work(Lane& lane);
  void answer(const std::string& deviceId, const std::string& key, const Response& res);
  void setState(bool connected, const std::string& error);
  Json relayDevices();
  void pushDevices();
  std::optional<std::pair<Device, std::string>> deviceKey(const std::string& id);
  std::vector<Device> devicesLocked();
  void dispatch(const std::string& text);
  void onPairRequest(const Json& m);
  void onLinkRequest(const Json& m);
  void removeAccount(const std::string& account, const std::string& reason);
  void addAccount(const std::string& account, const std::string& email, const std::string& akPub,
                  const std::string& key);
  Result<PairInfo> startCode(bool link);
  int64_t nowUnix();
  void log(const std::string& text, int64_t serverId = 0) { o_.B->Log(text, serverId); }

  HostOptions o_;
  std::mutex mu_;
  std::map<std::string, Device> devices_;
  std::map<std::string, std::string> keys_;
  std::shared_ptr<Conn> conn_;
  bool connected_ = false;
  std::string lastErr_;
  std::map<std::string, PairRequest> pairs_;
  std::map<std::string, LinkRequest> links_;
  std::shared_ptr<Slot<PairCode>> codeCh_, linkCh_;
  std::shared_ptr<Slot<EnrollReply>> enrollCh_;
  std::optional<std::stop_source> cancel_;
  std::mutex wmu_;

  // Requests waiting for a worker, and the "busy" answers, which have a worker of their own so
  // that they go out while every request worker is taken.
  std::mutex qmu_;
  Lane requests_, refusals_;

  Confirms confirms_;
  Limiter limit_;
  Replay replay_;
};

}  // namespace mavol::remote
