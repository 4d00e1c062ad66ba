#include "common/paths.hpp"

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/text.hpp"

namespace mavol::paths {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return clean(s);
}

std::string join(std::string_view a, std::string_view b, std::string_view c) {
  std::string s;
  for (std::string_view part : {a, b, c}) {
    if (part.empty()) continue;
    if (!s.empty()) s += '/';
    s += part;
  }
  if (s.empty()) return "";
  return clean(s);
}

bool isAbsolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

std::string dirName(std::string_view p) {
  size_t i = p.rfind('/');
  std::string_view dir = i == std::string_view::npos ? std::string_view{} : p.substr(0, i + 1);
  return clean(dir);
}

Result<std::string> absolute(std::string_view p) {
  if (isAbsolute(p)) return clean(p);
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return fail(files::errnoText("getwd", "", errno));
  return join(buf, p);
}

bool isStrictlyInside(std::string_view parent, std::string_view child) {
  const std::string p = clean(parent), c = clean(child);
  if (p == c) return false;
  if (p == "/") return c.size() > 1 && c[0] == '/';
  if (p == ".") return c[0] != '/' && c != ".." && !c.starts_with("../");
  return c.size() > p.size() && c.starts_with(p) && c[p.size()] == '/';
}

Status refuseNul(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return fail("path " + quote(p) + " holds a NUL byte");
  return ok();
}

namespace {

Status checkRelative(std::string_view rel) {
  if (auto n = refuseNul(rel); !n) return n;
  if (isAbsolute(rel)) return fail("path " + quote(rel) + " is absolute");
  std::string c = clean(rel);
  if (c == ".." || c.starts_with("../")) return fail("path " + quote(rel) + " leaves its folder");
  return ok();
}

}  // namespace

Result<std::string> confine(std::string_view root, std::string_view rel) {
  if (auto st = checkRelative(rel); !st) return fail(st.error());
  std::string c = clean(rel);
  if (c == ".") return clean(root);
  return join(root, c);
}

Result<int> openBeneath(int rootFd, std::string_view rel, int flags, unsigned mode) {
  if (auto n = refuseNul(rel); !n) return fail(n.error());
  std::string name = rel.empty() ? "." : std::string(rel);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // The kernel refuses a mode without O_CREAT or O_TMPFILE. O_TMPFILE includes O_DIRECTORY, so
  // it has to be compared whole.
  how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = syscall(SYS_openat2, rootFd, name.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    int err = errno;
    // EAGAIN: a concurrent rename raced the ".." check; the kernel asks for a retry.
    if ((err == EINTR || err == EAGAIN) && attempt < 16) continue;
    if (err == EXDEV) return fail("path " + quote(rel) + " leaves its folder");
    Error e(files::errnoText("open", rel, err), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
    return fail(e);
  }
}

Result<std::string> resolveInside(std::string_view root, std::string_view rel) {
  auto joined = confine(root, rel);
  if (!joined) return joined;

  char buf[PATH_MAX];
  std::string rootAbs = clean(root);
  if (!realpath(rootAbs.c_str(), buf)) return fail(files::errnoText("realpath", rootAbs, errno));
  const std::string realRoot = buf;
  auto inside = [&](const std::string& p) { return p == realRoot || isStrictlyInside(realRoot, p); };
  auto leaves = [&] { return fail("path " + quote(rel) + " leaves its folder"); };

  // Components still to walk; `original` marks those of the name itself (not of a link target),
  // after each of which the resolved prefix must be inside the root.
  struct Part {
    std::string name;
    bool original;
  };
  std::deque<Part> todo;
  for (auto& c : split(clean(rel), "/"))
    if (!c.empty() && c != ".") todo.push_back({c, true});

  std::string cur = realRoot;
  bool missing = false;  // once a component is absent, the rest is only lexical
  int links = 0;
  while (!todo.empty()) {
    Part part = std::move(todo.front());
    todo.pop_front();
    if (part.name == "." || part.name.empty()) {
    } else if (part.name == "..") {
      cur = dirName(cur);
    } else if (missing) {
      cur = join(cur, part.name);
    } else {
      std::string next = join(cur, part.name);
      struct stat st;
      if (lstat(next.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(files::errnoText("lstat", next, errno));
        missing = true;
        cur = next;
      } else if (S_ISLNK(st.st_mode)) {
        if (++links > 40) return fail(files::errnoText("resolve", std::string(rel), ELOOP));
        ssize_t n = readlink(next.c_str(), buf, sizeof buf - 1);
        if (n < 0) return fail(files::errnoText("readlink", next, errno));
        std::string target(buf, static_cast<size_t>(n));
        if (isAbsolute(target)) cur = "/";
        auto comps = split(target, "/");
        for (auto it = comps.rbegin(); it != comps.rend(); ++it)
          if (!it->empty() && *it != ".") todo.push_front({*it, false});
      } else {
        cur = next;
      }
    }
    if ((todo.empty() || todo.front().original) && !inside(cur)) return leaves();
  }
  return joined;
}

}  // namespace mavol::paths
