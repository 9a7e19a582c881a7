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

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path &path);

// Writes to a temporary beside `path` (a fresh name made with O_EXCL, so
// nothing planted there is followed) and renames it into place, so a
// failure at any point leaves neither a partial file nor a stray temporary.
// The tools' outputs go through app/safe_output.h, which also refuses what
// must not be replaced; this is for tests and generators.
void WriteFileAtomically(const std::filesystem::path &path, std::span<const uint8_t> bytes);

}  // namespace urvo::tools
