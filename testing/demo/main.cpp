// kalo-demo: the desktop app against the stand-in service with a demo
// account, connecting through the real privileged chain, inside a private
// network and mount namespace so that nothing outside changes. Needs root.
//
//   kalo-demo [APP ARGUMENTS...]
//
// The namespace gets its own loopback, /etc/hosts naming the service's hosts,
// the stand-in's CA as the system's, and a private /opt with the runtime
// installed under /opt/KaloZuna beside a copy of the app and its library,
// as an install has them. The app runs on the caller's display with its
// data in that private /opt; SIGINT and SIGTERM go on to it, and the demo
// ends with it.
#include "tests/e2e/namespace_setup.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr char kDemoLogin[] = "demo@kalo.test";
constexpr char kDemoCode[] = "424242";

pid_t app = -1;

void forward(int signal) {
  if (app > 0) ::kill(app, signal);
}

int fail(const std::string& why) {
  std::cerr << "kalo-demo: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) return fail("needs root for its private network and mount namespace");
  if (std::optional<std::string> reason = kalo::e2e::enterPrivateNamespace()) return fail(*reason);
  try {
    kalo::e2e::ServiceInNamespace namespaceService;
    kalo::testing_support::StandinService& service = namespaceService.service();
    service.healthy();
    service.enableSignIn({{"fixedCodes", {{kDemoLogin, kDemoCode}}}, {"assistant", true}, {"supportAutoReply", true}});
    service.rule({{"path", "/v1/subscription/auto"},
                  {"headers", Json::array({Json::array({"subscription-userinfo", "expire=4102444800"}),
                                           Json::array({"profile-update-interval", "12"})})},
                  {"body", kalo::e2e::profileFor({{"statsIntervalMs", 1000}}, "aaaaaaaaaaaaaaaaaaaaaaaa")}});
    service.rule({{"path", "/v1/app/vpn-failure"}, {"status", 204}});
    // One welcome notice on the desktop, a click on it opening its page;
    // a poll after it finds nothing new.
    service.rule({{"path", "/v1/notifications"},
                  {"method", "GET"},
                  {"body", Json{{"items", Json::array({{{"id", 1},
                                                        {"kind", "broadcast"},
                                                        {"title", "Welcome to Kalo Brio"},
                                                        {"body", "This notice comes from the demo service."},
                                                        {"action", "url"},
                                                        {"url", "https://example.org/"}}})},
                                {"cursor", 1}}
                               .dump()}});
    service.rule({{"path", "/v1/notifications"},
                  {"method", "GET"},
                  {"query", Json::array({"after", "1"})},
                  {"body", Json{{"items", Json::array()}, {"cursor", 1}}.dump()}});

    kalo::e2e::InstalledRuntime runtime;
    const fs::path program = "/opt/KaloZuna/kalozuna", library = "/opt/KaloZuna/libapp.so";
    fs::copy_file(KALO_APP_PATH, program);
    fs::permissions(program, fs::perms(0755));
    // The app finds its library beside itself (its runpath is $ORIGIN).
    fs::copy_file(KALO_APP_LIBRARY_PATH, library);
    fs::permissions(library, fs::perms(0755));
    // The tray's icon in the program's data folder, as an install has it.
    const fs::path trayIcon = "/opt/KaloZuna/data/app_assets/assets/images/tray.ico";
    fs::create_directories(trayIcon.parent_path());
    fs::copy_file(KALO_TRAY_ICON_PATH, trayIcon);
    const fs::path data = "/opt/kalo-demo/data", runtimeDir = "/opt/kalo-demo/run";
    fs::create_directories(data);
    fs::create_directories(runtimeDir);
    fs::permissions(runtimeDir, fs::perms(0700));

    std::cerr << "kalo-demo: sign in with " << kDemoLogin << " and the code " << kDemoCode << "\n";
    app = ::fork();
    if (app < 0) return fail(std::string("cannot start the app: ") + std::strerror(errno));
    if (app == 0) {
      // A Wayland display named relative to the caller's runtime folder keeps
      // its place when that folder changes.
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      const char* callerRuntime = std::getenv("XDG_RUNTIME_DIR");
      if (wayland != nullptr && wayland[0] != '/' && callerRuntime != nullptr) {
        ::setenv("WAYLAND_DISPLAY", (std::string(callerRuntime) + "/" + wayland).c_str(), 1);
      }
      ::setenv("XDG_DATA_HOME", data.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
      std::vector<char*> arguments{const_cast<char*>(program.c_str())};
      for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
      arguments.push_back(nullptr);
      ::execv(program.c_str(), arguments.data());
      ::_exit(127);
    }
    struct sigaction passOn {};
    passOn.sa_handler = forward;
    ::sigaction(SIGINT, &passOn, nullptr);
    ::sigaction(SIGTERM, &passOn, nullptr);
    int status = 0;
    while (::waitpid(app, &status, 0) < 0 && errno == EINTR) {
    }
    app = -1;
    kalo::e2e::endLeftoverProcesses();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
