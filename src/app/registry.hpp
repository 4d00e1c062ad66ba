#pragma once
// The operation registry: every operation the page may call, by name.
//
// A call arrives as a name and a JSON array of arguments in parameter order. The registry decodes
// the array by the C++ parameter types of the registered callable, calls it, and turns what it
// returns into JSON, or into the error text the page's promise rejects with.
//
// Convention for the features (Users, Servers, Notifications, ...):
//   - each feature class has `void registerOps(Registry& reg)` that adds its bound operations, e.g.
//         reg.add("DeleteAccount", [this](int64_t id) { return DeleteAccount(id); });
//   - adding a feature is its member in App (app.hpp) and one registerOps call in App's
//     constructor.
//   - frontend/src/api.js names the same operations; a test compares the two lists.
//
// Parameter types: int64_t, int, bool, double, std::string, Json (any value, unchecked), and
// record types that can be read from JSON: the store's records (database/records.hpp) or any type
// with `static Result<T> fromJson(const Json&)`. Parameters may be taken by value or const&.
// The argument count must match exactly; a wrong count or type is an error text, never a crash.
//
// Return types: void and Status give null on success; Result<T> gives T or its error text; T is
// converted by `toJson(const T&)` found by argument-dependent lookup (the store's records and
// their lists), else by Json's own conversions; std::optional<T> gives null when empty. Return a
// Json yourself wherever the page expects a particular form (null versus [] for empty lists).
//
// Every operation is either a read or a write (writes()). A copy of the program that does no work
// on its data folder (another copy uses it, and the two cannot share it) answers every write with
// the reason it does no work, before the operation is decoded or called, so that nothing it does
// changes what the working copy stores or runs. The reads are listed by name in registry.cpp, and
// whatever is not listed there counts as a write: a new operation is refused there until someone
// lists it as a read. The writes are listed too, so that a test can tell that every registered
// operation was looked at.
//
// The registry is filled once, before the shell starts, and read-only afterwards, so calls on any
// number of threads need no lock.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "database/records.hpp"

namespace mavol::app {

namespace detail {

// --- callable signatures ---
template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Return = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct Signature<R(A...)> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};

template <class T>
struct IsStoreRecord
    : std::disjunction<std::is_same<T, database::User>, std::is_same<T, database::Game>,
                       std::is_same<T, database::Server>, std::is_same<T, database::Backup>,
                       std::is_same<T, database::Snapshot>, std::is_same<T, database::Mod>,
                       std::is_same<T, database::ScheduledTask>,
                       std::is_same<T, database::ActivityLog>, std::is_same<T, database::Metric>,
                       std::is_same<T, database::ServerEvent>,
                       std::is_same<T, database::PlayerRecord>> {};

template <class T>
concept HasStaticFromJson = requires(const Json& j) {
  { T::fromJson(j) } -> std::same_as<Result<T>>;
};

template <class T>
inline constexpr bool kAlwaysFalse = false;

// --- argument decoding ---
template <class T>
Result<T> decodeArg(const Json& v, std::string_view what) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return asString(v, what);
  } else if constexpr (std::is_same_v<T, bool>) {
    return asBool(v, what);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return asInt(v, what);
  } else if constexpr (std::is_same_v<T, int>) {
    auto n = asInt(v, what);
    if (!n) return std::unexpected(n.error());
    if (*n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
      return fail(std::string(what) + " is out of range");
    return static_cast<int>(*n);
  } else if constexpr (std::is_same_v<T, double>) {
    return asNumber(v, what);
  } else if constexpr (IsStoreRecord<T>::value) {
    auto r = database::fromJson<T>(v);
    if (!r) return std::unexpected(r.error().wrap(what));
    return r;
  } else if constexpr (HasStaticFromJson<T>) {
    auto r = T::fromJson(v);
    if (!r) return std::unexpected(r.error().wrap(what));
    return r;
  } else {
    static_assert(kAlwaysFalse<T>, "unsupported parameter type of a bound operation");
  }
}

