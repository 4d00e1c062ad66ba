/*
 * Holds no account state of its own: the operations work through the shared Core, whose database
 * keeps the accounts and whose current user Login and CompleteSetup set, Logout clears and
 * ChangePassword reads.
 */
#pragma once
// Accounts and sign-in: the first administrator, sign-in and out, and the account list.

#include <cstdint>
#include <string>
#include <vector>

#include "app/core.hpp"
#include "app/registry.hpp"

namespace mavol::app {

class Users {
 public:
  explicit Users(Core& core) : core_(core) {}
  // The bound operations capture this object's address, so it must stay alive and in place while
  // reg can call them.
  void registerOps(Registry& reg);

  bool IsSetup();
  Result<database::User> CompleteSetup(const std::string& username, const std::string& password);
  Result<database::User> Login(const std::string& username, const std::string& password);
  void Logout();
  Status ChangePassword(const std::string& username, const std::string& currentPassword,
                        const std::string& newPassword);
  Result<Json> GetUsers();
  Result<database::User> CreateAccount(const std::string& username, const std::string& password,
                                       const std::string& role);
  Status DeleteAccount(int64_t id);
  Status ResetUserPassword(int64_t id, const std::string& password);

 private:
  Core& core_;
};

}  // namespace mavol::app
