#pragma once
// Remote access state of the application: the one relay host while remote access is on, under
// the remote-access lock, and the test seams of its connection.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/core.hpp"
#include "app/registry.hpp"
#include "common/time.hpp"
#include "process/task_group.hpp"
#include "remote/host.hpp"

namespace mavol::app {

// Built-in service addresses; MAVOL_RELAY_URL and MAVOL_REMOTE_APP_URL replace them when set.
inline constexpr std::string_view kRelayURL = "wss://relay.mavol.app";
inline constexpr std::string_view kRemoteAppURL = "https://app.mavol.app";

std::string relayURL();      // read when a host is built
std::string remoteAppURL();  // read when a host is built and at every view
// The operating system's host name; "Mavol PC" when it has none.
std::string hostName();


class RemoteCommands;

class RemoteAccess {
 public:
  RemoteAccess(Core& core, RemoteCommands& remoteCommands)
      : core_(core), remoteCommands_(remoteCommands) {}
  void registerOps(Registry& reg);
  // Start-up: the relay host, when remote access was left on.
  void maybeStartRemote();
  Result<Json> GetRemoteAccess();
  Result<Json> SetRemoteAccess(bool on);
  Result<Json> StartRemotePairing();
  void CancelRemotePairing();
  Result<Json> AnswerRemotePairing(const std::string& reqId, bool allow);
  Result<Json> RevokeRemoteDevice(const std::string& id);
  Result<Json> RevokeAllRemoteDevices();
  Result<Json> GetAccount();
  Result<Json> SignInAccount();
  Result<Json> AnswerAccountLink(const std::string& reqId, bool allow);
  Result<Json> SignOutAccount();
  Result<Json> EnrollAccount(const std::string& token);
  Status startRemote();
  // Takes the host out and tells it to stop; waits for nothing.
  void stopRemote();
  // The application's end, after stopRemote: waits for the threads of every host made so far;
  // none starts another one from then on.
  void joinRelayThreads();
  Result<std::shared_ptr<remote::Host>> remoteHost();
  std::vector<remote::Device> loadRemoteDevices();
  // News for the phones: the relay tells them something happened.
  void remotePush();
  // Waits, outside the lock, for the host to reach the relay.
  bool waitRemoteConnected(int checks);
  // Test seams: the relay's CA, the host's clock and waits, and the sign-in poll interval.
  std::string caFile;
  Clock* clock = &systemClock();
  Sleeper* sleeper = &realSleeper();
  remote::HostTimings timings;
  std::chrono::milliseconds pollEvery{250};

 private:
  void registerAccountOps(Registry& reg);
  Json remoteView();
  Json accountView();
  Result<Json> withRemoteOn(const std::function<Result<Json>()>& work);
  Core& core_;
  RemoteCommands& remoteCommands_;
  // The remote-access lock: building, storing and taking out the host.
  std::mutex mu_;
  std::shared_ptr<remote::Host> host_;
  // The threads of every host, those stopped earlier included.
  process::TaskGroup relayThreads_;
};

}  // namespace mavol::app
