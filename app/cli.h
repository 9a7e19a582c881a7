// The one command-line convention of the tools, on CLI11: --help and
// --version, --opt=value and --opt value, "--" ends the options, short
// flags bundle (-qd); exit 2 with a hint for a usage error, 1 for a
// runtime error, 0 for success, 128 + N for a run stopped by signal N.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace urvo::app {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A command line that cannot be run; the tool adds the hint.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "urvo-play 0.4.0": the project's version, one for all the tools.
std::string VersionLine(const std::string &tool);

// An app with the shared flags and formatting set up.
void SetUpCommandLine(CLI::App &app, const std::string &tool);

// Parses `args` (without the program name). Returns the text to print
// on standard output when the user asked for --help or --version (the
// tool then exits 0), else "". Throws UsageError for everything CLI11
// refuses.
std::string ParseCommandLine(CLI::App &app, std::vector<std::string> args);

// Runs a tool's body and turns what escapes it into the exit code: a
// UsageError is 2 ("tool: why" and a hint line), a ToolError 1 ("tool:
// why"), anything else 1 as well. Nothing escapes.
int RunTool(const char *tool, int argc, char **argv, const std::function<int(const std::vector<std::string> &)> &body) noexcept;

// Whole numbers as the tools take them: decimal, or hex with 0x; throws
// UsageError naming the option.
long long ParseWholeNumber(const std::string &option, const std::string &text, long long lo, long long hi);

}  // namespace urvo::app
