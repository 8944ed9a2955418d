// The native window: the window module (window_module.h) loaded at run time, the decisions it asks the
// program for, and its folder dialog put in place of zenity.

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "desk/app/navigation.h"
#include "desk/app/shell.h"
#include "desk/app/window_module.h"
#include "desk/browse.h"

namespace montra {

namespace {

const montra_window_api* module_api = nullptr;
// The desk's port while the window runs, 0 while it shows the failure.
std::atomic<int> desk_port{0};

constexpr const char* MODULE_NAME = "montra-window.so";

std::string env_or(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

int decide(const char* uri) {
  const int port = desk_port.load();
  // The failure page is loaded as text and carries this address; with no desk nothing else stays.
  if (port == 0 && std::string_view(uri) == "about:blank") return MONTRA_WINDOW_STAY;
  switch (navigation_for(uri, port)) {
    case Navigation::Stay:
      return MONTRA_WINDOW_STAY;
    case Navigation::Outside:
      return MONTRA_WINDOW_OUTSIDE;
    case Navigation::Refuse:
      break;
  }
  return MONTRA_WINDOW_REFUSE;
}

void open_outside(const char* uri) {
  // Only http(s) addresses get here (decide says so), and as one argument: no shell ever sees them.
  if (navigation_for(uri, 0) != Navigation::Outside) return;
  ProcessOptions o;
  o.argv = {"xdg-open", uri};
  o.stdout_mode = ProcessOptions::Out::Discard;
  o.stderr_mode = ProcessOptions::Out::Discard;
  std::string error;
  if (!find_executable("xdg-open"))
    log("No xdg-open to open", uri, "in the system browser");
  else if (spawn_detached(o, &error) < 0)
    log("Could not open", uri, "in the system browser:", error);
  else
    log("Opened in the system browser:", uri);
}

void log_line(const char* line) { log(std::string(line)); }

PickResult window_pick(const fs::path& start, const std::string& title) {
  char* chosen = nullptr;
  if (module_api->pick_folder(start.string().c_str(), title.c_str(), &chosen) != 1 || !chosen) return {};
  std::string out = chosen;
  module_api->release(chosen);
  return {out, std::nullopt};
}

}  // namespace

std::vector<fs::path> window_module_paths(const fs::path& exe_dir) {
  std::vector<fs::path> out{exe_dir / MODULE_NAME};
  for (const fs::path& lib : {fs::path(MONTRA_WINDOW_LIBDIR), fs::path("lib") / "montra"}) {
    const fs::path p = (exe_dir.parent_path() / lib / MODULE_NAME).lexically_normal();
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

bool open_native_window_system() {
  if (env_or("EDITBAY_WINDOW") == "browser") return false;
  for (const fs::path& path : window_module_paths(executable_path().parent_path())) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    // Never closed again: GTK cannot be unloaded from a process.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      log("No native window, the app-mode browser instead:", why ? why : path.string());
      return false;
    }
    const auto entry = reinterpret_cast<montra_window_entry_fn>(::dlsym(handle, "montra_window_entry"));
    const montra_window_api* api = entry ? entry() : nullptr;
    if (!api || api->abi != MONTRA_WINDOW_ABI) {
      log("No native window:", path.string(), "belongs to another build of Montra");
      return false;
    }
    if (api->init() != 0) {
      log("No native window: the display cannot be opened");
      return false;
    }
    module_api = api;
    set_folder_dialog(window_pick);
    return true;
  }
  log("No native window:", MODULE_NAME, "is not installed");
  return false;
}

void native_window(int port, const std::string& failure) {
  desk_port.store(port);
  const fs::path storage = config_dir() / "webview";
  const fs::path cache = storage / "cache";
  std::error_code ec;
  fs::create_directories(cache, ec);

  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::string url = origin + "/";
  const std::string html = failure_page(failure);
  // A link the page follows once it has loaded: how the tests make the window download a file or
  // leave for another site. A path is taken on the desk.
  std::string then = env_or("EDITBAY_WINDOW_LINK");
  if (starts_with(then, "/")) then = origin + then;

  const std::string data_dir = storage.string();
  const std::string cache_dir = cache.string();
  montra_window_options o{};
  o.title = "Montra";
  o.uri = port > 0 ? url.c_str() : nullptr;
  o.html = html.c_str();
  o.then_link = port > 0 && !then.empty() ? then.c_str() : nullptr;
  o.data_dir = data_dir.c_str();
  o.cache_dir = cache_dir.c_str();
  const std::string save_title = tl("Montra — сохранить файл", "Montra — save the file");
  o.save_title = save_title.c_str();
  o.width = 1440;
  o.height = 900;
  o.min_width = 1000;
  o.min_height = 640;
  o.background = 0x0b0c0f;
  o.developer_extras = env_or("EDITBAY_WEBVIEW_DEVTOOLS") == "1";
  o.navigation = decide;
  o.open_outside = open_outside;
  o.log = log_line;

  if (port > 0) {
    log("Native window on", url);
  } else {
    std::printf("Montra не запустился: %s\n", failure.c_str());
    std::fflush(stdout);
  }
  module_api->run(&o);
}

}  // namespace montra
