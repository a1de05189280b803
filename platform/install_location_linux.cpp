/*
 * Answers where programs live and who can change them, from /proc links and file ownership. A path
 * is judged by walking from the file up to the root, and one unfit step fails it all.
 */
#include "platform/install_location.h"

#include <sys/stat.h>
#include <climits>
#include <cstdlib>
#include <filesystem>

namespace kalo::platform {
namespace {

std::optional<std::string> linkTarget(const std::string& link) {
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink(link, error);
  if (error || target.empty()) return std::nullopt;
  return target.string();
}

bool administratorsOnly(const std::string& path) {
  // lstat looks at a link itself; stat would follow it and hide it.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return false;
  // Mode 0755 passes; 0775 fails on its group write bit.
  return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string programFilesFolder() { return KALO_INSTALL_ROOT; }

std::optional<std::string> ownExecutablePath() { return linkTarget("/proc/self/exe"); }

std::optional<std::string> processImagePath(int pid) {
  if (pid <= 0) return std::nullopt;
  return linkTarget("/proc/" + std::to_string(pid) + "/exe");
}

std::optional<std::string> resolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

bool samePath(const std::string& a, const std::string& b) { return a == b; }

bool onlyAdministratorsCanChange(const std::string& path) {
  std::filesystem::path at(path);
  if (!at.is_absolute()) return false;
  while (true) {
    if (!administratorsOnly(at.string())) return false;
    // Compared after the check, so the root is tested too: /opt/a/b takes four steps, /opt/a/b,
    // /opt/a, /opt and /.
    if (at == at.root_path()) return true;
    at = at.parent_path();
  }
}

}  // namespace kalo::platform
