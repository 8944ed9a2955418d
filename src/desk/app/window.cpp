// The environment, the log file and the app-mode browser window.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/download.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "desk/app/shell.h"

namespace montra {

namespace {

// Written by the window's thread and read by others through window_browser: the quit hook signals
// this browser and a restart hands its id on. 0 means no browser window is up.
std::atomic<pid_t> browser_pid{0};

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The fallback stands in for an unset variable only; one that is set but empty comes back as an
// empty string.
std::string env_or(const char* name, std::string fallback = "") {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

// A process id from the environment, when it names a live process.
std::optional<pid_t> adopted_browser() {
  const std::string v = env_or("EDITBAY_BROWSER_PID");
  if (v.empty()) return std::nullopt;
  // The whole value has to be a number: "4312" passes, "4312x" stops early and is refused. Zero
  // and negatives are refused too, because kill and waitpid take them as process groups, not as
  // one process.
  char* end = nullptr;
  const long pid = std::strtol(v.c_str(), &end, 10);
  if (!end || *end != '\0' || pid <= 0) return std::nullopt;
  if (!process_alive(static_cast<pid_t>(pid))) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

std::string failure_page(const std::string& failure) {
  // Escaping these two characters is enough because the text lands inside an element, never in an
  // attribute value.
  std::string text;
  for (char c : failure) {
    if (c == '<')
      text += "&lt;";
    else if (c == '&')
      text += "&amp;";
    else
      text += c;
  }
  return "<!doctype html><meta charset=utf-8><title>Montra</title>"
         "<body style=\"background:#0b0c0f;color:#ddd;font:15px sans-serif;padding:40px\">"
         "<h3>Montra не запустился</h3><pre style=\"white-space:pre-wrap\">" +
         text + "</pre>";
}

namespace {

std::optional<fs::path> find_browser() {
  for (const auto& name : browser_names())
    if (auto p = find_executable(name)) return p;
  return std::nullopt;
}

// Starts the app window and waits for it; false when the browser could not be started.
bool run_browser(const fs::path& browser, const std::string& url, const fs::path& profile) {
  ProcessOptions o;
  o.argv = browser_argv(browser, url, profile);
  o.stdout_mode = ProcessOptions::Out::Discard;
  o.stderr_mode = ProcessOptions::Out::Discard;
  Process p = Process::start(o);
  if (!p.started()) {
    log("Could not start", browser.string(), ":", p.start_error());
    return false;
  }
  // Published before the wait, so that a restart during it can put the id into
  // EDITBAY_BROWSER_PID. The exec then replaces this image in the middle of wait, and the new one
  // picks the browser up in adopted_browser.
  browser_pid.store(p.pid());
  p.wait();
  browser_pid.store(0);
  return true;
}

}  // namespace

pid_t window_browser() { return browser_pid.load(); }

std::vector<fs::path> extra_path_dirs(const fs::path& program, const fs::path& home,
                                      const std::string& path) {
  const std::vector<std::string> on_path = split(path, ':');
  std::vector<fs::path> out;
  for (const fs::path& dir : {program / "bin", home / ".local" / "bin", home / ".claude" / "local"}) {
    if (!is_dir(dir)) continue;
    bool present = false;
    for (const auto& p : on_path)
      if (!p.empty() && fs::path(p) == dir) present = true;
    // Two candidates can be the same folder: with the program in ~/.local, its `bin` is also
    // ~/.local/bin and is listed once.
    for (const auto& p : out)
      if (p == dir) present = true;
    if (!present) out.push_back(dir);
  }
  return out;
}

void setup_env() {
  const std::string path = env_or("PATH");
  std::string front;
  // A restarted image inherits the extended PATH, finds these folders on it already and leaves
  // `front` empty, so PATH does not grow with each restart.
  for (const auto& dir : extra_path_dirs(program_dir(), home_dir(), path)) front += dir.string() + ":";
  if (!front.empty()) ::setenv("PATH", (front + path).c_str(), 1);
  // The speech analysis's Python reads and writes UTF-8 whatever the desktop's locale says.
  ::setenv("PYTHONUTF8", "1", 0);
  if (packaged_build()) {
    // The package's own library path is for this program only, not for ffmpeg or the browser.
    if (const char* orig = std::getenv("LD_LIBRARY_PATH_ORIG")) {
      // Copied first, since unsetenv may invalidate the pointer getenv returned.
      const std::string value = orig;
      ::unsetenv("LD_LIBRARY_PATH_ORIG");
      ::setenv("LD_LIBRARY_PATH", value.c_str(), 1);
    } else {
      ::unsetenv("LD_LIBRARY_PATH");
    }
  }
}

void setup_log() {
  if (::isatty(STDOUT_FILENO)) return;
  std::error_code ec;
  const fs::path dir = config_dir();
  fs::create_directories(dir, ec);
  // O_APPEND puts every write at the current end of the file, so a later start adds to the log
  // instead of overwriting it.
  const int fd = ::open((dir / "editbay.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Text still buffered belongs to the old output and has to leave before the descriptors are
  // switched.
  std::fflush(stdout);
  std::fflush(stderr);
  // dup2 leaves the copies open across an in-place restart, which logs on into the same file.
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  // A file would otherwise be fully buffered: lines would show up late, and those pending at an
  // _Exit without a flush would be lost.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

// Throws when the folder cannot be created; app_main catches that, logs it and starts without a
// folder argument.
fs::path default_folder(const fs::path& home) {
  fs::path base = home;
  for (const char* name : {"Movies", "Videos"}) {
    if (is_dir(home / name)) {
      base = home / name;
      break;
    }
  }
  const fs::path folder = base / "Montra";
  fs::create_directories(folder);
  return folder;
}

// The order is the preference: find_browser takes the first name that is installed.
const std::vector<std::string>& browser_names() {
  static const std::vector<std::string> names = {"google-chrome",    "google-chrome-stable", "chromium",
                                                 "chromium-browser", "microsoft-edge",       "brave-browser",
                                                 "vivaldi"};
  return names;
}

fs::path browser_profile(const fs::path& browser, int port, const fs::path& home, const fs::path& config) {
  const std::string real = resolved(browser).string();
  // Both forms of the path are tested because /snap/bin/chromium is usually a link to
  // /usr/bin/snap, and that target no longer contains "/snap/".
  if (real.find("/snap/") != std::string::npos || starts_with(browser.string(), "/snap/"))
    return home / "snap" / "chromium" / "common" / ("editbay-" + std::to_string(port));
  // One profile per port keeps two running desks apart, while a restart on the same port finds its
  // profile again.
  return config / "browser" / std::to_string(port);
}

// Has to run before the browser starts, since Chromium reads this file at startup and writes it
// back itself. A missing file starts from an empty object, and other settings are kept.
void prefer_system_frame(const fs::path& profile) {
  try {
    const fs::path file = profile / "Default" / "Preferences";
    Json prefs = Json::object();
    if (auto text = read_file(file)) {
      auto parsed = try_parse_json(*text);
      if (!parsed || !parsed->is_object()) return;  // not ours to repair
      prefs = std::move(*parsed);
    }
    Json& browser = prefs["browser"];
    if (!browser.is_object()) browser = Json::object();
    const Json& frame = get_or_null(browser, "custom_chrome_frame");
    // Already as wanted, so the file is not rewritten.
    if (frame.is_boolean() && !frame.get<bool>()) return;
    browser["custom_chrome_frame"] = false;
    atomic_write(file, dump_compact(prefs));
  } catch (...) {
    // Only the look of the title bar depends on it.
  }
}

// The separate user-data-dir is what ties the process to the window: with a profile already in
// use, Chromium passes the address to the running instance and exits, and run_browser would take
// that for a closed window.
std::vector<std::string> browser_argv(const fs::path& browser, const std::string& url,
                                      const fs::path& profile) {
  return {browser.string(),         "--app=" + url,   "--user-data-dir=" + profile.string(), "--class=Montra",
          "--window-size=1440,900", "--no-first-run", "--no-default-browser-check"};
}

void wait_for_process(pid_t pid) {
  for (;;) {
    int status = 0;
    // An ended child stays a zombie until it is collected, and kill with signal 0 still succeeds
    // on a zombie, so the polling below would never finish for a child. An adopted browser can
    // still be a child, as exec keeps the process id.
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return;
    if (r < 0 && errno == EINTR) continue;
    break;  // not our child (or already collected elsewhere)
  }
  while (::kill(pid, 0) == 0 || errno == EPERM) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Returning makes app_main shut the whole program down, so each path with a running desk has to
// hold on here as long as the desk is in use.
void browser_window(int port, const std::string& failure) {
  if (port <= 0) {
    const std::string line = "Montra не запустился: " + failure;
    if (find_executable("zenity")) {
      ProcessOptions o;
      // No markup: the failure text is shown as it is, whatever characters it holds.
      o.argv = {"zenity", "--error", "--title=Montra", "--no-markup",
                "--text=Montra не запустился:\n" + failure};
      o.stdout_mode = ProcessOptions::Out::Discard;
      o.stderr_mode = ProcessOptions::Out::Discard;
      // Printed and flushed ahead of the dialog, so the reason is in the log even while the dialog
      // is still open.
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      run_process(o);
      return;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    // Started from the desktop there is no terminal to read that line in: show it in a window.
    if (auto browser = find_browser()) {
      const fs::path profile = config_dir() / "browser" / "failure";
      // Percent-encoding keeps characters such as "#" and "%" in the page from being read as part
      // of the address syntax; a bare "#" would cut the page off there.
      run_browser(*browser, "data:text/html;charset=utf-8," + percent_encode(failure_page(failure)), profile);
    }
    return;
  }

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // After an in-place restart the old window is still open on the same port, so it is waited for
  // instead of opening a second one. Storing its id again lets the next restart hand it on too.
  if (auto adopted = adopted_browser()) {
    browser_pid.store(*adopted);
    wait_for_process(*adopted);
    browser_pid.store(0);
    return;
  }

  auto browser = find_browser();
  if (!browser) {
    std::printf("Chrome/Chromium не найден — открываю во вкладке браузера; закрыть Montra: kill %ld\n",
                static_cast<long>(::getpid()));
    std::fflush(stdout);
    ProcessOptions o;
    o.argv = {"xdg-open", url};
    o.stdout_mode = ProcessOptions::Out::Discard;
    o.stderr_mode = ProcessOptions::Out::Discard;
    if (find_executable("xdg-open")) spawn_detached(o);
    // A tab in the user's own browser gives no process to wait for. The loop is needed because
    // pause returns after a handled signal; SIGINT and SIGTERM are blocked on this thread and end
    // the program through the server thread.
    for (;;) ::pause();
  }

  const fs::path profile = browser_profile(*browser, port, home_dir(), config_dir());
  prefer_system_frame(profile);
  run_browser(*browser, url, profile);
}

}  // namespace montra
