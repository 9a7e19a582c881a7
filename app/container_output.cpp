/*
 * Copies a recording's coded video into a container file through a mux sink. The graph pushes
 * pictures straight into the sink, so none passes through this class; it sets the sink up, asks it
 * for its state and turns its failures into messages naming the file. Begin gives the sink the
 * SafeFile's descriptor, and Finish has the sink write its end before the file is committed.
 */
#include "app/container_output.h"

#include <sys/stat.h>

#include "tools/common/files.h"

namespace urvo::app {

using urvo::tools::ToolError;

ContainerOutput::ContainerOutput(std::string path, MUX_CONTAINER container)
    : path_(std::move(path)), container_(container) {
  HRESULT hr = S_OK;
  CUnknown *obj = CMuxSinkFilter::CreateInstance(nullptr, &hr);
  if (!obj || FAILED(hr)) throw ToolError("out of memory making the mux sink");
  // The reference taken here keeps the sink alive: holder_ owns it, while sink_ is a plain pointer
  // to the same object, typed for the calls IBaseFilter lacks.
  obj->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&holder_));
  sink_ = static_cast<CMuxSinkFilter *>(obj);
}

// The graph holds the sink too; it must not write into a descriptor the
// file has closed, and it writes nothing once stopped.
ContainerOutput::~ContainerOutput() = default;

std::optional<std::string> ContainerOutput::Refuses(const std::string &recording, const StreamFileHeader &header) const {
  // Only the stream type is checked here; what the sink itself refuses comes out later, through
  // ConnectionRefusal.
  if (header.wStreamType == STREAM_AUDIO)
    return recording + ": nothing to put in " + DisplayName(path_) + ": the recording carries no video (stream type " +
           std::to_string(header.wStreamType) + ")";
  return std::nullopt;
}

std::string ContainerOutput::ConnectionRefusal() const {
  std::string reason;
  sink_->GetResult(&reason);
  return reason;
}

void ContainerOutput::Limit(uint64_t pictures) {
  limit_ = pictures;
  sink_->SetLimit(LONGLONG(pictures), 0);
}

void ContainerOutput::Begin() {
  file_ = std::make_unique<SafeFile>(path_);
  const int fd = file_->Descriptor();
  struct stat st {};
  // MKV is never marked as fragmented; MP4 and MOV are unless the descriptor is a regular file,
  // and a failed fstat counts as not regular. The flag only changes the wording of Describe.
  fragmented_ = container_ != MUX_MKV && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode));
  std::string reason;
  if (FAILED(sink_->SetOutputDescriptor(fd, container_, &reason))) throw ToolError(DisplayName(path_) + ": " + reason);
}

bool ContainerOutput::Done() const {
  // A limit of 0 means all pictures, so this then stays false.
  return limit_ > 0 && uint64_t(sink_->GetStatistics().cPictures) >= limit_ && sink_->QueryEndOfStream() == S_OK;
}

std::optional<std::string> ContainerOutput::Failure() const {
  std::string reason;
  if (SUCCEEDED(sink_->GetResult(&reason))) return std::nullopt;
  return DisplayName(path_) + ": " + reason;
}

void ContainerOutput::Finish() {
  std::string reason;
  // A failed sink throws before Commit, so a file without its proper end is not put in place.
  if (FAILED(sink_->Finish(&reason))) throw ToolError(DisplayName(path_) + ": not written: " + reason);
  file_->Commit();
}

std::vector<std::string> ContainerOutput::Describe() const {
  const MUX_SINK_STATISTICS s = sink_->GetStatistics();
  std::string what = std::string("video (") + ContainerName(container_) + (fragmented_ ? ", fragmented" : "") +
                     ", copied as recorded): " + DisplayName(path_);
  std::string counts = "  " + std::to_string(s.cPictures) + (s.cPictures == 1 ? " picture, " : " pictures, ") +
                       std::to_string(s.cKeyPictures) + " key; no audio in it (its coding is not known; --audio "
                       "writes the blocks beside it)";
  std::vector<std::string> lines{what, counts};
  if (s.cSkipped > 0)
    lines.push_back("  " + std::to_string(s.cSkipped) + (s.cSkipped == 1 ? " picture" : " pictures") +
                    " before the first one with the stream's parameter sets left out");
  return lines;
}

}  // namespace urvo::app
