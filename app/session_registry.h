// The registry a session registers its modules in and finds its filters
// through: a store of its own (never the process-wide one), at a private
// file removed afterwards, at a file the user named, or at the user's
// default location.
#pragma once

#include <memory>
#include <string>

#include "app/signals.h"
#include "framework/registry.h"

namespace urvo::app {

enum class RegistryChoice {
  kPrivate,  // a registry file of the run's own, removed afterwards
  kFile,     // the file the user named; its folder must exist
  kUser,     // the user's default registry (CRegistry::DefaultPath)
};

class SessionRegistry {
 public:
  // `path` is the file for kFile. Throws ToolError: a named file whose
  // folder is missing, no user location (no HOME), a store that cannot
  // be read.
  SessionRegistry(RegistryChoice kind, const std::string &path);
  ~SessionRegistry();
  SessionRegistry(const SessionRegistry &) = delete;
  SessionRegistry &operator=(const SessionRegistry &) = delete;

  CRegistry &store() { return store_; }
  const std::string &path() const { return path_; }

 private:
  CRegistry store_;
  std::string path_;
  std::string private_folder_;  // "" unless private
  CleanupPath folder_cleanup_, file_cleanup_;
};

}  // namespace urvo::app
