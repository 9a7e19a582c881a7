// What urvo-probe prints: the header, the splitter's view of the stream
// and the walk over its groups, as text or as JSON (with ffprobe-shaped
// "format" and "streams" objects beside the probe's own sections).
#pragma once

#include <cstddef>
#include <string>

#include "demux/records.h"
#include "tools/common/replay.h"
#include "tools/common/scan.h"

namespace urvo::probe {

void PrintText(const std::string &file, const StreamFileHeader &header, const urvo::tools::ScanReport &scan,
               const urvo::tools::SplitterReplay &splitter, bool groups);
void PrintJson(const std::string &file, size_t bytes, const StreamFileHeader &header,
               const urvo::tools::ScanReport &scan, const urvo::tools::SplitterReplay &splitter, bool groups);

}  // namespace urvo::probe
