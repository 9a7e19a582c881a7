/*
 * Helpers for tests that run the command-line tools. RunTool builds a quoted shell command, sends
 * both output streams to files in a scratch folder, then reads them back along with the exit code.
 * Tests pick values out of that text with the JSON lookups, which search by pattern instead of
 * parsing.
 */
#include "tests/tools/tool_runner.h"

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <sys/wait.h>

namespace urvo::test {

TempDir::TempDir() {
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() / ("urvo-tools-test-" + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::Entries() const {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
  return names;
}

namespace {

std::string Quote(const std::string &arg) {
  std::string out = "'";
  // Single quotes make the shell take everything literally except the quote itself, so that one
  // closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
  for (const char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Slurp(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

RunResult RunTool(const std::string &tool, const std::vector<std::string> &args) {
  // A folder of its own keeps the captured files out of the Entries() of a test's own TempDir.
  TempDir capture;
  std::string command = Quote(tool);
  for (const std::string &arg : args) command += " " + Quote(arg);
  command += " >" + Quote(capture / "out") + " 2>" + Quote(capture / "err");
  const int status = std::system(command.c_str());
  RunResult result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = Slurp(capture / "out");
  result.err = Slurp(capture / "err");
  return result;
}

std::vector<uint8_t> ReadBytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::optional<std::string> JsonValue(const std::string &json, const std::string &key) {
  const std::regex pattern("\"" + key + "\": (\"([^\"]*)\"|[-0-9.a-z]+)");
  std::smatch match;
  if (!std::regex_search(json, match, pattern)) return std::nullopt;
  // Group 2 takes part only for a quoted value, and may then be empty; a bare 25 or true comes
  // from group 1.
  return match[2].matched ? match[2].str() : match[1].str();
}

long long JsonNumber(const std::string &json, const std::string &key) {
  const auto value = JsonValue(json, key);
  if (!value) throw std::runtime_error("no \"" + key + "\" in the JSON");
  return std::stoll(*value);
}

std::filesystem::path DataFile(const std::string &name) { return std::filesystem::path(URVO_DATA_DIR) / name; }

}  // namespace urvo::test
