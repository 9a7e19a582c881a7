// What the player and the probe refuse a file for before they read it.
#pragma once

#include <string>

#include "demux/records.h"

namespace urvo::app {

// Refuses, before it is opened for reading, a recording that is not a
// regular file (a FIFO would block, a device or folder is no recording).
void CheckRecordingPath(const std::string &path);

// Everything the player refuses a file for before it plays it: not a
// regular file, missing, unreadable, shorter than its header, a stream
// type, video coding or picture size no recording has. Returns the
// header; throws ToolError with one line naming the file and the reason.
// The probe refuses exactly the same files.
StreamFileHeader CheckRecording(const std::string &path);

}  // namespace urvo::app
