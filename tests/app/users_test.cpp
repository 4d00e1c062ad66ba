// Users, roles and sign-in.

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"

namespace mavol::testing {
namespace {

using AppUsers = StartedApp;

// Success becomes a fixed text, so one string comparison covers both outcomes and a call that
// wrongly succeeds shows up readably in the failure.
std::string errorOf(const auto& r) { return r.has_value() ? std::string("(no error)") : r.error().message; }

// All cases share one database. If one were accepted, the cases after it would report a completed
// setup instead of their own error, and the two checks at the end would fail.
TEST_F(AppUsers, SetupValidatesBeforeAnythingIsStored) {
  struct Case {
    std::string name, password, error;
  };
  // The first name is six characters as typed but two once trimmed, so the length is measured
  // after trimming. The last password is built with an explicit length because a plain literal
  // would end at the NUL.
  const Case cases[] = {
      {"  ab  ", "secret1", "username must be at least 3 characters"},
      {"alice", "12345", "password must be at least 6 characters"},
      // Six bytes, three characters.
      {"alice", "\xc3\xa9\xc3\xa9\xc3\xa9", "password must be at least 6 characters"},
      // bcrypt would silently use only the first 72 bytes.
      {"alice", std::string(73, 'p'), "password must be at most 72 bytes long"},
      {"alice", std::string("pass\0word", 9), "password must not contain a NUL character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(app.users.CompleteSetup(c.name, c.password)), c.error) << c.name;
  }
  EXPECT_FALSE(app.users.IsSetup());
  EXPECT_FALSE(app.core.user().has_value());
}

// Setup trims the name, stores the account as admin and signs it in without a separate Login.
TEST_F(AppUsers, SetupCreatesTheSignedInAdministratorOnce) {
  EXPECT_FALSE(app.users.IsSetup());
  auto u = app.users.CompleteSetup("  alice ", "secret1");
  ASSERT_TRUE(u.has_value()) << u.error().message;
  EXPECT_EQ(u->Username, "alice");
  EXPECT_EQ(u->Role, "admin");
  EXPECT_TRUE(app.users.IsSetup());
  ASSERT_TRUE(app.core.user().has_value());
  EXPECT_EQ(app.core.user()->Username, "alice");
  EXPECT_EQ(activity().back(), "Admin account created: alice");
  EXPECT_EQ(app.system.GetDataDir(), dataDir);

  // Name and password are both valid here, so the refusal can only come from the existing account.
  EXPECT_EQ(errorOf(app.users.CompleteSetup("bob", "another1")), "setup has already been completed");
}

// Every call passes the first count before any has hashed its password; one administrator
// comes out of it.
TEST_F(AppUsers, ConcurrentSetupsMakeOneAdministrator) {
  constexpr int kCalls = 10;
  // No thread passes the latch until the tenth has arrived, which makes the setups overlap as far
  // as possible.
  std::latch start(kCalls);
  // Sized before the threads start, so the vector never reallocates. Each thread writes only its
  // own element and the results are read after the joins, so no lock is needed.
  std::vector<std::string> results(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto u = app.users.CompleteSetup("admin" + std::to_string(i), "secret1");
      results[i] = u ? "ok" : u.error().message;
    });
  for (auto& t : threads) t.join();
  int made = 0;
  for (const auto& r : results) {
    if (r == "ok")
      ++made;
    else
      EXPECT_EQ(r, "setup has already been completed");
  }
  EXPECT_EQ(made, 1);
  // The table is counted as well, since a second row could exist even if its caller had been told
  // of an error.
  EXPECT_EQ(*app.core.db->CountUsers(), 1);
  int lines = 0;
  // starts_with gives a bool, which adds 1 for each matching line.
  for (const auto& line : activity()) lines += line.starts_with("Admin account created: ");
  EXPECT_EQ(lines, 1);
}

// Names that would show as something else, or as nothing, in lists and in the activity log.
TEST_F(AppUsers, UserNamesHoldNoControlsAndAtMost64Characters) {
  // 64 characters but 128 bytes: accepting this name while refusing one more "é" shows that the
  // limit counts characters, not bytes.
  const std::string e64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\xc3\xa9";  // "é", two bytes each
    return s;
  }();
  const std::string controls = "username must not contain control characters";
  struct Case {
    std::string name, error;  // "" = accepted
  };
  // Several literals are split before "ce" because a hex escape takes in every hex digit that
  // follows, and c and e are hex digits: "\x7fce" would be read as one oversized character. The
  // tab and "\x1b[" need no split, as their escapes end by themselves.
  const Case cases[] = {
      {std::string("ali\0ce", 6), controls},
      {"ali\tce", controls},
      {"ali\x1b[31mce", controls},
      {"ali\x7f"
       "ce",
       controls},
      {"ali\xc2\x85"
       "ce",
       controls},  // U+0085 inside the name
      {"ali\xc2\x9b"
       "ce",
       controls},  // U+009B
      {"ali\xe2\x80\xaa"
       "ce",
       controls},                       // U+202A
      {"ecila\xe2\x80\xae", controls},  // U+202E at the end
      {"ali\xe2\x81\xa6"
       "ce",
       controls},  // U+2066
      {"ali\xe2\x81\xa9"
       "ce",
       controls},  // U+2069
      {e64 + "\xc3\xa9", "username must be at most 64 characters"},
      {"ali\xe2\x81\xaa"
       "ce",
       ""},  // U+206A, past the isolates
      {"ali\xc2\xa0"
       "ce",
       ""},  // a no-break space inside
      {"  " + e64 + " ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(app.users.CompleteSetup(c.name, "secret1")),
              c.error.empty() ? "(no error)" : c.error)
        << c.name;
    // An accepted name leaves an administrator and a session behind. Both are removed so that the
    // next case meets an empty table; the deletion comes first because it takes the ID from the
    // session.
    if (c.error.empty()) {
      EXPECT_TRUE(app.core.db->DeleteUser(app.core.user()->ID));
      app.users.Logout();
    }
  }
  EXPECT_FALSE(app.users.IsSetup());

