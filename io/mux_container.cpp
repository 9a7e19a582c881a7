/*
 * Maps user-given names and path extensions to container values and back, comparing in lower case.
 */
#include "io/mux_container.h"

#include <cctype>

MUX_CONTAINER ContainerFromName(const std::string &name) {
  std::string lower;
  // std::tolower is undefined for negative values, so a signed char goes through unsigned char
  // first.
  for (char ch : name) lower += char(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "mkv") return MUX_MKV;
  if (lower == "mp4") return MUX_MP4;
  if (lower == "mov") return MUX_MOV;
  return MUX_NONE;
}

MUX_CONTAINER ContainerFromPath(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // In "out.d/clip" the last dot (3) precedes the slash (5), so there is no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return MUX_NONE;
  return ContainerFromName(path.substr(dot + 1));
}

const char *ContainerName(MUX_CONTAINER c) {
  switch (c) {
    case MUX_MKV: return "mkv";
    case MUX_MP4: return "mp4";
    case MUX_MOV: return "mov";
    default: return "";
  }
}
