// Users, roles and sign-in: the setup of the first administrator, sign-in and sign-out, the
// account operations, and the two access guards almost every bound operation calls first.

#include <crypt.h>

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/users.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/utf8_decode.hpp"

namespace mavol::app {

namespace {

constexpr int kBcryptCost = 10;
// bcrypt reads at most this many bytes; anything longer would be cut without a word.
constexpr size_t kMaxPasswordBytes = 72;
constexpr size_t kMaxUserNameChars = 64;
// Compared against when a sign-in names no account, so that the answer takes as long as for a
// known name and its time does not tell which names exist. The hash of a random text, at the
// cost of every stored hash.
constexpr const char* kDummyHash = "$2b$10$a4LXxN8HTnZSbmAafqGX8OaWXYigiUgGLCD997dGUpKawDioG5jwK";

// A NUL would end the C string crypt sees, which is the same silent cut.
Status checkHashable(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return fail("password must be at most 72 bytes long");
  if (password.find('\0') != std::string_view::npos)
    return fail("password must not contain a NUL character");
  return ok();
}

Result<std::string> hashPassword(std::string_view password) {
  if (auto c = checkHashable(password); !c) return fail(c.error());
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt))
    return fail("cannot make a password salt");
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const char* h = crypt_rn(pw.c_str(), salt, data.get(), sizeof *data);
  if (!h || h[0] == '*') return fail("cannot hash the password");
  return std::string(h);
}

bool passwordMatches(std::string_view password, const std::string& hash) {
  if (hash.empty() || !checkHashable(password)) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const char* h = crypt_rn(pw.c_str(), hash.c_str(), data.get(), sizeof *data);
  if (!h || h[0] == '*') return false;
  const std::string_view got(h);
  if (got.size() != hash.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ hash[i]);
  return diff == 0;
}

// Unicode simple case folding for comparing names: code points are equal when their lower or
// upper case mappings agree (C.UTF-8 tables, independent of the user's locale). Invalid bytes
// compare as bytes.
bool equalFoldUnicode(std::string_view a, std::string_view b) {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto x = utf8::detail::decodeAt(a, i);
    auto y = utf8::detail::decodeAt(b, j);
    if (!x.ok || !y.ok) {
      if (x.ok != y.ok || a.substr(i, x.len) != b.substr(j, y.len)) return false;
    } else if (x.rune != y.rune) {
      if (!loc) {
        if (toLowerAscii(a.substr(i, x.len)) != toLowerAscii(b.substr(j, y.len))) return false;
      } else {
        const auto wx = static_cast<wint_t>(x.rune), wy = static_cast<wint_t>(y.rune);
        if (towlower_l(wx, loc) != towlower_l(wy, loc) &&
            towupper_l(wx, loc) != towupper_l(wy, loc))
          return false;
      }
    }
    i += x.len;
    j += y.len;
  }
  return i == a.size() && j == b.size();
}

size_t runes(std::string_view s) { return utf8::count(s); }

// C0 and C1 controls (NUL and DEL included) and the bidirectional embeddings, overrides and
// isolates, which make a name show as something else in lists and in the activity log.
bool isControl(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

// A trimmed user name as setup and new accounts take it.
Status checkUserName(std::string_view name) {
  const size_t n = runes(name);
  if (n < 3) return fail("username must be at least 3 characters");
  if (n > kMaxUserNameChars) return fail("username must be at most 64 characters");
  for (size_t i = 0; i < name.size();) {
    const auto step = utf8::detail::decodeAt(name, i);
    if (step.ok && isControl(step.rune))
      return fail("username must not contain control characters");
    i += step.len;
  }
  return ok();
}

}  // namespace

// --- bound operations ---

bool Users::IsSetup() {
  auto n = core_.db->CountUsers();
  return n && *n > 0;
}

Result<database::User> Users::CompleteSetup(const std::string& username,
                                          const std::string& password) {
  const std::string name(utf8::trim(username));
  if (auto c = checkUserName(name); !c) return fail(c.error());
  if (runes(password) < 6) return fail("password must be at least 6 characters");
  // Counted first so that a finished setup answers at once, without hashing; counted again with
  // the insert, since concurrent calls all pass this first count.
  auto n = core_.db->CountUsers();
  if (!n) return fail(n.error());
  if (*n > 0) return fail("setup has already been completed");
  auto hash = hashPassword(password);
  if (!hash) return fail(hash.error());
  auto u = core_.db->CreateFirstUser(name, *hash, "admin");
  if (!u) return fail(u.error());
  core_.setUser(*u);
  (void)core_.db->Log("info", "Admin account created: " + name, 0);
  return *u;
}

