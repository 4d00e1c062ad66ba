/*
 * Decides whether a phone's request may run, and words the prompts and log lines that go with it.
 * The free functions work from fixed tables and their arguments, while Confirms, Limiter and
 * Replay keep records in memory between calls. Host::Process drives them in order: Replay::Check,
 * a message budget, CheckFor and, for ops that need confirming, Issue on the first request and
 * Consume on the second. The args text travels raw from parseRequest to ArgsHash, so both requests
 * must carry the same bytes. Nothing here reads a clock; callers pass the time in.
 */
#include "remote/policy.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"
#include "remote/crypto.hpp"

namespace mavol::remote {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End of the JSON string that starts at i (at its opening quote), past the closing quote.
size_t skipString(std::string_view s, size_t i) {
  // Starts past the opening quote and steps over the byte after a backslash, so an escaped quote
  // doesn't end the string. For the six bytes "a\"b" the quote at index 3 is skipped, the one at 5
  // closes, and 6 is returned.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return s.size();
}

// End of the JSON value that starts at i. The text is already known to be valid JSON.
size_t skipValue(std::string_view s, size_t i) {
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      // Strings are jumped whole, so brackets inside them don't change the depth: {"k":"}"} ends
      // at 9, not at the brace in the string.
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isSpace(s[i])) ++i;
  return i;
}

// The raw bytes of the top-level member named `name` (the last one when repeated).
std::string rawMember(std::string_view s, std::string_view name) {
  std::string found;
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i >= s.size() || s[i] != '{') return found;
  ++i;
  while (i < s.size()) {
    while (i < s.size() && (isSpace(s[i]) || s[i] == ',')) ++i;
    if (i >= s.size() || s[i] != '"') break;
    size_t keyEnd = skipString(s, i);
    auto key = parseJson(s.substr(i, keyEnd - i));
    i = keyEnd;
    while (i < s.size() && (isSpace(s[i]) || s[i] == ':')) ++i;
    if (i >= s.size()) break;
    size_t end = skipValue(s, i);
    if (key && key->is_string() && key->get<std::string>() == name)
      found = std::string(s.substr(i, end - i));
    // The scan goes on after a match, so a later duplicate overwrites the earlier one.
    i = end;
  }
  return found;
}

// Returns false for a value of the wrong type only. A missing or null member counts as success and
// leaves out at its default, so true doesn't mean the key was there. Integers must be written as
// such: 1.5 and "1" are both refused.
template <class T>
bool read(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

// Each phrase is worded to be followed by the quoted server name. "create" has no row because
// confirmMessage builds its question separately.
const std::map<std::string, std::string>& labels() {
  static const std::map<std::string, std::string> t = {
      {"start", "Start"},
      {"stop", "Stop"},
      {"restart", "Restart"},
      {"backup", "Back up"},
      {"install", "Install or update the files of"},
      {"settings_set", "Save settings for"},
      {"command", "Send a console command to"},
      {"player_action", "Run a player action on"},
      {"restore", "Restore a backup over"},
      {"update_config", "Change auto-update for"},
      {"update_postpone", "Postpone the next update of"},
      {"update_now", "Check for and apply a game update on"},
      {"delete", "Permanently delete"},
  };
  return t;
}

}  // namespace

// Takes the typed fields from the parsed tree, then goes back to the text for args, since dumping
// the tree again could change spacing or member order and so the hash. FromAccount isn't read from
// the message; Process sets it from the device, so a sender can't claim it.
Result<Request> parseRequest(std::string_view text) {
  auto j = parseJson(text);
  if (!j || !j->is_object()) return fail("bad request");
  Request r;
  if (!read(*j, "id", r.ID) || !read(*j, "ts", r.TS) || !read(*j, "d", r.Dir) ||
      !read(*j, "op", r.Op) || !read(*j, "server", r.Server) || !read(*j, "range", r.Range) ||
      !read(*j, "confirm", r.Confirm) || !read(*j, "ack2", r.Ack2))
    return fail("bad request");
  // rawMember relies on valid JSON, which the successful parse above has established.
  if (j->contains("args")) r.Args = rawMember(text, "args");
  return r;
}

// Empty errors and null data are left out of the object. The direction is "h", while Process takes
// only "p", so a response sent back as a request would be refused.
Json toJson(const Response& r) {
  Json j = {{"id", r.ID}, {"d", "h"}, {"ok", r.OK}};
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.Data && !r.Data->is_null()) j["data"] = *r.Data;
  if (r.Confirm) {
    const auto& c = *r.Confirm;
    j["confirm"] = {{"nonce", c.nonce},           {"op", c.op},
                    {"server", c.server},         {"serverName", c.serverName},
                    {"players", c.players},       {"playersKnown", c.playersKnown},
                    {"secondTap", c.secondTap},   {"message", c.message}};
  }
  return j;
}

