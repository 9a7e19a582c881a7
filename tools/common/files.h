// Whole-file reading and all-or-nothing writing for the tools. Errors are
// ToolError with the file name and the system's reason in the message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace urvo::tools {

// A failure a tool reports to its user and exits on.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs a tool's body and turns what it throws into the tool's exit code:
// a ToolError (the user's input) is 1, anything else 2, each reported on
// stderr after the tool's name.
int RunTool(const char *name, int (*body)(int, char **), int argc, char **argv) noexcept;

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path &path);

// Writes to a temporary name beside `path` and renames it into place, so a
// failure at any point leaves neither a partial file nor a stray temporary.
void WriteFileAtomically(const std::filesystem::path &path, std::span<const uint8_t> bytes);

}  // namespace urvo::tools
