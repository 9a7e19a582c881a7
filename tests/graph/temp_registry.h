// Points the process registry at a fresh file for one test and removes
// the folder afterwards, so tests never touch the user's registry.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "framework/registry.h"

class TempRegistry {
 public:
  TempRegistry() {
    char pattern[] = "/tmp/urvo-reg-XXXXXX";
    const char *dir = mkdtemp(pattern);
    EXPECT_NE(dir, nullptr);
    dir_ = dir ? dir : "/tmp";
    path_ = dir_ + "/registry";
    EXPECT_EQ(CRegistry::Instance().Open(path_), S_OK);
  }
  ~TempRegistry() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string &path() const { return path_; }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  std::string path_;
};