// The flags are positional: Confirm, Action, Account, Destroy. Confirm selects the two-request
// path with its action budgets, Account limits the op to account devices, and Destroy forces a
// second tap and a tighter budget. mod_check has Action without Confirm, so it runs at once, but
// its refusals are logged.
const std::map<std::string, OpRule>& OpRules() {
  constexpr OpRule read{}, act{true, true, false, false}, acct{false, false, true, false},
      acctAct{true, true, true, false}, destroy{true, true, true, true};
  static const std::map<std::string, OpRule> t = {
      {"hello", read},          {"servers", read},          {"players", read},
      {"graphs", read},         {"mods", read},             {"activity", read},
      {"start", act},           {"stop", act},              {"restart", act},
      {"console", read},        {"backup", act},            {"games", acct},
      {"create", acctAct},      {"install", acctAct},       {"install_status", acct},
      {"settings", acct},       {"settings_set", acctAct},  {"connect", acct},
      {"command", acctAct},     {"player_manager", acct},   {"player_action", acctAct},
      {"backups", acct},        {"restore", destroy},       {"update_status", acct},
      {"update_config", acctAct}, {"update_postpone", acctAct}, {"update_now", acctAct},
      {"mod_check", {false, true, true, false}}, {"delete", destroy},
  };
  return t;
}

// The table is an allow list: an op without a row is refused, so a new op needs one before a phone
// can use it.
Result<OpRule> Check(const std::string& op) {
  auto it = OpRules().find(op);
  if (it == OpRules().end()) return fail("not allowed from the phone");
  return it->second;
}

std::pair<OpRule, std::optional<Error>> CheckFor(const std::string& op, bool isAccount) {
  // An unknown op comes back with every flag off, so Process doesn't log its refusal. An
  // account-only op such as "delete" keeps its real flags and is logged when a paired phone asks
  // for it.
  auto rule = Check(op);
  if (!rule) return {OpRule{}, rule.error()};
  if (rule->Account && !isAccount)
    return {*rule, Error("not allowed from a paired phone: use the web panel")};
  return {*rule, std::nullopt};
}

// Gives 16 hex digits from the first 8 bytes of the SHA-256. Absent, blank and null args share the
// empty result. Otherwise the untrimmed text is hashed, so {"a":1} and {"a": 1} differ and a
// confirming request must repeat its args byte for byte.
std::string ArgsHash(std::string_view raw) {
  std::string_view t = trimAscii(raw);
  if (t.empty() || t == "null") return "";
  static constexpr char digits[] = "0123456789abcdef";
  std::string d = sha256(raw), out;
  for (int i = 0; i < 8; ++i) {
    // The cast matters where char is signed: a byte of 0x80 or more would shift as a negative
    // number and index outside digits. Byte 0xAB gives "a", then "b".
    out += digits[static_cast<unsigned char>(d[i]) >> 4];
    out += digits[static_cast<unsigned char>(d[i]) & 15];
  }
  return out;
}

// An unknown player count is treated like players being online. Stopping a running server with a
// known count of 0 takes one tap, and so does stopping one that isn't running.
bool NeedsSecondTap(const std::string& op, const OpRule& rule, const PlayerState& p) {
  if (rule.Destroy) return true;
  return (op == "stop" || op == "restart") && p.Running && (p.Count > 0 || !p.Known);
}

std::string verbPast(const std::string& op) {
  static const std::map<std::string, std::string> t = {
      {"start", "started"},
      {"stop", "stopped"},
      {"restart", "restarted"},
      {"backup", "backed up"},
      {"create", "created a server"},
      {"delete", "deleted"},
      {"restore", "restored a backup of"},
      {"command", "sent a console command to"},
      {"install", "installed"},
      {"update_now", "started an update check for"},
      {"settings_set", "changed settings of"},
      {"player_action", "ran a player action on"},
      {"update_config", "changed auto-update for"},
      {"update_postpone", "postponed the update of"},
  };
  auto it = t.find(op);
  // An op without a row is reported under its own name.
  return it == t.end() ? op : it->second;
}

// The leading space lets Process append the note straight after the quoted server name.
std::string playersNote(const std::string&, bool running, int64_t count, bool known) {
  if (running && !known) return " (player count unknown, confirmed twice)";
  if (running && count > 0) return fmt::format(" ({} player(s) online, confirmed twice)", count);
  return "";
}

std::string confirmMessage(const std::string& op, const std::string& serverName, bool,
                           int64_t count, bool known, bool secondTap, std::string_view rawArgs) {
  // A server being created has no stored name yet, so the question takes it from the args.
  if (op == "create") {
    std::string name;
    if (auto a = parseJson(rawArgs); a && a->is_object())
      if (auto n = a->find("name"); n != a->end() && n->is_string()) name = n->get<std::string>();
    return "Create the server \"" + name + "\" on this PC?";
  }
  auto it = labels().find(op);
  std::string msg = (it == labels().end() ? op : it->second) + " \"" + serverName + "\"?";
  // The op's own warning takes precedence over the player warnings, so a delete, which needs a
  // second tap anyway, shows the file warning. A stop of "Alpha" with 3 known players reads: Stop
  // "Alpha"? 3 player(s) online will be disconnected.
  if (op == "delete")
    msg += " Its files, backups list entry and history on this PC are removed. This can't be "
           "undone.";
  else if (op == "restore")
    msg += " The current world files are replaced by the backup.";
  else if (secondTap && !known)
    msg += " Mavol can't see the player count, so people may be playing. They would be "
           "disconnected.";
  else if (secondTap)
    msg += fmt::format(" {} player(s) online will be disconnected.", count);
  return msg;
}

