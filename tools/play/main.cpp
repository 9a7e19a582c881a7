// urvo-play: plays a recording through the filter graph and writes what
// the splitter and the decoder deliver.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/common/files.h"
#include "tools/play/options.h"
#include "tools/play/player.h"

using namespace urvo::play;

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  PlayOptions options;
  try {
    options = ParseOptions(args);
  } catch (const urvo::tools::ToolError &e) {
    std::fprintf(stderr, "urvo-play: %s\n(urvo-play --help shows the options)\n", e.what());
    return 2;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  try {
    const Summary summary = Play(options, argc > 0 ? argv[0] : "urvo-play");
    if (!options.quiet) std::fputs(FormatSummary(summary).c_str(), stderr);
    return 0;
  } catch (const urvo::tools::ToolError &e) {
    std::fprintf(stderr, "urvo-play: %s\n", e.what());
    return 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "urvo-play: %s\n", e.what());
    return 1;
  }
}
