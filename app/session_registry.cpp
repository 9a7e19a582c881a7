/*
 * Chooses a registry file by the kind asked for and opens the store on it, turning failures into
 * ToolError. A private registry gets a fresh folder, registered with its file for removal by a
 * signal; the destructor removes both on the ordinary way out.
 */
#include "app/session_registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tools/common/files.h"

namespace fs = std::filesystem;

namespace urvo::app {

using urvo::tools::ToolError;

SessionRegistry::SessionRegistry(RegistryChoice kind, const std::string &path) {
  if (kind == RegistryChoice::kPrivate) {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/urvo-play-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    if (!::mkdtemp(pattern.data())) throw ToolError("cannot make a private registry folder in " + pattern);
    private_folder_ = pattern;
    path_ = private_folder_ + "/registry";
    folder_cleanup_ = CleanupPath(private_folder_, true);
    file_cleanup_ = CleanupPath(path_, false);
  } else if (kind == RegistryChoice::kFile) {
    path_ = path;
    // The store would make missing folders for its default location; a
    // path the user typed is taken as typed.
    const fs::path parent = fs::path(path).parent_path();
    // A bare file name has an empty parent, so the current folder is checked.
    const std::string folder = parent.empty() ? "." : parent.string();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw ToolError("--registry " + path + ": no folder " + folder);
  } else {
    path_ = CRegistry::DefaultPath();
    if (path_.empty())
      throw ToolError("--user-registry: no user registry: HOME, XDG_CONFIG_HOME and URVO_REGISTRY are all unset");
  }
  if (FAILED(store_.Open(path_))) throw ToolError(path_ + ": registry cannot be used: " + store_.LastError());
}

SessionRegistry::~SessionRegistry() {
  // Registries of the other two kinds stay on disk.
  if (private_folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(private_folder_, ec);
}

}  // namespace urvo::app