Result<std::string> Confirms::Issue(const std::string& device, const std::string& op,
                                    const std::string& args, int64_t server, bool second,
                                    WallTime now) {
  std::lock_guard lock(mu_);
  // Expired entries are cleared on each issue, so prompts that were never answered don't pile up.
  std::erase_if(pending_, [&](const auto& e) { return e.second.exp < now; });
  auto nonce = RandomToken(16);
  if (!nonce) return nonce;
  // The nonce is tied to the device, op, args hash and server, and stays valid for 60 seconds.
  pending_[*nonce] = {device, op, args, server, second, now + std::chrono::seconds(60)};
  return nonce;
}

// Lookup, comparison and removal happen under one lock, so two requests racing with the same nonce
// can't both succeed. A mismatch or a missing ack2 leaves the entry in place, and the phone can
// retry with the same nonce until it expires.
Status Confirms::Consume(const std::string& nonce, const std::string& device,
                         const std::string& op, const std::string& args, int64_t server,
                         bool ack2, bool secondNow, WallTime now) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(nonce);
  if (it == pending_.end() || it->second.exp < now) {
    if (it != pending_.end()) pending_.erase(it);
    return fail("confirmation expired, try again");
  }
  const Pending& p = it->second;
  if (p.device != device || p.op != op || p.server != server || p.args != args)
    return fail("confirmation doesn't match this action");
  // second is what Issue recorded and secondNow is the state at confirmation. Either one demands
  // ack2, so a player who joins between the two taps still brings the extra question.
  if ((p.second || secondNow) && !ack2) return fail("players may be online: confirm again");
  pending_.erase(it);
  return ok();
}

// Refused calls leave no stamp, so retrying doesn't lengthen the wait. With n = 1 and a 2 s
// window, a call at 0 s passes, one at 1.9 s is refused, and one at 2.0 s passes because the first
// stamp has just dropped out.
bool Limiter::Allow(const std::string& key, size_t n, std::chrono::nanoseconds window,
                    WallTime now) {
  std::lock_guard lock(mu_);
  auto& stamps = log_[key];
  std::erase_if(stamps, [&](WallTime t) { return now - t >= window; });
  if (stamps.size() >= n) return false;
  stamps.push_back(now);
  return true;
}

Status Replay::Check(const std::string& device, const std::string& id, int64_t tsMs,
                     WallTime now) {
  using std::chrono::milliseconds;
  constexpr auto kSkew = std::chrono::seconds(120);
  // A time far outside the window is refused before it becomes a time point, whose nanoseconds
  // would overflow.
  const int64_t nowMs = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  // The extra second makes this a coarse filter of 121000 ms, wide enough that rounding to
  // milliseconds can't refuse what the exact 120 s test below would accept.
  const int64_t slackMs = milliseconds(kSkew).count() + 1000;
  if (tsMs < nowMs - slackMs || tsMs > nowMs + slackMs)
    return fail("phone clock is off or message is stale");
  auto ts = WallTime(milliseconds(tsMs));
  auto skew = ts > now ? ts - now : now - ts;
  if (skew > kSkew) return fail("phone clock is off or message is stale");
  if (id.empty()) return fail("missing id");
  if (id.size() > kMaxRequestID) return fail("bad request");
  std::lock_guard lock(mu_);
  // Ids are kept for 240 s because a message stamped 120 s ahead stays acceptable until 120 s
  // after its stamp. With a shorter memory, it could be accepted a second time.
  while (!order_.empty() && now - order_.front().at > std::chrono::seconds(240)) {
    auto& e = order_.front();
    keys_.erase(e.key);
    // A device's counter is removed when it reaches zero, so perDevice_ doesn't keep entries for
    // devices whose ids have all expired.
    if (auto it = perDevice_.find(e.device); it != perDevice_.end() && --it->second == 0)
      perDevice_.erase(it);
    order_.pop_front();
  }
  std::string key = device + "|" + id;
  if (keys_.contains(key)) return fail("repeated message");
  // Forgetting an id early would let it be replayed, so a full table refuses instead.
  if (perDevice_[device] >= kReplayPerDevice) return fail("too many requests, slow down");
  // The three containers change together: every key has one entry in order_ and counts once for
  // its device. The expiry loop above depends on that.
  keys_.insert(key);
  ++perDevice_[device];
  order_.push_back({now, device, std::move(key)});
  return ok();
}

size_t Replay::size() {
  std::lock_guard lock(mu_);
  return keys_.size();
}

}  // namespace mavol::remote
