// Runs the tools as a user would and captures what they print.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace urvo::test {

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A fresh directory under the system temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path operator/(const std::string &name) const { return path_ / name; }
  std::vector<std::string> Entries() const;

 private:
  std::filesystem::path path_;
};

RunResult RunTool(const std::string &tool, const std::vector<std::string> &args);

std::vector<uint8_t> ReadBytes(const std::filesystem::path &path);
void WriteBytes(const std::filesystem::path &path, const std::vector<uint8_t> &bytes);

// The value of the first "key": value pair of a JSON text, as written
// (numbers and literals bare, strings without their quotes).
std::optional<std::string> JsonValue(const std::string &json, const std::string &key);
long long JsonNumber(const std::string &json, const std::string &key);

std::filesystem::path DataFile(const std::string &name);

}  // namespace urvo::test
