/*
 * Drives a libavformat muxer whose bytes go to a file descriptor through the class's own write and
 * seek callbacks. The order is Open, Start, Write for each picture, then Finish: Open builds the
 * muxer, Start creates the single stream and writes the header, Write adds one packet and Finish
 * ends the file. The write callback keeps its first errno in m_nWriteError, which later steps
 * report in preference to libavformat's own error. The descriptor stays the caller's, as Close
 * frees memory but does not close it.
 */
#include "io/mux_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// One tick is 100 ns, the unit of REFERENCE_TIME.
constexpr AVRational kSampleTimeBase{1, int(UNITS)};
constexpr int kIoBufferSize = 1 << 16;

std::string AvError(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

HRESULT Fail(std::string *pReason, const std::string &why, HRESULT hr = E_FAIL) {
  if (pReason) *pReason = why;
  return hr;
}

const char *MuxerName(MUX_CONTAINER c) {
  switch (c) {
    case MUX_MKV: return "matroska";
    case MUX_MP4: return "mp4";
    case MUX_MOV: return "mov";
    default: return nullptr;
  }
}

}  // namespace

CMuxWriter::~CMuxWriter() { Close(); }

// Also cleans up after an Open that failed halfway, so each pointer may be null. It writes no
// trailer.
void CMuxWriter::Close() {
  if (m_pFormat) {
    // The I/O context is owned here and freed below, so the muxer lets go of it first.
    m_pFormat->pb = nullptr;
    avformat_free_context(m_pFormat);
    m_pFormat = nullptr;
  }
  if (m_pIo) {
    // avio_context_free leaves the buffer alone, and libavformat may have replaced the one given
    // in Open, so the current pointer is freed.
    av_freep(&m_pIo->buffer);
    avio_context_free(&m_pIo);
  }
  av_packet_free(&m_pPacket);
}

