// The containers the mux sink writes, by the names a user gives them
// (mkv, mp4, mov) or by an output file's extension.
#pragma once

#include <string>

#include "framework/wintypes.h"

enum MUX_CONTAINER { MUX_NONE = 0, MUX_MKV, MUX_MP4, MUX_MOV };

// MUX_NONE for a name that is none of ours (case does not matter).
MUX_CONTAINER ContainerFromName(const std::string &name);
// The extension after the last dot of the file name; MUX_NONE without one.
MUX_CONTAINER ContainerFromPath(const std::string &path);
// "mkv", "mp4", "mov"; "" for MUX_NONE.
const char *ContainerName(MUX_CONTAINER c);
