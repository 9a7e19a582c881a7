// Video elementary streams as the recorder stores them: one packet per
// picture. Splitting uses libavcodec's parsers, so a picture's packet holds
// exactly the bytes the codec's own framing assigns to it (parameter sets
// and headers travel with the picture that follows them), and the packets
// laid end to end give back the stream byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace urvo::tools {

enum class Coding { kH264, kMpeg4 };

std::string_view CodingName(Coding coding);  // "h264" or "mpeg4"
std::optional<Coding> ParseCodingName(std::string_view name);

struct PictureSize {
  int width = 0;
  int height = 0;
};

struct Picture {
  std::vector<uint8_t> bytes;
  bool key = false;            // decodable without any earlier picture
  bool bidirectional = false;  // a B picture: needs a later picture, so decoding it waits
};

// Decides the coding from the start codes in the first part of the stream;
// nullopt when it looks like neither.
std::optional<Coding> DetectCoding(std::span<const uint8_t> stream);

// Splits the stream into pictures. Throws ToolError (naming `source`) when
// the parser finds no picture at all.
std::vector<Picture> SplitPictures(std::span<const uint8_t> stream, Coding coding,
                                   const std::string &source);

// The frame rate the stream's own headers give (H.264 timing info, the
// MPEG-4 VOL's fixed rate) as a fraction; 0/0 when they give none.
struct FrameRate {
  int num = 0, den = 0;
};
FrameRate StreamFrameRate(std::span<const uint8_t> stream, Coding coding);

// The picture size the stream's own sequence headers give, found by
// decoding its first pictures. Throws ToolError naming `source` if no
// decoder can tell.
PictureSize CodedPictureSize(std::span<const Picture> pictures, Coding coding, const std::string &source);

}  // namespace urvo::tools
