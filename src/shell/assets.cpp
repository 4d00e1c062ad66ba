// The interface's files as the program carries them, and the address rules of the shell.

#include <gio/gio.h>

#include <string>
#include <string_view>

#include "common/text.hpp"
#include "shell/shell.hpp"

namespace mavol::shell {

namespace {

// The trailing slash matters because paths are appended directly: "assets/x.js" becomes
// "/mavol/dist/assets/x.js".
constexpr std::string_view kResourceRoot = "/mavol/dist/";

// A dot before the last slash belongs to a directory: "v1.2/readme" gives "", while "a/b.min.js"
// gives "js".
std::string_view extensionOf(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

bool hasScheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() + 3 && equalFoldAscii(url.substr(0, scheme.size()), scheme) &&
         url.substr(scheme.size(), 3) == "://";
}

}  // namespace

// The extension is compared in lower case, so "LOGO.PNG" is image/png; a missing or unlisted one
// falls through to the generic binary type.
std::string contentTypeFor(std::string_view path) {
  const std::string ext = toLowerAscii(extensionOf(path));
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "ttf") return "font/ttf";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

AssetLoader embeddedAssets() {
  return [](std::string_view path) -> std::optional<Asset> {
    const std::string name = std::string(kResourceRoot) + std::string(path);
    GBytes* bytes = g_resources_lookup_data(name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // An empty resource may have a null data pointer, which std::string must not be given. The
    // bytes are copied, so the asset stays valid after the unref.
    Asset a{std::string(data ? data : "", size), contentTypeFor(path)};
    g_bytes_unref(bytes);
    return a;
  };
}

bool isWebURL(std::string_view url) { return hasScheme(url, "http") || hasScheme(url, "https"); }

bool isOwnURL(std::string_view url) { return hasScheme(url, kScheme); }

}  // namespace mavol::shell
