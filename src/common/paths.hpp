#pragma once
// Paths: lexical cleaning and joining, and confinement of untrusted relative names under a root.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace mavol::paths {

// Lexical clean as Go's filepath.Clean: collapses "//", removes ".", resolves ".." lexically,
// no trailing slash; "" gives ".".
std::string clean(std::string_view p);

// clean(a + "/" + b); an empty side is ignored.
std::string join(std::string_view a, std::string_view b);
std::string join(std::string_view a, std::string_view b, std::string_view c);

bool isAbsolute(std::string_view p);
std::string baseName(std::string_view p);
std::string dirName(std::string_view p);

// Absolute form of p against the current working directory, cleaned.
Result<std::string> absolute(std::string_view p);

// True when `child` (cleaned) lies strictly inside `parent` (cleaned): never equal to it.
bool isStrictlyInside(std::string_view parent, std::string_view child);

// A NUL byte ends the name the kernel sees, so "..\0x" would reach ".." past every lexical
// check: every name that comes from outside passes here first ("path %q holds a NUL byte").
Status refuseNul(std::string_view p);

// Lexical confinement of a relative name under root: refuses absolute names and any name whose
// clean form climbs out with "..". Returns root joined with the cleaned name ("" and "." give the
// root itself).
Result<std::string> confine(std::string_view root, std::string_view rel);

// Opens rel beneath the folder rootFd with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS):
// no absolute name, no "..", no symlink leads outside. Returns the new descriptor.
Result<int> openBeneath(int rootFd, std::string_view rel, int flags, unsigned mode = 0644);

// confine() plus a check on disk: every existing component of the name, resolved through its
// symlinks, stays inside root. Returns the joined path.
Result<std::string> resolveInside(std::string_view root, std::string_view rel);

}  // namespace mavol::paths
