#include "tools/common/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include <unistd.h>

namespace urvo::tools {

namespace {

std::string Reason() { return std::strerror(errno); }

}  // namespace

int RunTool(const char *name, int (*body)(int, char **), int argc, char **argv) noexcept {
  try {
    return body(argc, argv);
  } catch (const ToolError &e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 2;
  } catch (...) {
    std::fprintf(stderr, "%s: unexpected failure\n", name);
    return 2;
  }
}

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path &path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw ToolError(path.string() + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError(path.string() + ": cannot open: " + Reason());
  std::vector<uint8_t> bytes;
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
  }
  if (in.bad()) throw ToolError(path.string() + ": read error: " + Reason());
  return bytes;
}

void WriteFileAtomically(const std::filesystem::path &path, std::span<const uint8_t> bytes) {
  // The temporary must be on the same file system for rename to be atomic,
  // and unique so two writers into one folder do not collide.
  std::filesystem::path temp = path;
  temp += ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw ToolError(path.string() + ": cannot create: " + Reason());
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    out.flush();
    if (!out) {
      const std::string reason = Reason();
      out.close();
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      throw ToolError(path.string() + ": write error: " + reason);
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw ToolError(path.string() + ": cannot rename into place: " + ec.message());
  }
}

}  // namespace urvo::tools