int CMuxWriter::WritePacket(void *opaque, uint8_t *buf, int size) {
  auto *self = static_cast<CMuxWriter *>(opaque);
  int done = 0;
  // write may take only part of the buffer, as on a pipe, so the rest is offered again; a call
  // interrupted by a signal is repeated.
  while (done < size) {
    ssize_t n = ::write(self->m_fd, buf + done, size_t(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno and is counted as EIO, which also keeps the loop from
      // spinning.
      if (!self->m_nWriteError) self->m_nWriteError = n < 0 ? errno : EIO;
      return AVERROR(self->m_nWriteError);
    }
    done += int(n);
  }
  return size;
}

int64_t CMuxWriter::Seek(void *opaque, int64_t offset, int whence) {
  auto *self = static_cast<CMuxWriter *>(opaque);
  // With this flag libavformat asks for the file's size and expects the position to stay where it
  // is.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(self->m_fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
  }
  // AVSEEK_FORCE is a libavformat hint that lseek does not know, so it is masked out.
  const off_t at = ::lseek(self->m_fd, off_t(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : int64_t(at);
}

HRESULT CMuxWriter::Open(MUX_CONTAINER container, int fd, std::string *pReason) {
  if (m_pFormat) return Fail(pReason, "the writer is already open", E_UNEXPECTED);
  const char *pMuxer = MuxerName(container);
  if (!pMuxer) return Fail(pReason, "no container chosen", E_INVALIDARG);
  if (fd < 0) return Fail(pReason, "no output to write to", E_INVALIDARG);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(pReason, std::string("cannot use the output: ") + std::strerror(errno));
  m_fd = fd;
  m_Container = container;
  // A file is rewritten in place (MP4's index moved to the front reads it
  // back from its first byte), so only one written from its start is
  // treated as a file: standard output appended to a log gets fragments.
  m_bSeekable = S_ISREG(st.st_mode) && ::lseek(fd, 0, SEEK_CUR) == 0;

  // MP4's second pass (the index moved to the front) reads the file back
  // by its name.
  const std::string url = "/proc/self/fd/" + std::to_string(fd);
  int err = avformat_alloc_output_context2(&m_pFormat, nullptr, pMuxer, url.c_str());
  if (err < 0 || !m_pFormat) return Fail(pReason, "cannot make a " + std::string(ContainerName(container)) + " muxer: " + AvError(err));
  // No version strings or random identifiers: the same recording always
  // gives the same file.
  m_pFormat->flags |= AVFMT_FLAG_BITEXACT;
  // libavformat may free or reallocate this buffer, so it has to come from av_malloc.
  auto *buffer = static_cast<unsigned char *>(av_malloc(kIoBufferSize));
  if (!buffer) return Fail(pReason, "out of memory", E_OUTOFMEMORY);
  m_pIo = avio_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, &CMuxWriter::WritePacket,
                             m_bSeekable ? &CMuxWriter::Seek : nullptr);
  if (!m_pIo) {
    // Without a context nothing else owns the buffer, and Close could not find it.
    av_free(buffer);
    return Fail(pReason, "out of memory", E_OUTOFMEMORY);
  }
  // With 0 here and no seek callback, the muxer knows it cannot go back to fill in sizes.
  m_pIo->seekable = m_bSeekable ? AVIO_SEEKABLE_NORMAL : 0;
  m_pFormat->pb = m_pIo;
  m_pFormat->flags |= AVFMT_FLAG_CUSTOM_IO;
  m_pPacket = av_packet_alloc();
  if (!m_pPacket) return Fail(pReason, "out of memory", E_OUTOFMEMORY);
  return S_OK;
}

HRESULT CMuxWriter::Start(const MUX_VIDEO_PARAMS &params, std::string *pReason) {
  if (!m_pFormat || m_bStarted) return Fail(pReason, "the writer is not ready for a header", E_UNEXPECTED);
  const AVCodecID codec = params.dwFileCode == FILECODE_H264    ? AV_CODEC_ID_H264
                          : params.dwFileCode == FILECODE_MPEG4 ? AV_CODEC_ID_MPEG4
                                                                : AV_CODEC_ID_NONE;
  const std::string name = ContainerName(m_Container);
  if (codec == AV_CODEC_ID_NONE) return Fail(pReason, "the video coding is neither H.264 nor MPEG-4", E_INVALIDARG);
  // Only 1 means the container holds the codec; 0 is a no and a negative value means libavformat
  // cannot tell, which is refused too.
  if (avformat_query_codec(m_pFormat->oformat, codec, FF_COMPLIANCE_NORMAL) != 1)
    return Fail(pReason, "the " + name + " container cannot hold " + avcodec_get_name(codec) + " video", E_INVALIDARG);

  AVStream *st = avformat_new_stream(m_pFormat, nullptr);
  if (!st) return Fail(pReason, "out of memory", E_OUTOFMEMORY);
  AVCodecParameters *par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = codec;
  par->width = params.nWidth;
  par->height = params.nHeight;
  par->format = AV_PIX_FMT_YUV420P;
  par->sample_aspect_ratio = AVRational{int(params.nAspectNum), int(params.nAspectDen)};
  // The muxer compares the stream's aspect with the codec parameters' and may reject a header
  // where they differ.
  st->sample_aspect_ratio = par->sample_aspect_ratio;
  if (!params.Extradata.empty()) {
    // The stream's parameters own this block and free it with the muxer, hence av_mallocz; the
    // zeroed tail is the padding libav readers expect.
    par->extradata = static_cast<uint8_t *>(av_mallocz(params.Extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return Fail(pReason, "out of memory", E_OUTOFMEMORY);
    std::memcpy(par->extradata, params.Extradata.data(), params.Extradata.size());
    par->extradata_size = int(params.Extradata.size());
  }
  // Matroska counts in milliseconds whatever it is asked; MP4 and MOV
  // keep the time base given, and 90 kHz holds every rate the recorders
  // make (40 ms is 3600 ticks) within what a 32-bit duration can carry.
  st->time_base = m_Container == MUX_MKV ? AVRational{1, 1000} : AVRational{1, 90000};
  if (params.nFramesPerSecond > 0) {
    st->avg_frame_rate = AVRational{int(params.nFramesPerSecond), 1};
    st->r_frame_rate = st->avg_frame_rate;
  }

  AVDictionary *options = nullptr;
  // A seekable file gets its index moved to the front. Other outputs get an empty index and
  // self-contained fragments, as nothing already written can be changed.
  if (m_Container != MUX_MKV)
    av_dict_set(&options, "movflags", m_bSeekable ? "+faststart" : "+frag_keyframe+empty_moov+default_base_moof", 0);
  int err = avformat_write_header(m_pFormat, &options);
  // The muxer hands back options it did not use, so the dictionary is freed on success and failure
  // alike.
  av_dict_free(&options);
  if (err < 0) {
    if (m_nWriteError) return Fail(pReason, std::string("cannot write: ") + std::strerror(m_nWriteError));
    return Fail(pReason, "cannot write the " + name + " header: " + AvError(err));
  }
  m_bStarted = true;
  // Lets the first picture have time 0, as Write requires more than the last time.
  m_llLastTs = -1;
  return S_OK;
}

HRESULT CMuxWriter::Write(const BYTE *p, DWORD cb, REFERENCE_TIME rtStart, REFERENCE_TIME rtDuration, BOOL bKey,
                          std::string *pReason) {
  if (!m_bStarted || m_bFinished) return Fail(pReason, "the writer has no header yet", E_UNEXPECTED);
  if (cb > DWORD(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return Fail(pReason, "a picture is too large", E_INVALIDARG);
  AVStream *st = m_pFormat->streams[0];
  av_packet_unref(m_pPacket);
  if (av_new_packet(m_pPacket, int(cb)) < 0) return Fail(pReason, "out of memory", E_OUTOFMEMORY);
  std::memcpy(m_pPacket->data, p, cb);
  // The stream's time base is read again here because writing the header may have changed it.
  // 400000 units become 40 in milliseconds or 3600 at 90 kHz.
  LONGLONG ts = av_rescale_q(rtStart, kSampleTimeBase, st->time_base);
  // Two pictures never share a time: the MP4 muxer refuses it and
  // players would drop one.
  if (ts <= m_llLastTs) ts = m_llLastTs + 1;
  LONGLONG duration = av_rescale_q(rtDuration, kSampleTimeBase, st->time_base);
  // Decoding and presentation time are equal, so pictures are shown in the order they are written.
  m_pPacket->pts = m_pPacket->dts = ts;
  // A duration that rounds to 0 in a coarse time base becomes one tick.
  m_pPacket->duration = duration > 0 ? duration : 1;
  m_pPacket->stream_index = 0;
  if (bKey) m_pPacket->flags |= AV_PKT_FLAG_KEY;
  const int err = av_write_frame(m_pFormat, m_pPacket);
  av_packet_unref(m_pPacket);
  if (err < 0) {
    if (m_nWriteError) return Fail(pReason, std::string("cannot write: ") + std::strerror(m_nWriteError));
    return Fail(pReason, "cannot write a picture: " + AvError(err));
  }
  // Moved on only after a successful write, and to the adjusted time: if two pictures both round
  // to 7, the second is written at 8 and the next must be at least 9.
  m_llLastTs = ts;
  ++m_cPackets;
  return S_OK;
}

HRESULT CMuxWriter::Finish(std::string *pReason) {
  if (!m_bStarted) return Fail(pReason, "no picture to write", E_UNEXPECTED);
  if (m_bFinished) return S_OK;
  m_bFinished = true;
  int err = av_write_trailer(m_pFormat);
  if (err >= 0) avio_flush(m_pIo);
  // avio_flush returns nothing, so a write failing in it shows only in m_nWriteError; that is why
  // this is checked even when the trailer call succeeded.
  if (m_nWriteError) return Fail(pReason, std::string("cannot write: ") + std::strerror(m_nWriteError));
  if (err < 0) return Fail(pReason, "cannot finish the " + std::string(ContainerName(m_Container)) + " file: " + AvError(err));
  return S_OK;
}
