#include "tools/common/replay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "demux/demux.h"
#include "framework/debug.h"
#include "framework/mediatype.h"

namespace urvo::tools {

namespace {

// A sample over a byte vector that outlives every use the demultiplexer
// makes of it; references are counted but never free it.
class BufferSample final : public IMediaSample {
 public:
  explicit BufferSample(size_t size) : data_(size) {}

  BYTE *Data() { return data_.data(); }
  LONG Actual() const { return actual_; }
  void Fill(const uint8_t *bytes, size_t length) {
    std::memcpy(data_.data(), bytes, length);
    actual_ = LONG(length);
  }

  STDMETHODIMP QueryInterface(REFIID, void **ppv) override {
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs_); }
  STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs_); }
  STDMETHODIMP GetPointer(BYTE **pp) override {
    if (!pp) return E_POINTER;
    *pp = data_.data();
    return S_OK;
  }
  STDMETHODIMP_(LONG) GetSize() override { return LONG(data_.size()); }
  STDMETHODIMP GetTime(REFERENCE_TIME *start, REFERENCE_TIME *stop) override {
    if (!timed_) return VFW_E_SAMPLE_TIME_NOT_SET;
    if (start) *start = start_;
    if (stop) *stop = stop_;
    return S_OK;
  }
  STDMETHODIMP SetTime(REFERENCE_TIME *start, REFERENCE_TIME *stop) override {
    timed_ = start != nullptr;
    start_ = start ? *start : 0;
    stop_ = stop ? *stop : start_;
    return S_OK;
  }
  STDMETHODIMP IsSyncPoint() override { return S_OK; }
  STDMETHODIMP SetSyncPoint(BOOL) override { return S_OK; }
  STDMETHODIMP IsPreroll() override { return S_FALSE; }
  STDMETHODIMP SetPreroll(BOOL) override { return S_OK; }
  STDMETHODIMP_(LONG) GetActualDataLength() override { return actual_; }
  STDMETHODIMP SetActualDataLength(LONG length) override {
    if (length < 0 || size_t(length) > data_.size()) return VFW_E_BUFFER_OVERFLOW;
    actual_ = length;
    return S_OK;
  }
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **pp) override {
    if (pp) *pp = nullptr;
    return S_FALSE;
  }
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
  STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
  STDMETHODIMP SetDiscontinuity(BOOL) override { return S_OK; }
  STDMETHODIMP GetMediaTime(LONGLONG *, LONGLONG *) override { return VFW_E_MEDIA_TIME_NOT_SET; }
  STDMETHODIMP SetMediaTime(LONGLONG *, LONGLONG *) override { return E_NOTIMPL; }

 private:
  std::vector<BYTE> data_;
  LONG actual_ = 0;
  long refs_ = 1;
  bool timed_ = false;
  REFERENCE_TIME start_ = 0, stop_ = 0;
};

class CountingDemux final : public CUrvoDemux {
 public:
  explicit CountingDemux(SplitterReplay *out) : out_(out) {}

  // Where the buffer about to be processed lies, and how many bytes of a
  // group begun in earlier buffers are held: a group completed in the
  // holding buffer began that many bytes before this buffer.
  void BeginBuffer(const BYTE *data, size_t file_offset) {
    data_ = data;
    file_offset_ = file_offset;
    held_before_ = size_t(m_nBufferFill > 0 ? m_nBufferFill : m_nStartTail);
  }

  HRESULT DeliverGroup(const Extent &group) override {
    const bool held = group.head >= m_pBuffer && group.head < m_pBuffer + m_nBufferSize;
    out_->group_offsets.push_back(held ? file_offset_ - held_before_ : file_offset_ + size_t(group.head - data_));
    return CUrvoDemux::DeliverGroup(group);
  }

