#include "tools/common/elementary.h"

#include <memory>

#include "tools/common/files.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace urvo::tools {

std::string_view CodingName(Coding coding) { return coding == Coding::kH264 ? "h264" : "mpeg4"; }

std::optional<Coding> ParseCodingName(std::string_view name) {
  if (name == "h264") return Coding::kH264;
  if (name == "mpeg4") return Coding::kMpeg4;
  return std::nullopt;
}

std::optional<Coding> DetectCoding(std::span<const uint8_t> stream) {
  // Look at the start codes 00 00 01 xx of the first 256 KB. An H.264 NAL
  // header never has its top bit set, while every MPEG-4 picture starts with
  // 00 00 01 B6; an H.264 stream needs a sequence parameter set and a slice.
  const size_t limit = std::min<size_t>(stream.size(), 256 * 1024);
  bool vop = false, top_bit = false, sps = false, slice = false;
  for (size_t i = 0; i + 3 < limit; ++i) {
    if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) continue;
    const uint8_t code = stream[i + 3];
    if (code == 0xB6) vop = true;
    if (code & 0x80) top_bit = true;
    const int nal_type = code & 0x1F;
    if (nal_type == 7) sps = true;
    if (nal_type == 1 || nal_type == 5) slice = true;
  }
  if (vop) return Coding::kMpeg4;
  if (!top_bit && sps && slice) return Coding::kH264;
  return std::nullopt;
}

namespace {

struct ParserDeleter {
  void operator()(AVCodecParserContext *p) const { av_parser_close(p); }
};
struct ContextDeleter {
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};

// MPEG-4 parsers report the picture type only once a VOL has been seen;
// reading the VOP header ourselves is simpler and always available.
bool Mpeg4PictureIsKey(std::span<const uint8_t> picture) {
  for (size_t i = 0; i + 4 < picture.size(); ++i) {
    if (picture[i] == 0 && picture[i + 1] == 0 && picture[i + 2] == 1 && picture[i + 3] == 0xB6) {
      return (picture[i + 4] >> 6) == 0;  // vop_coding_type 0: intra
    }
  }
  return false;
}

bool H264PictureIsKey(std::span<const uint8_t> picture) {
  for (size_t i = 0; i + 3 < picture.size(); ++i) {
    if (picture[i] == 0 && picture[i + 1] == 0 && picture[i + 2] == 1 && (picture[i + 3] & 0x1F) == 5) {
      return true;  // an IDR slice
    }
  }
  return false;
}

}  // namespace

std::vector<Picture> SplitPictures(std::span<const uint8_t> stream, Coding coding,
                                   const std::string &source) {
  const AVCodecID id = coding == Coding::kH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_MPEG4;
  std::unique_ptr<AVCodecParserContext, ParserDeleter> parser(av_parser_init(id));
  const AVCodec *codec = avcodec_find_decoder(id);
  std::unique_ptr<AVCodecContext, ContextDeleter> context(avcodec_alloc_context3(codec));
  if (!parser || !context) throw ToolError(source + ": libavcodec has no parser for " + std::string(CodingName(coding)));

  std::vector<Picture> pictures;
  auto take = [&](const uint8_t *data, int size) {
    if (size <= 0) return;
    Picture picture;
    picture.bytes.assign(data, data + size);
    picture.key = coding == Coding::kH264 ? H264PictureIsKey(picture.bytes) : Mpeg4PictureIsKey(picture.bytes);
    picture.bidirectional = parser->pict_type == AV_PICTURE_TYPE_B;
    pictures.push_back(std::move(picture));
  };

  // The parser may read a little past what it is given; feed it from a copy
  // with the padding libavcodec asks for.
  std::vector<uint8_t> padded(stream.begin(), stream.end());
  padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const uint8_t *cursor = padded.data();
  size_t left = stream.size();
  while (left > 0) {
    uint8_t *out = nullptr;
    int out_size = 0;
    const int chunk = int(std::min<size_t>(left, 1 << 20));
    const int used = av_parser_parse2(parser.get(), context.get(), &out, &out_size, cursor, chunk,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) throw ToolError(source + ": the " + std::string(CodingName(coding)) + " parser failed");
    take(out, out_size);
    cursor += used;
    left -= size_t(used);
  }
  for (;;) {  // drain: the last picture comes out only at the end
    uint8_t *out = nullptr;
    int out_size = 0;
    av_parser_parse2(parser.get(), context.get(), &out, &out_size, nullptr, 0, AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, 0);
    if (out_size <= 0) break;
    take(out, out_size);
  }
  if (pictures.empty()) {
    throw ToolError(source + ": no " + std::string(CodingName(coding)) + " picture found in the stream");
  }
  return pictures;
}

