// A folder of this test process's own, made once with mkdtemp under
// $TMPDIR (else /tmp) and removed when the process exits, so two test runs
// on one machine never write to the same file.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace urvo::test {

inline const std::filesystem::path &ScratchDir() {
  struct Holder {
    std::filesystem::path path;
    Holder() {
      const char *tmp = std::getenv("TMPDIR");
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/urvo-test-XXXXXX";
      if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder at " + pattern);
      path = pattern;
    }
    ~Holder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Holder holder;
  return holder.path;
}

}  // namespace urvo::test
