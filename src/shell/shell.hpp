#pragma once
// The desktop shell: one GTK window with one web view showing the embedded interface, the bridge
// between the page and the operation registry, and the Shell services the application uses.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/registry.hpp"
#include "app/shell.hpp"
#include "common/result.hpp"

namespace mavol::shell {

// The page's own scheme: only pages under it may call operations.
inline constexpr std::string_view kScheme = "mavol";
inline constexpr std::string_view kStartURI = "mavol://app/index.html";

// One file of the interface.
struct Asset {
  std::string bytes;
  std::string contentType;
};
// Looks up a file of the interface by its path below the root ("index.html", "assets/x.js").
using AssetLoader = std::function<std::optional<Asset>(std::string_view path)>;

// The interface built into the program (GResource under /mavol/dist).
AssetLoader embeddedAssets();

struct Options {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  double red = 0, green = 0, blue = 0, alpha = 1;  // background, 0–255 for colours, 0–1 alpha
  bool automation = false;                          // let WebKitWebDriver drive the window

  AssetLoader assets;  // defaults to embeddedAssets()
  // Opens an address outside the program; defaults to the system browser.
  std::function<void(const std::string& url)> openExternal;
};

struct Hooks {
  // Called once on the main thread before the page loads; may end the process through
  // Shell::fatalError.
  std::function<void(app::Shell&)> startup;
  // Called once after the main loop has ended.
  std::function<void()> shutdown;
  // Where the web view keeps its storage; asked after startup.
  std::function<std::string()> storageDir;
  // The operations the page may call; must outlive the run.
  const app::Registry* registry = nullptr;
};

// Opens the window and runs the main loop until the window closes or Shell::quit is called, then
// runs the shutdown hook. Errors: no display, or bad hooks.
Status run(const Options& options, const Hooks& hooks);

// True for http and https addresses, the only ones handed to the system browser.
bool isWebURL(std::string_view url);
// True for addresses of the page's own scheme.
bool isOwnURL(std::string_view url);
// The content type served for a file name.
std::string contentTypeFor(std::string_view path);

}  // namespace mavol::shell