Result<database::User> Users::Login(const std::string& username, const std::string& password) {
  const std::string name(utf8::trim(username));
  auto u = core_.db->GetUserByUsername(name);
  const bool matches = passwordMatches(password, u ? u->PasswordHash : std::string(kDummyHash));
  if (!u || !matches) return fail("invalid username or password");
  core_.setUser(*u);
  (void)core_.db->Log("info", "Signed in: " + u->Username, 0);
  return *u;
}

void Users::Logout() { core_.setUser(std::nullopt); }

Status Users::ChangePassword(const std::string& username, const std::string& currentPassword,
                           const std::string& newPassword) {
  auto me = core_.user();
  if (!me) return fail("sign in to continue");
  if (!equalFoldUnicode(utf8::trim(username), me->Username))
    return fail("you can only change your own password");
  auto account = core_.db->GetUserByUsername(me->Username);
  if (!account) return fail("account not found");
  if (!passwordMatches(currentPassword, account->PasswordHash))
    return fail("current password is incorrect");
  if (runes(newPassword) < 6) return fail("new password must be at least 6 characters");
  auto hash = hashPassword(newPassword);
  if (!hash) return fail(hash.error());
  if (auto s = core_.db->SetUserPassword(account->ID, *hash); !s) return s;
  (void)core_.db->Log("info", "Password changed for " + username, 0);
  return ok();
}

Result<Json> Users::GetUsers() {
  if (auto g = core_.requireAdmin(); !g) return fail(g.error());
  auto list = core_.db->ListUsers();
  if (!list) return fail(list.error());
  return toJson(*list);
}

Result<database::User> Users::CreateAccount(const std::string& username, const std::string& password,
                                          const std::string& role) {
  if (auto g = core_.requireAdmin(); !g) return fail(g.error());
  const std::string name(utf8::trim(username));
  if (auto c = checkUserName(name); !c) return fail(c.error());
  if (runes(password) < 6) return fail("password must be at least 6 characters");
  const std::string r = (role == "admin" || role == "operator") ? role : "operator";
  auto hash = hashPassword(password);
  if (!hash) return fail(hash.error());
  auto u = core_.db->CreateUser(name, *hash, r);
  if (!u) return fail(u.error());
  (void)core_.db->Log("info", "Account created: " + name + " (" + r + ")", 0);
  return *u;
}

Status Users::DeleteAccount(int64_t id) {
  if (auto g = core_.requireAdmin(); !g) return g;
  auto me = core_.user();
  if (me && me->ID == id) return fail("you can't delete your own account");
  auto all = core_.db->ListUsers();
  if (!all) return fail(all.error());
  int admins = 0;
  bool targetIsAdmin = false;
  for (const auto& u : *all) {
    if (u.Role == "admin") ++admins;
    if (u.ID == id && u.Role == "admin") targetIsAdmin = true;
  }
  if (targetIsAdmin && admins <= 1) return fail("can't delete the only administrator");
  (void)core_.db->Log("info", fmt::format("Account deleted (id {})", id), 0);
  return core_.db->DeleteUser(id);
}

Status Users::ResetUserPassword(int64_t id, const std::string& password) {
  if (auto g = core_.requireAdmin(); !g) return g;
  if (runes(password) < 6) return fail("password must be at least 6 characters");
  auto hash = hashPassword(password);
  if (!hash) return fail(hash.error());
  return core_.db->SetUserPassword(id, *hash);
}

void Users::registerOps(Registry& reg) {
  using std::string;
  reg.add("IsSetup", [this] { return IsSetup(); });
  reg.add("CompleteSetup",
          [this](const string& u, const string& p) { return CompleteSetup(u, p); });
  reg.add("Login", [this](const string& u, const string& p) { return Login(u, p); });
  reg.add("Logout", [this] { Logout(); });
  reg.add("ChangePassword", [this](const string& u, const string& cur, const string& next) {
    return ChangePassword(u, cur, next);
  });
  reg.add("GetUsers", [this] { return GetUsers(); });
  reg.add("CreateAccount", [this](const string& u, const string& p, const string& role) {
    return CreateAccount(u, p, role);
  });
  reg.add("DeleteAccount", [this](int64_t id) { return DeleteAccount(id); });
  reg.add("ResetUserPassword",
          [this](int64_t id, const string& p) { return ResetUserPassword(id, p); });
}

}  // namespace mavol::app