 protected:
  HRESULT GetDeliveryBuffer(int output, IMediaSample **pp) override {
    if (!pp) return E_POINTER;
    BufferSample &sample = output == OUTPUT_VIDEO ? video_ : audio_;
    sample.AddRef();
    sample.SetTime(nullptr, nullptr);
    sample.SetActualDataLength(0);
    *pp = &sample;
    return S_OK;
  }
  HRESULT Deliver(int output, IMediaSample *sample) override {
    if (output == OUTPUT_VIDEO) {
      ++out_->pictures;
      if (!Note(sample, &out_->video_clock)) ++out_->untimed_pictures;
    } else {
      ++out_->audio_blocks;  // the silent block is taken off at the end
      Note(sample, &out_->audio_clock);
    }
    return S_OK;
  }
  BOOL IsInputConnected() override { return TRUE; }
  void PauseThread(DWORD ms) override {
    ++out_->pauses;
    out_->paused_ms += ms;
  }

 private:
  static bool Note(IMediaSample *sample, double *clock) {
    REFERENCE_TIME start = 0, stop = 0;
    if (sample->GetTime(&start, &stop) != S_OK) return false;
    *clock = std::max(*clock, double(stop) / double(UNITS));
    return true;
  }

  SplitterReplay *out_;
  BufferSample video_{size_t(OUTPUT_BUFFER_SIZE)}, audio_{size_t(OUTPUT_BUFFER_SIZE)};
  const BYTE *data_ = nullptr;
  size_t file_offset_ = 0, held_before_ = 0;
};

// Restores the sink that was there before, whatever happens in between.
class SinkScope {
 public:
  explicit SinkScope(DebugSinkFn sink) : previous_(SetDebugOutputSink(std::move(sink))) {}
  ~SinkScope() { SetDebugOutputSink(previous_); }
  SinkScope(const SinkScope &) = delete;
  SinkScope &operator=(const SinkScope &) = delete;

 private:
  DebugSinkFn previous_;
};

}  // namespace

std::string PrintableLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::string out;
  for (const char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", unsigned(u));
      out += escaped;
    }
  }
  return out;
}

SplitterReplay ReplayThroughSplitter(std::span<const uint8_t> file, const StreamFileHeader &header) {
  SplitterReplay out;
  CountingDemux demux(&out);
  CMediaType type;
  type.majortype = MEDIATYPE_Stream;
  type.subtype = MEDIASUBTYPE_Urvo;
  type.formattype = FORMAT_UrvoHeader;
  BYTE block[StreamFileHeader::kSize];
  header.Store(block);
  type.SetFormat(block, sizeof block);
  demux.SetInputPinMediaType(0, &type);

  size_t buffer = 0, buffer_offset = 0, buffer_length = 0;
  std::optional<std::string> why;
  SinkScope sink([&](const char *text) {
    const std::string_view line = text ? text : "";
    out.damage.Take(line);
    if (line.starts_with("Splitter : send cheat audio")) ++out.silent_audio;
    const DamageLine kind = ClassifyDamageLine(line);
    if (kind == DamageLine::kBadHeader || kind == DamageLine::kBadPacket) {
      why = PrintableLine(line);
    } else if (kind != DamageLine::kNone) {
      out.drops.push_back({kind, PrintableLine(line), why.value_or(""), buffer, buffer_offset, buffer_length});
      why.reset();
    }
  });

  BufferSample input(kSplitterBufferSize);
  const size_t stream_begin = std::min(file.size(), StreamFileHeader::kSize);
  for (size_t at = stream_begin; at < file.size(); at += kSplitterBufferSize, ++buffer) {
    buffer_offset = at;
    buffer_length = std::min(kSplitterBufferSize, file.size() - at);
    input.Fill(file.data() + at, buffer_length);
    demux.BeginBuffer(input.Data(), at);
    demux.ProcessBuffer(&input);
  }
  out.buffers = buffer;
  out.net_play = demux.m_bNetPlay != FALSE && out.buffers > 0;
  // Every audio sample but the made-up one carries a block of the stream.
  out.audio_blocks -= std::min(out.audio_blocks, out.silent_audio);
  return out;
}

}  // namespace urvo::tools
