// Test helpers shared by the engine and adapter tests: elementary streams
// cut into one packet per picture by libavcodec's parser, groups built
// from them in the recorder's packet layout, and ffmpeg's own decode of
// the same stream as the reference to compare with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace streamkit {

using Bytes = std::vector<uint8_t>;

enum class Codec { Mpeg4, H264 };

std::string DataPath(const std::string &name);

// One payload per picture, in stream order.
std::vector<Bytes> SplitElementaryStream(const std::string &path, Codec codec);

// ffmpeg's decode of the file, every picture reordered to YV12 (Y, Cr, Cb).
std::vector<Bytes> ReferencePictures(const std::string &path, int width, int height);

// The group's video packets: a 20-byte packet header (type 4099 unless
// given) before each payload.
Bytes VideoPackets(const std::vector<Bytes> &payloads, size_t first, size_t count,
                   uint16_t packetType = 4099);
void AppendPacket(Bytes &group, const Bytes &payload, uint16_t packetType);

// A video sample: the 32-byte sample header and the group's packets.
Bytes VideoSample(uint32_t pictureCount, uint32_t pictureNumber, const Bytes &packets);

size_t PictureBytes(int width, int height);

// Byte-wise comparison that reports where two pictures first differ.
std::string FirstDifference(const uint8_t *got, const Bytes &want);

}  // namespace streamkit
