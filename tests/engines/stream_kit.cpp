/*
 * Turns media files into test input and expected output. One path cuts an elementary stream into
 * coded pictures, wraps these in packet headers and puts a sample header in front, giving the
 * bytes a decoder under test receives. The other path has the ffmpeg program decode the same file
 * to raw pictures, which a byte comparison can then hold against the decoder's output. The helpers
 * share no state, and failures to open, parse or launch are thrown as exceptions.
 */
#include "tests/engines/stream_kit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "demux/records.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace streamkit {

std::string DataPath(const std::string &name) { return std::string(URVO_DATA_DIR) + "/" + name; }

static Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Bytes> SplitElementaryStream(const std::string &path, Codec codec) {
  const Bytes file = ReadFile(path);
  const AVCodecID id = codec == Codec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_MPEG4;
  std::unique_ptr<AVCodecParserContext, void (*)(AVCodecParserContext *)> parser(
      av_parser_init(id), av_parser_close);
  const AVCodec *decoder = avcodec_find_decoder(id);
  AVCodecContext *raw = avcodec_alloc_context3(decoder);
  // avcodec_free_context takes the address of the pointer, so the deleter passes its own by-value
  // copy.
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext *)> ctx(raw, [](AVCodecContext *c) {
    avcodec_free_context(&c);
  });
  if (!parser || !ctx) throw std::runtime_error("no parser");

  // The parser may read a little past what it is given.
  Bytes padded(file);
  padded.resize(file.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::vector<Bytes> packets;
  const uint8_t *p = padded.data();
  // The padding is left out of the count, so the zero bytes are never parsed as stream data.
  int left = int(file.size());
  for (;;) {
    uint8_t *out = nullptr;
    int outSize = 0;
    const int used = av_parser_parse2(parser.get(), ctx.get(), &out, &outSize, p, left,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) throw std::runtime_error("parser failed");
    // The output may lie in the parser's own buffer, which the next call can reuse, so it is
    // copied now.
    if (outSize > 0) packets.emplace_back(out, out + outSize);
    // With no input left, a call flushes the parser. The last picture has no successor to mark its
    // end and comes out this way, so the loop ends only once a flush yields nothing.
    if (left == 0 && outSize == 0) break;
    p += used;
    left -= used;
  }
  return packets;
}

std::vector<Bytes> ReferencePictures(const std::string &path, int width, int height) {
  const std::string cmd = "ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt yuv420p -";
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run ffmpeg");
  const size_t lumaBytes = size_t(width) * height, chromaBytes = lumaBytes / 4;
  // At 352x288 this is 101376 luma bytes plus twice 25344 chroma bytes, 152064 in all.
  const size_t frameBytes = lumaBytes + 2 * chromaBytes;
  std::vector<Bytes> pictures;
  Bytes frame(frameBytes);
  // A short read ends the loop, so an incomplete last frame is not returned.
  while (std::fread(frame.data(), 1, frameBytes, pipe.get()) == frameBytes) {
    Bytes yv12(frameBytes);
    std::memcpy(yv12.data(), frame.data(), lumaBytes);
    // yuv420p stores Cb before Cr and YV12 the reverse, so the two chroma planes change places.
    std::memcpy(yv12.data() + lumaBytes, frame.data() + lumaBytes + chromaBytes, chromaBytes);
    std::memcpy(yv12.data() + lumaBytes + chromaBytes, frame.data() + lumaBytes, chromaBytes);
    pictures.push_back(std::move(yv12));
  }
  return pictures;
}

void AppendPacket(Bytes &group, const Bytes &payload, uint16_t packetType) {
  PacketHeader h;
  h.wPacketType = packetType;
  h.dwBlockSize = DWORD(payload.size());
  // Sized once and filled in place: g++ 12 at -O3 misreads an insert
  // behind a resize as an overrun.
  const size_t at = group.size();
  group.resize(at + PacketHeader::kSize + payload.size());
  h.Store(group.data() + at);
  std::copy(payload.begin(), payload.end(), group.begin() + ptrdiff_t(at + PacketHeader::kSize));
}

Bytes VideoPackets(const std::vector<Bytes> &payloads, size_t first, size_t count,
                   uint16_t packetType) {
  Bytes group;
  // The range is clipped to the payloads: with 5 of them, first 3 and count 4 gives numbers 3 and
  // 4.
  for (size_t i = first; i < first + count && i < payloads.size(); ++i)
    AppendPacket(group, payloads[i], packetType);
  return group;
}

Bytes VideoSample(uint32_t pictureCount, uint32_t pictureNumber, const Bytes &packets) {
  VideoSampleHeader h;
  h.dwPictureCount = pictureCount;
  h.dwPictureNumber = pictureNumber;
  h.dwGroupType = 0x10001;
  h.dwQuantValue1 = 4;
  h.dwQuantValue2 = 5;
  h.dwQuantValue3 = 6;
  h.dwFramesPerSecond = 25;
  Bytes sample(VideoSampleHeader::kSize + packets.size());
  h.Store(sample.data());
  std::copy(packets.begin(), packets.end(), sample.begin() + VideoSampleHeader::kSize);
  return sample;
}

// Widening before multiplying keeps the product out of int range limits; 4x2 gives 12 bytes.
size_t PictureBytes(int width, int height) { return size_t(width) * height * 3 / 2; }

// The length comes from want alone, so got must point to at least that many bytes.
std::string FirstDifference(const uint8_t *got, const Bytes &want) {
  for (size_t i = 0; i < want.size(); ++i) {
    if (got[i] != want[i]) {
      std::ostringstream s;
      s << "byte " << i << ": got " << int(got[i]) << ", want " << int(want[i]);
      return s.str();
    }
  }
  return "";
}

}  // namespace streamkit