  // The second pass runs the refused names through CreateAccount, which needs a signed-in
  // administrator and has to apply the same name rules as setup.
  ASSERT_TRUE(app.users.CompleteSetup("alice", "secret1"));
  for (const auto& c : cases) {
    // Accepted names are skipped, as they would add accounts and break the final count of one.
    if (c.error.empty()) continue;
    EXPECT_EQ(errorOf(app.users.CreateAccount(c.name, "secret2", "operator")), c.error) << c.name;
  }
  EXPECT_EQ(app.core.db->ListUsers()->size(), 1u);
}

TEST_F(AppUsers, LoginIgnoresAsciiCaseAndHidesWhichPartWasWrong) {
  ASSERT_TRUE(app.users.CompleteSetup("Alice", "secret1"));
  // Setup leaves alice signed in; without this the checks for an absent user would prove nothing.
  app.users.Logout();
  EXPECT_FALSE(app.core.user().has_value());

  // A wrong password and an unknown name give the same text, so the answer does not reveal which
  // names exist. Neither attempt starts a session.
  EXPECT_EQ(errorOf(app.users.Login("alice", "wrong-password")), "invalid username or password");
  EXPECT_EQ(errorOf(app.users.Login("nobody", "secret1")), "invalid username or password");
  EXPECT_FALSE(app.core.user().has_value());

  auto u = app.users.Login(" ALICE ", "secret1");
  ASSERT_TRUE(u.has_value()) << u.error().message;
  // The session carries the stored spelling, not the one typed at sign-in.
  EXPECT_EQ(u->Username, "Alice");
  EXPECT_EQ(activity().back(), "Signed in: Alice");
}

TEST_F(AppUsers, PasswordsAreComparedWhole) {
  // 72 bytes is the longest password setup accepts, so this sits exactly on the limit.
  const std::string pw72(72, 'k');
  ASSERT_TRUE(app.users.CompleteSetup("alice", pw72));
  app.users.Logout();
  // The same first 72 bytes with more after them is a different password.
  EXPECT_EQ(errorOf(app.users.Login("alice", pw72 + "extra")), "invalid username or password");
  // One byte short has to fail too, which rules out a comparison by prefix.
  EXPECT_EQ(errorOf(app.users.Login("alice", pw72.substr(0, 71))), "invalid username or password");
  EXPECT_TRUE(app.users.Login("alice", pw72).has_value());
}

TEST_F(AppUsers, GuardsSeparateNobodyOperatorsAndAdministrators) {
  EXPECT_EQ(errorOf(app.core.requireLogin()), "sign in to continue");
  // With nobody signed in, the administrator guard gives its own message and not the sign-in one.
  EXPECT_EQ(errorOf(app.core.requireAdmin()), "administrator access required");
  EXPECT_EQ(errorOf(app.users.GetUsers()), "administrator access required");

  ASSERT_TRUE(app.users.CompleteSetup("alice", "secret1"));
  EXPECT_TRUE(app.core.requireAdmin());
  auto op = app.users.CreateAccount("oscar", "secret2", "operator");
  ASSERT_TRUE(op.has_value()) << op.error().message;

  // Login replaces alice's session directly; no Logout is needed in between.
  ASSERT_TRUE(app.users.Login("oscar", "secret2"));
  EXPECT_TRUE(app.core.requireLogin());
  EXPECT_EQ(errorOf(app.core.requireAdmin()), "administrator access required");
  EXPECT_EQ(errorOf(app.users.GetUsers()), "administrator access required");
  // The arguments of these calls would pass validation, so the refusals come from the role check
  // alone.
  EXPECT_EQ(errorOf(app.users.CreateAccount("eve", "secret3", "admin")), "administrator access required");
  EXPECT_EQ(errorOf(app.users.DeleteAccount(1)), "administrator access required");
  EXPECT_EQ(errorOf(app.users.ResetUserPassword(1, "secret9")), "administrator access required");
}

// Only the exact text "admin" grants that role. "Admin" and an empty role are stored as operator,
// so a misspelt role yields the lesser rights and not an error.
TEST_F(AppUsers, CreateAccountNormalisesRolesAndRefusesTakenNames) {
  ASSERT_TRUE(app.users.CompleteSetup("alice", "secret1"));
  struct Case {
    std::string name, role, stored;
  };
  for (const Case& c : {Case{"bob", "Admin", "operator"}, Case{"carol", "", "operator"},
                        Case{"dave", "admin", "admin"}, Case{"erin", "operator", "operator"}}) {
    auto u = app.users.CreateAccount(c.name, "secret2", c.role);
    ASSERT_TRUE(u.has_value()) << u.error().message;
    EXPECT_EQ(u->Role, c.stored) << c.role;
  }
  EXPECT_EQ(activity().back(), "Account created: erin (operator)");
  // Names collide regardless of ASCII case, and the message repeats the name as typed, not as
  // stored.
  EXPECT_EQ(errorOf(app.users.CreateAccount("BOB", "secret2", "operator")),
            "username \"BOB\" already exists");
  EXPECT_EQ(errorOf(app.users.CreateAccount(" x ", "secret2", "operator")),
            "username must be at least 3 characters");
  EXPECT_EQ(errorOf(app.users.CreateAccount("frank", "short", "operator")),
            "password must be at least 6 characters");

  auto list = app.users.GetUsers();
  ASSERT_TRUE(list.has_value());
  // Alice and the four accounts from the loop; the three refused calls added nothing.
  ASSERT_EQ(list->size(), 5u);
  // The entries are keyed objects for display, and the hash must not be among their keys.
  EXPECT_FALSE((*list)[0].contains("passwordHash"));
}

// The order is session, own account, current password, then new password. Where a call breaks two
// rules, the message shows which is checked first.
TEST_F(AppUsers, ChangePasswordChecksInOrder) {
  ASSERT_TRUE(app.users.CompleteSetup("\xc3\x84rger", "secret1"));  // "Ärger"
  ASSERT_TRUE(app.users.CreateAccount("bob", "secret2", "operator"));

  // Another account is refused before its password is even looked at.
  EXPECT_EQ(errorOf(app.users.ChangePassword("bob", "wrong", "newsecret")),
            "you can only change your own password");
  // The new password is too short as well, but the wrong current one is reported.
  EXPECT_EQ(errorOf(app.users.ChangePassword("\xc3\x84rger", "wrong", "new")),
            "current password is incorrect");
  EXPECT_EQ(errorOf(app.users.ChangePassword("\xc3\x84rger", "secret1", "new")),
            "new password must be at least 6 characters");

  // The name matches under Unicode case folding ("äRGER").
  ASSERT_TRUE(app.users.ChangePassword(" \xc3\xa4RGER", "secret1", "newsecret"));
  // The log line takes the name as it was passed, leading space included, hence the two spaces
  // after "for".
  EXPECT_EQ(activity().back(), "Password changed for  \xc3\xa4RGER");
  app.users.Logout();
  // The current password is right by now, so only the missing session can cause this refusal.
  EXPECT_EQ(errorOf(app.users.ChangePassword("\xc3\x84rger", "newsecret", "another")),
            "sign in to continue");
  // The old password must stop working, not merely be joined by the new one.
  EXPECT_FALSE(app.users.Login("\xc3\x84rger", "secret1").has_value());
  EXPECT_TRUE(app.users.Login("\xc3\x84rger", "newsecret").has_value());
}

TEST_F(AppUsers, DeleteAccountKeepsOneAdministrator) {
  auto alice = app.users.CompleteSetup("alice", "secret1");
  ASSERT_TRUE(alice.has_value());
  auto bob = app.users.CreateAccount("bob", "secret2", "admin");
  auto oscar = app.users.CreateAccount("oscar", "secret3", "operator");
  ASSERT_TRUE(bob && oscar);

  // Bob is an administrator too at this point, so the refusal is about deleting oneself and not
  // about the last administrator.
  EXPECT_EQ(errorOf(app.users.DeleteAccount(alice->ID)), "you can't delete your own account");
  // With two administrators the other one may go.
  ASSERT_TRUE(app.users.DeleteAccount(bob->ID));
  EXPECT_EQ(activity().back(), "Account deleted (id " + std::to_string(bob->ID) + ")");
  // An unknown id passes the checks.
  EXPECT_TRUE(app.users.DeleteAccount(999));
  // A deletion that matched no row is still written to the activity log.
  EXPECT_EQ(activity().back(), "Account deleted (id 999)");

  // A session that outlived its own admin row: bob becomes the only administrator.
  auto carol = app.users.CreateAccount("carol", "secret4", "admin");
  ASSERT_TRUE(carol.has_value());
  // Deleting the row directly in the database gets past the own-account check. Alice's session
  // keeps its administrator rights, while carol's is the one administrator row left.
  ASSERT_TRUE(app.core.db->DeleteUser(alice->ID));
  EXPECT_EQ(errorOf(app.users.DeleteAccount(carol->ID)), "can't delete the only administrator");
  // The rule protects administrators only; an operator can still be deleted when a single
  // administrator remains.
  EXPECT_TRUE(app.users.DeleteAccount(oscar->ID));
}

TEST_F(AppUsers, ResetUserPasswordReplacesTheHash) {
  ASSERT_TRUE(app.users.CompleteSetup("alice", "secret1"));
  auto bob = app.users.CreateAccount("bob", "secret2", "operator");
  ASSERT_TRUE(bob.has_value());
  EXPECT_EQ(errorOf(app.users.ResetUserPassword(bob->ID, "12345")),
            "password must be at least 6 characters");
  ASSERT_TRUE(app.users.ResetUserPassword(bob->ID, "fresh-pass"));
  // As with deletion, an unknown id is not an error.
  EXPECT_TRUE(app.users.ResetUserPassword(999, "fresh-pass"));
  // Bob's old password fails and the new one works, so the reset replaced the stored hash. He
  // never had to give his current password.
  EXPECT_FALSE(app.users.Login("bob", "secret2").has_value());
  EXPECT_TRUE(app.users.Login("bob", "fresh-pass").has_value());
}

}  // namespace
}  // namespace mavol::testing
