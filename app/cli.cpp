/*
 * Gives the tools one way to start, refuse and end. A body passed to RunTool can set up its CLI11
 * app, parse its arguments and check numbers without handling errors itself, since a UsageError
 * passes up to the one place that prints it and picks the exit code.
 */
#include "app/cli.h"

#include <charconv>
#include <cstdio>
#include <exception>

#include "app/session.h"
#include "tools/common/files.h"

#ifndef URVO_VERSION
#define URVO_VERSION "0.0.0"
#endif

namespace urvo::app {

std::string VersionLine(const std::string &tool) { return tool + " " + URVO_VERSION; }

void SetUpCommandLine(CLI::App &app, const std::string &tool) {
  app.name(tool);
  app.set_help_flag("-h,--help", "show this text and exit");
  app.set_version_flag("--version", VersionLine(tool), "show the version and exit");
  app.allow_extras(false);
  app.get_formatter()->column_width(34);
}

std::string ParseCommandLine(CLI::App &app, std::vector<std::string> args) {
  // CLI11 takes the arguments last first.
  std::reverse(args.begin(), args.end());
  // The order of the handlers matters: in CLI11 the help and version calls derive from ParseError,
  // so its handler would turn them into usage errors if it came first.
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp &) {
    return app.help();
  } catch (const CLI::CallForVersion &e) {
    std::string text = e.what();
    if (text.empty() || text.back() != '\n') text += '\n';
    return text;
  } catch (const CLI::ParseError &e) {
    throw UsageError(e.what());
  }
  return "";
}

int RunTool(const char *tool, int argc, char **argv,
            const std::function<int(const std::vector<std::string> &)> &body) noexcept {
  try {
    SetLibraryLogging(false);  // a tool with --debug turns it back on
    // Leaves out the program name; with argc 0 both ends are argv and the list is empty.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    return body(args);
  } catch (const UsageError &e) {
    std::fprintf(stderr, "%s: %s\n(%s --help shows the options)\n", tool, e.what(), tool);
    return kExitUsage;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s: %s\n", tool, e.what());
    return kExitFailure;
  } catch (...) {
    std::fprintf(stderr, "%s: unexpected failure\n", tool);
    return kExitFailure;
  }
}

long long ParseWholeNumber(const std::string &option, const std::string &text, long long lo, long long hi) {
  long long value = 0;
  int base = 10;
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec == std::errc::result_out_of_range)
    throw UsageError(option + ": " + text + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
  // The number must use up the text: 12k stops at the k and a bare 0x has no digits, so both are
  // refused, as is +5, since from_chars takes no plus sign.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
    throw UsageError(option + ": '" + text + "' is not a number");
  if (value < lo || value > hi)
    throw UsageError(option + ": " + text + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
  return value;
}

}  // namespace urvo::app