// --- result encoding ---
template <class T>
concept HasAdlToJson = requires(const T& v) {
  { toJson(v) } -> std::convertible_to<Json>;
};

template <class T>
Json encodeValue(const T& v);

template <class T>
Json encodeValue(const std::optional<T>& v) {
  if (!v) return nullptr;
  return encodeValue(*v);
}

template <class T>
Json encodeValue(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (HasAdlToJson<T>) {
    return toJson(v);
  } else if constexpr (requires { typename T::value_type; } &&
                       !std::is_convertible_v<T, std::string_view> &&
                       requires { v.begin(); v.end(); } &&
                       !requires { typename T::key_type; }) {
    Json out = Json::array();
    for (const auto& it : v) out.push_back(encodeValue(it));
    return out;
  } else {
    return Json(v);
  }
}

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

template <class R>
Result<Json> encodeReturn(R&& r) {
  using V = std::remove_cvref_t<R>;
  if constexpr (IsResult<V>::value) {
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<typename V::value_type>) {
      return Json(nullptr);
    } else {
      return encodeValue(*r);
    }
  } else {
    return encodeValue(r);
  }
}

std::string argumentName(size_t index);  // "argument 1", ...
Error countError(std::string_view op, size_t want, size_t got);

template <size_t I, class T>
bool decodeInto(std::string_view op, const Json& args, T& out, std::optional<Error>& err) {
  auto d = decodeArg<T>(args[I], argumentName(I));
  if (!d) {
    err = d.error().wrap(op);
    return false;
  }
  out = std::move(*d);
  return true;
}

template <class F, class... A>
Result<Json> invoke(std::string_view op, F& fn, const Json& args, std::tuple<A...>*) {
  if (!args.is_array()) return fail(std::string(op) + ": arguments must be a list");
  if (args.size() != sizeof...(A)) return fail(countError(op, sizeof...(A), args.size()));
  std::tuple<A...> values;
  std::optional<Error> err;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)(decodeInto<I>(op, args, std::get<I>(values), err) && ...);
  }(std::index_sequence_for<A...>{});
  if (err) return fail(std::move(*err));
  using R = decltype(std::apply(fn, std::move(values)));
  if constexpr (std::is_void_v<R>) {
    std::apply(fn, std::move(values));
    return Json(nullptr);
  } else {
    return encodeReturn(std::apply(fn, std::move(values)));
  }
}

}  // namespace detail

class Registry {
 public:
  using Handler = std::function<Result<Json>(const Json& args)>;

  // Registers a callable under a name. A name registered twice is a programming error and ends
  // the program with a message naming it.
  template <class F>
  void add(std::string name, F fn) {
    using Args = typename detail::Signature<std::remove_cvref_t<F>>::Args;
    std::string op = name;
    addHandler(std::move(name), [fn = std::move(fn), op = std::move(op)](const Json& args) mutable {
      return detail::invoke(op, fn, args, static_cast<Args*>(nullptr));
    });
  }

  // Calls an operation with a JSON array of arguments. Unknown names, bad arguments and anything
  // the operation throws come back as an error.
  Result<Json> call(std::string_view name, const Json& args) const;

  // The shell's form: the result as JSON text (invalid UTF-8 replaced by U+FFFD), or the error
  // text, likewise made valid UTF-8.
  Result<std::string> callText(std::string_view name, const Json& args) const;

  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;  // sorted

  // Before the shell starts: `why` tells, at each call, why this copy does no work on its data
  // folder ("" while it does); a write is then refused with that text.
  void refuseWritesWhile(std::function<std::string()> why);
  // Whether the operation may change anything: everything but the listed reads.
  static bool writes(std::string_view name);
  // Whether the operation is listed, as a read or as a write.
  static bool listed(std::string_view name);

 private:
  void addHandler(std::string name, Handler h);
  std::map<std::string, Handler, std::less<>> ops_;
  std::function<std::string()> refusal_;
};

}  // namespace mavol::app
