/*
 * Parses output name patterns and fills them in. Walk is the one parser: it cuts a pattern into
 * literal characters and placeholder names and hands them to a callback, so the test for a
 * placeholder, the check and the expansion read braces the same way. CheckPattern belongs before
 * ExpandPattern, which ignores Walk's refusal and would return the name only up to the bad brace.
 */
#include "app/output_pattern.h"

#include <filesystem>

#include "app/cli.h"

namespace fs = std::filesystem;

namespace urvo::app {

namespace {

constexpr const char *kNames[] = {"stem", "name", "dir", "index"};

// Walks `pattern`, handing each literal piece and each placeholder name
// to `emit`; returns "" or why the pattern is refused.
template <typename Emit>
std::string Walk(const std::string &pattern, Emit emit) {
  for (size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    // Doubled braces are tested first, or '{{' would be taken for an opening one. A single '}'
    // falls through to the literal case below.
    if ((c == '{' || c == '}') && i + 1 < pattern.size() && pattern[i + 1] == c) {
      emit(std::string(1, c), false);
      i += 2;
      continue;
    }
    if (c != '{') {
      emit(std::string(1, c), false);
      ++i;
      continue;
    }
    const size_t close = pattern.find('}', i + 1);
    if (close == std::string::npos) return "'{' at " + std::to_string(i + 1) + " is not closed (\"{{\" is a brace)";
    // For '{stem}.mkv' close is 5, the name is the 4 characters from 1, and the walk goes on at 6.
    const std::string name = pattern.substr(i + 1, close - i - 1);
    bool known = false;
    for (const char *k : kNames) known = known || name == k;
    if (!known) return "{" + name + "} is no placeholder ({stem}, {name}, {dir} or {index}; \"{{\" is a brace)";
    emit(name, true);
    i = close + 1;
  }
  return "";
}

}  // namespace

bool HasPlaceholder(const std::string &text) {
  bool found = false;
  Walk(text, [&](const std::string &, bool placeholder) { found = found || placeholder; });
  return found;
}

void CheckPattern(const std::string &what, const std::string &pattern) {
  const std::string why = Walk(pattern, [](const std::string &, bool) {});
  if (!why.empty()) throw UsageError(what + ": '" + pattern + "': " + why);
}

std::string ExpandPattern(const std::string &pattern, const std::string &recording, size_t index, size_t count) {
  const fs::path path(recording);
  std::string digits = std::to_string(index);
  // Index 3 of 64 gets width 2 and becomes 03. An index above count sets the width itself.
  const size_t width = std::to_string(count < index ? index : count).size();
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  std::string out;
  Walk(pattern, [&](const std::string &piece, bool placeholder) {
    if (!placeholder) out += piece;
    else if (piece == "stem") out += path.stem().string();
    else if (piece == "name") out += path.filename().string();
    else if (piece == "dir") out += path.has_parent_path() ? path.parent_path().string() : ".";
    else out += digits;
  });
  return out;
}

}  // namespace urvo::app