FrameRate StreamFrameRate(std::span<const uint8_t> stream, Coding coding) {
  const AVCodecID id = coding == Coding::kH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_MPEG4;
  std::unique_ptr<AVCodecParserContext, ParserDeleter> parser(av_parser_init(id));
  const AVCodec *codec = avcodec_find_decoder(id);
  std::unique_ptr<AVCodecContext, ContextDeleter> context(avcodec_alloc_context3(codec));
  if (!parser || !context) return {};
  // H.264 counts its timing in fields; the decoder says so when it opens,
  // the parser alone needs telling.
  if (coding == Coding::kH264) context->ticks_per_frame = 2;
  // The headers come first; a few hundred kilobytes hold them.
  std::vector<uint8_t> padded(stream.begin(), stream.begin() + long(std::min<size_t>(stream.size(), 1 << 19)));
  const size_t size = padded.size();
  padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const uint8_t *cursor = padded.data();
  size_t left = size;
  while (left > 0 && context->framerate.num <= 0) {
    uint8_t *out = nullptr;
    int out_size = 0;
    const int used = av_parser_parse2(parser.get(), context.get(), &out, &out_size, cursor, int(left), AV_NOPTS_VALUE,
                                      AV_NOPTS_VALUE, 0);
    if (used <= 0) break;
    cursor += used;
    left -= size_t(used);
  }
  if (context->framerate.num <= 0 || context->framerate.den <= 0) return {};
  return {context->framerate.num, context->framerate.den};
}

}  // namespace urvo::tools

namespace urvo::tools {

namespace {

struct FrameDeleter {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};

}  // namespace

PictureSize CodedPictureSize(std::span<const Picture> pictures, Coding coding, const std::string &source) {
  const AVCodecID id = coding == Coding::kH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_MPEG4;
  const AVCodec *codec = avcodec_find_decoder(id);
  std::unique_ptr<AVCodecContext, ContextDeleter> context(codec ? avcodec_alloc_context3(codec) : nullptr);
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  if (!context || !frame || !packet) throw ToolError(source + ": no " + std::string(CodingName(coding)) + " decoder");
  context->thread_count = 1;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) {
    throw ToolError(source + ": cannot open the " + std::string(CodingName(coding)) + " decoder");
  }
  // A few pictures are enough: the first one carries the sequence headers.
  for (size_t i = 0; i < pictures.size() && i < 4; ++i) {
    std::vector<uint8_t> padded(pictures[i].bytes);
    padded.resize(padded.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = padded.data();
    packet->size = int(pictures[i].bytes.size());
    const int sent = avcodec_send_packet(context.get(), packet.get());
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0) continue;
    if (avcodec_receive_frame(context.get(), frame.get()) == 0) return {frame->width, frame->height};
  }
  avcodec_send_packet(context.get(), nullptr);
  if (avcodec_receive_frame(context.get(), frame.get()) == 0) return {frame->width, frame->height};
  throw ToolError(source + ": no picture of the stream could be decoded to find its size");
}

}  // namespace urvo::tools
