// Cutting groups into timed samples: the cheat audio, the two clocks and
// their corrections, and what each sink failure costs.
#include <gtest/gtest.h>

#include <cstring>

#include "framework/debug.h"
#include "tests/demux/test_demux.h"

namespace {

// Hands hand-built groups to DeliverGroup and checks the samples that reach the audio and video
// outputs. A group's audio blocks go out first, then its pictures, and each sample moves its own
// clock, m_rtAudio or m_rtVideo, on by its duration. The clocks, m_bCheatAudio and m_bManyAudio
// carry over from group to group, so tests set them, reset them or start a new demux. Buffer
// counts, sample sizes and results set on the demux make a chosen step fail. B is 40 ms in units
// of 100 ns: one audio block, or one picture at 25 per second.
constexpr REFERENCE_TIME B = 400000;

// debug collects lines for the whole test, so those of earlier groups count too.
struct Packetiser : ::testing::Test {
  TestDemux demux;
  CDebugCapture debug;
  // File play keeps the net level out of the timing; durations then depend only on the rate code
  // and the distance between the clocks.
  void Use(WORD streamType, DWORD audioFormat = audio_adpcm) {
    demux.SetHeader(MakeHeader(streamType, audioFormat));
    demux.UseFilePlay();
  }
  // Goes straight to DeliverGroup, with no scan and no first-group rule before it. The extent
  // points into group, with the body after the 48-byte group header, so the bytes must live until
  // the call returns.
  HRESULT Deliver(const Bytes &group) {
    Extent e{group.data(), group.data() + 48, group.data() + group.size()};
    return demux.DeliverGroup(e);
  }
};

TEST_F(Packetiser, WorkedExampleAfterStop) {
  Use(STREAM_BOTH);
  GroupSpec g;
  g.groupType = 4097;
  g.quant[0] = 7;
  g.quant[1] = 8;
  g.quant[2] = 9;
  const PacketSpec p1 = Picture(300, 1), p2 = Picture(200, 2, 4100), p3 = Picture(100, 3, 4101);
  const PacketSpec a1 = AudioBlock(160, 4), a2 = AudioBlock(160, 5, 4098);
  g.packets = {p1, a1, p2, a2, p3};  // kinds interleaved
  const Bytes group = BuildGroup(g);
  ASSERT_EQ(Deliver(group), S_OK);

  const auto audio = demux.Outputs(OUTPUT_AUDIO);
  ASSERT_EQ(audio.size(), 3u);
  // The cheat audio.
  EXPECT_EQ(audio[0].bytes.size(), 176u);
  EXPECT_EQ(LoadLE32(audio[0].bytes.data()), 4098u);
  // The payload is one block of 0x0F behind a 16-byte sample header: 16 + 160 = 176 bytes.
  EXPECT_EQ(Bytes(audio[0].bytes.begin() + 16, audio[0].bytes.end()), Bytes(160, 0x0F));
  EXPECT_EQ(audio[0].start, 0);
  EXPECT_EQ(audio[0].stop, B);
  // A1 and A2, payloads only, after the 200 ms jump.
  for (int i = 0; i < 2; ++i) {
    const PacketSpec &a = i == 0 ? a1 : a2;
    EXPECT_EQ(LoadLE32(audio[1 + i].bytes.data()), a.type);
    EXPECT_EQ(Bytes(audio[1 + i].bytes.begin() + 16, audio[1 + i].bytes.end()), a.payload);
    // The cheat sample stops at B, yet the audio clock goes on from 5 * B = 2000000. The two real
    // blocks then bring it to 7 * B.
    EXPECT_EQ(audio[1 + i].start, (5 + i) * B);
    EXPECT_EQ(audio[1 + i].stop, (6 + i) * B);
  }

  Bytes videoPackets = PacketBytes(p1);
  Append(videoPackets, PacketBytes(p2));
  Append(videoPackets, PacketBytes(p3));
  const auto video = demux.Outputs(OUTPUT_VIDEO);
  ASSERT_EQ(video.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    const Delivered &v = video[k];
    const VideoSampleHeader h = VideoSampleHeader::Load(v.bytes.data());
    EXPECT_EQ(h.dwPictureCount, 3u);
    EXPECT_EQ(h.dwPictureNumber, DWORD(k + 1));
    EXPECT_EQ(h.dwGroupType, 4097u);
    EXPECT_EQ(h.dwQuantValue1, 7u);
    EXPECT_EQ(h.dwQuantValue2, 8u);
    EXPECT_EQ(h.dwQuantValue3, 9u);
    EXPECT_EQ(h.dwFramesPerSecond, 25u);
    EXPECT_EQ(h.dwMarker, 1u);
    // Each sample holds all three picture packets with their headers; dwPictureNumber, counted
    // from 1, tells which picture the sample stands for.
    EXPECT_EQ(Bytes(v.bytes.begin() + 32, v.bytes.end()), videoPackets);
    EXPECT_TRUE(v.timed);
    // The audio clock already stands at 7 * B = 2800000 when the first picture is timed. That lead
    // is within the 3200000 the drift correction allows, so each picture keeps its length of B.
    EXPECT_EQ(v.start, k * B);
    EXPECT_EQ(v.stop, (k + 1) * B);
  }
  for (const Delivered &d : demux.delivered) {
    EXPECT_TRUE(d.sync);
    EXPECT_FALSE(d.preroll);
    EXPECT_FALSE(d.discontinuity);
  }
  // Audio goes out before video.
  EXPECT_EQ(demux.delivered[2].output, OUTPUT_AUDIO);
  EXPECT_EQ(demux.delivered[3].output, OUTPUT_VIDEO);
  EXPECT_EQ(demux.m_rtAudio, 7 * B);
  EXPECT_EQ(demux.m_rtVideo, 3 * B);
  EXPECT_TRUE(demux.AllReleasedOnce());
  EXPECT_TRUE(demux.pauses.empty());
  EXPECT_EQ(debug.Lines(), (std::vector<std::string>{"Splitter : audio_adpcm block_size = 160",
                                                     "Splitter : send cheat audio"}));

  // The same group again: no cheat audio, both clocks go on.
  demux.delivered.clear();
  ASSERT_EQ(Deliver(group), S_OK);
  const auto audio2 = demux.Outputs(OUTPUT_AUDIO);
  ASSERT_EQ(audio2.size(), 2u);
  EXPECT_EQ(audio2[0].start, 7 * B);
  EXPECT_EQ(demux.Outputs(OUTPUT_VIDEO)[0].start, 3 * B);
  EXPECT_EQ(debug.Count("Splitter : send cheat audio"), 1u);

  // After a flush the clocks restart, still with no cheat audio; after a stop it comes back.
  demux.ResetForEndFlush();
  demux.delivered.clear();
  Deliver(group);
  EXPECT_EQ(demux.Outputs(OUTPUT_AUDIO).size(), 2u);
  // With no cheat sample there is no jump either, so the first block starts at 0.
  EXPECT_EQ(demux.Outputs(OUTPUT_AUDIO)[0].start, 0);
  demux.ResetForStop();
  demux.delivered.clear();
  Deliver(group);
  EXPECT_EQ(demux.Outputs(OUTPUT_AUDIO).size(), 3u);
  EXPECT_TRUE(demux.AllReleasedOnce());
}

TEST_F(Packetiser, CheatAudioBlockByFormat) {
  struct Case {
    // The audio format in the header, which alone chooses the block size. 0 counts as ADPCM, and
    // 4099 gives the same block as audio_g722_24.
    DWORD stored;
    size_t block;
    const char *line;
  } cases[] = {
      {0, 160, "Splitter : audio_adpcm block_size = 160"},
      {audio_adpcm, 160, "Splitter : audio_adpcm block_size = 160"},
      {audio_g722_16, 80, "Splitter : audio_g722_16 block_size = 80"},
      {4099, 120, "Splitter : audio_g722_24 block_size = 120"},
      {audio_g722_24, 120, "Splitter : audio_g722_24 block_size = 120"},
      {audio_g722_32, 160, "Splitter : audio_g722_32 block_size = 160"},
      {7, 160, "Splitter : unknow Stream Type"},  // a dummy of the ADPCM size
  };
  for (const Case &c : cases) {
    TestDemux d;
    d.SetHeader(MakeHeader(STREAM_VIDEO, c.stored));
    d.UseFilePlay();
    // Made after the header and play mode are set, so the lines expected below are those
    // DeliverGroup writes.
    CDebugCapture capture;
    GroupSpec g;
    g.packets = {Picture(10, 1)};
    const Bytes group = BuildGroup(g);
    d.DeliverGroup({group.data(), group.data() + 48, group.data() + group.size()});
    const auto audio = d.Outputs(OUTPUT_AUDIO);
    ASSERT_EQ(audio.size(), 1u) << c.stored;  // whatever the stream type
    EXPECT_EQ(audio[0].bytes.size(), 16 + c.block);
    EXPECT_EQ(LoadLE32(audio[0].bytes.data()), 4098u);
    EXPECT_EQ(Bytes(audio[0].bytes.begin() + 16, audio[0].bytes.end()), Bytes(c.block, 0x0F));
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{c.line, "Splitter : send cheat audio"}));
  }
}

TEST_F(Packetiser, CheatAudioWithoutASampleIsGivenUp) {
  Use(STREAM_BOTH);
  GroupSpec g;
  g.packets = {Picture(10, 1)};
  const Bytes group = BuildGroup(g);
  // With no audio buffer the flag is cleared though nothing was sent, the audio clock makes no
  // jump, and the picture still goes.
  demux.buffersLeft[OUTPUT_AUDIO] = 0;
  Deliver(group);
  EXPECT_FALSE(demux.m_bCheatAudio);
  EXPECT_EQ(demux.m_rtAudio, 0);
  EXPECT_EQ(demux.Outputs(OUTPUT_VIDEO).size(), 1u);

  // Sets m_bCheatAudio again, so the next group makes a second attempt, which is to fail at the
  // sample's pointer.
  demux.ResetForStop();
  demux.buffersLeft[OUTPUT_AUDIO] = -1;
  demux.pointerResult[OUTPUT_AUDIO] = E_FAIL;
  Deliver(group);
  EXPECT_FALSE(demux.m_bCheatAudio);
  EXPECT_TRUE(demux.Outputs(OUTPUT_AUDIO).empty());
  EXPECT_TRUE(demux.AllReleasedOnce());
  EXPECT_EQ(debug.Count("Splitter : send cheat audio"), 0u);
}

TEST_F(Packetiser, GroupsWithOnlyOneKind) {
  Use(STREAM_BOTH);
  // Otherwise a cheat sample would go before the group's own four and the count would be five.
  demux.m_bCheatAudio = FALSE;
  GroupSpec audioOnly;
  for (int i = 0; i < 4; ++i) audioOnly.packets.push_back(AudioBlock(80, i));
  Deliver(BuildGroup(audioOnly));
  EXPECT_EQ(demux.Outputs(OUTPUT_AUDIO).size(), 4u);
  EXPECT_TRUE(demux.Outputs(OUTPUT_VIDEO).empty());
  // Four audio blocks in one group set the flag; the three in fewAudio clear it.
  EXPECT_TRUE(demux.m_bManyAudio);
  GroupSpec videoOnly;
  videoOnly.packets = {Picture(10, 1)};
  Deliver(BuildGroup(videoOnly));
  EXPECT_TRUE(demux.m_bManyAudio);  // a group without audio leaves it
  GroupSpec fewAudio;
  fewAudio.packets = {AudioBlock(80, 1), AudioBlock(80, 2), AudioBlock(80, 3), Picture(10, 1)};
  Deliver(BuildGroup(fewAudio));
  EXPECT_FALSE(demux.m_bManyAudio);
}

TEST_F(Packetiser, ManyAudioGroupsGiveUntimedPicturesWithPauses) {
  Use(STREAM_BOTH);
  demux.m_bCheatAudio = FALSE;
  GroupSpec many;
  many.packets = {AudioBlock(80, 1), AudioBlock(80, 2), AudioBlock(80, 3), AudioBlock(80, 4), Picture(10, 1),
                  Picture(10, 2)};
  Deliver(BuildGroup(many));
  auto video = demux.Outputs(OUTPUT_VIDEO);
  ASSERT_EQ(video.size(), 2u);
  EXPECT_FALSE(video[0].timed);
  EXPECT_FALSE(video[1].timed);
  // Each untimed picture brings its own pause of 20 ms. A timed one in file play brings none, so
  // the count below stops at three.
  EXPECT_EQ(demux.pauses, (std::vector<DWORD>{20, 20}));
  EXPECT_EQ(demux.m_rtVideo, 2 * B);  // the clock runs on all the same

  // Only pictures: still untimed, until a group with one to three blocks.
  GroupSpec pictures;
  pictures.packets = {Picture(10, 3)};
  Deliver(BuildGroup(pictures));
  EXPECT_FALSE(demux.Outputs(OUTPUT_VIDEO).back().timed);
  GroupSpec few;
  // One block is enough to clear the flag, and it already counts for the picture in the same
  // group.
  few.packets = {AudioBlock(80, 1), Picture(10, 4)};
  Deliver(BuildGroup(few));
  EXPECT_TRUE(demux.Outputs(OUTPUT_VIDEO).back().timed);
  EXPECT_EQ(demux.pauses.size(), 3u);

  // In a video-only stream many audio blocks change nothing.
  TestDemux videoStream;
  videoStream.SetHeader(MakeHeader(STREAM_VIDEO));
  videoStream.UseFilePlay();
  const Bytes g = BuildGroup(many);
  videoStream.DeliverGroup({g.data(), g.data() + 48, g.data() + g.size()});
  EXPECT_TRUE(videoStream.Outputs(OUTPUT_VIDEO).back().timed);
  EXPECT_TRUE(videoStream.pauses.empty());
}

TEST_F(Packetiser, PictureDurationByFrameRateCode) {
  struct Case {
    DWORD code;
    // 10000000 / (code - 4096), cut to a whole number: 30 gives 333333, and the second picture
    // stops at 666666. A code of 4096 or less gives 0, so both pictures start and stop at 0.
    REFERENCE_TIME duration;
  } cases[] = {
      {4096 + 25, 400000}, {4096 + 30, 333333}, {4096 + 1, 10000000},
      {4095, 0},           {4096, 0},           {0, 0},
  };
  for (const Case &c : cases) {
    TestDemux d;
    d.SetHeader(MakeHeader(STREAM_VIDEO));
    d.UseFilePlay();
    GroupSpec g;
    g.frameRateCode = c.code;
    g.packets = {Picture(10, 1), Picture(10, 2)};
    const Bytes group = BuildGroup(g);
    d.DeliverGroup({group.data(), group.data() + 48, group.data() + group.size()});
    const auto video = d.Outputs(OUTPUT_VIDEO);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].start, 0) << c.code;
    EXPECT_EQ(video[0].stop, c.duration) << c.code;
    EXPECT_EQ(video[1].start, c.duration) << c.code;
    EXPECT_EQ(video[1].stop, 2 * c.duration) << c.code;
    // The header carries the plain unsigned difference even where the duration is 0: code 4095
    // wraps round to 0xFFFFFFFF.
    EXPECT_EQ(VideoSampleHeader::Load(video[0].bytes.data()).dwFramesPerSecond, c.code - 4096) << c.code;
  }
}

// One picture timed with the clocks set as given.
struct ClockCase {
  WORD streamType;
  bool netPlay;
  DWORD level;
  // The drift correction looks at the difference between the two; the net rules also depend on
  // whether audio is 0.
  REFERENCE_TIME video, audio;
  REFERENCE_TIME duration;  // of the picture
  // Expected in net play at a level of 81920 or less, whichever rule sets the duration.
  bool pause3ms;
};

TEST(VideoClock, CorrectionsAtTheirBoundaries) {
  // Drift: audio more than 3200000 ahead adds 100000 to the picture, video more than 1600000 ahead
  // takes 100000 off, and the limits themselves change nothing. With video at 1600006 and audio at
  // 5 the lead is 1600001, so the picture lasts 300000. Net: a level up to 10240 adds 100000, one
  // from 512000 takes it off, and those between leave B. In an audio stream the low level adds
  // nothing.
  const ClockCase cases[] = {
      // Drift correction, stream of both.
      {STREAM_BOTH, false, 0, 0, 3200001, B + 100000, false},
      {STREAM_BOTH, false, 0, 0, 3200000, B, false},
      {STREAM_BOTH, false, 0, 1600001 + 5, 5, B - 100000, false},
      {STREAM_BOTH, false, 0, 1600000 + 5, 5, B, false},
      // ...which takes over from the net rules while audio runs.
      {STREAM_BOTH, true, 100, 1000, 1000, B, true},
      {STREAM_BOTH, true, 100, 0, 3200001, B + 100000, true},
      // Net play rules, once audio is 0 or in a video-only stream.
      {STREAM_BOTH, true, 10240, 0, 0, B + 100000, true},
      {STREAM_VIDEO, true, 10240, 800, 800, B + 100000, true},
      {STREAM_VIDEO, true, 10241, 0, 0, B, true},
      {STREAM_VIDEO, true, 81920, 0, 0, B, true},
      {STREAM_VIDEO, true, 81921, 0, 0, B, false},
      {STREAM_VIDEO, true, 511999, 0, 0, B, false},
      {STREAM_VIDEO, true, 512000, 0, 0, B - 100000, false},
      {STREAM_VIDEO, true, 0xFFFFFFFF, 0, 0, B - 100000, false},  // unsigned
      {STREAM_AUDIO, true, 10240, 0, 400, B, true},
      {STREAM_VIDEO, false, 10240, 0, 0, B, false},
  };
  for (const ClockCase &c : cases) {
    TestDemux d;
    d.SetHeader(MakeHeader(c.streamType));
    if (c.netPlay)
      d.UseNetPlay(c.level);
    else
      d.UseFilePlay();
    // Cheat audio would move the audio clock before the picture is timed, and the case would not
    // start from its own values.
    d.m_bCheatAudio = FALSE;
    d.m_rtVideo = c.video;
    d.m_rtAudio = c.audio;
    GroupSpec g;
    g.packets = {Picture(10, 1)};
    const Bytes group = BuildGroup(g);
    d.DeliverGroup({group.data(), group.data() + 48, group.data() + group.size()});
    const auto video = d.Outputs(OUTPUT_VIDEO);
    ASSERT_EQ(video.size(), 1u);
    const std::string what = std::to_string(c.streamType) + " net " + std::to_string(c.netPlay) + " level " +
                             std::to_string(c.level) + " v " + std::to_string(c.video) + " a " +
                             std::to_string(c.audio);
    // A correction moves only the stop time. The clock takes over that stop, so the next picture
    // would start there.
    EXPECT_EQ(video[0].start, c.video) << what;
    EXPECT_EQ(video[0].stop - video[0].start, c.duration) << what;
    EXPECT_EQ(d.m_rtVideo, video[0].stop) << what;
    EXPECT_EQ(d.pauses, c.pause3ms ? std::vector<DWORD>{3} : std::vector<DWORD>{}) << what;
  }
}

TEST(VideoClock, ShorteningNeverRunsTheClockBackwards) {
  struct Case {
    DWORD frameRateCode;
    REFERENCE_TIME duration;  // of each picture at a high net level
  } cases[] = {
      {FRAME_RATE_BASE + 25, B - 100000},
      {FRAME_RATE_BASE + 100, 0},  // 100000 - 100000
      {FRAME_RATE_BASE + 200, 0},  // 50000 would end 50000 before it starts
      {FRAME_RATE_BASE, 0},
      {FRAME_RATE_BASE - 1, 0},
  };
  for (const Case &c : cases) {
    TestDemux d;
    d.SetHeader(MakeHeader(STREAM_VIDEO));
    // The lowest level that shortens pictures. Each loses 100000, but the result is held at 0, so
    // a stop never comes before its start.
    d.UseNetPlay(512000);
    d.m_bCheatAudio = FALSE;
    d.m_rtVideo = 4000000;
    GroupSpec g;
    g.frameRateCode = c.frameRateCode;
    g.packets = {Picture(10, 1), Picture(10, 2), Picture(10, 3)};
    const Bytes group = BuildGroup(g);
    d.DeliverGroup({group.data(), group.data() + 48, group.data() + group.size()});
    const auto video = d.Outputs(OUTPUT_VIDEO);
    ASSERT_EQ(video.size(), 3u);
    // Each picture must start where the last one stopped. At 25 per second they start at 4000000,
    // 4300000 and 4600000, and the clock ends at 4900000.
    REFERENCE_TIME expectedStart = 4000000;
    for (const auto &s : video) {
      EXPECT_EQ(s.start, expectedStart) << c.frameRateCode;
      EXPECT_EQ(s.stop - s.start, c.duration) << c.frameRateCode;
      expectedStart = s.stop;
    }
    EXPECT_EQ(d.m_rtVideo, expectedStart);
  }
}

TEST(AudioClock, NetPlayStretchesBlocksAtALowLevel) {
  struct Case {
    bool netPlay;
    DWORD level;
    // In net play a level up to 51200 makes each block 100000 longer, 500000 in all; 51201 leaves
    // it at B. File play does not stretch.
    REFERENCE_TIME duration;
  } cases[] = {{true, 51200, B + 100000}, {true, 0, B + 100000}, {true, 51201, B}, {false, 0, B}};
  for (const auto &c : cases) {
    TestDemux d;
    d.SetHeader(MakeHeader(STREAM_AUDIO));
    c.netPlay ? d.UseNetPlay(c.level) : d.UseFilePlay();
    d.m_bCheatAudio = FALSE;
    GroupSpec g;
    g.packets = {AudioBlock(160, 1), AudioBlock(160, 2)};
    const Bytes group = BuildGroup(g);
    d.DeliverGroup({group.data(), group.data() + 48, group.data() + group.size()});
    const auto audio = d.Outputs(OUTPUT_AUDIO);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0].start, 0);
    EXPECT_EQ(audio[0].stop, c.duration) << c.level;
    EXPECT_EQ(audio[1].start, c.duration) << c.level;
    // The stretch stays in the clock: two blocks at a low level bring it to 1000000 instead of
    // 800000.
    EXPECT_EQ(d.m_rtAudio, 2 * c.duration);
  }
}

// What each failure of the outputs costs. Group: A1, A2, P1, P2.
struct SinkFailure : Packetiser {
  Bytes group;
  void SetUp() override {
    Use(STREAM_BOTH);
    // Keeps a cheat sample from taking the first audio buffer or meeting the failure meant for A1.
    demux.m_bCheatAudio = FALSE;
    GroupSpec g;
    g.packets = {AudioBlock(160, 1), AudioBlock(160, 2), Picture(1000, 3), Picture(1000, 4)};
    group = BuildGroup(g);
  }
  // Runs after each test of this fixture: whichever step failed, a sample once obtained must be
  // released exactly once.
  void TearDown() override { EXPECT_TRUE(demux.AllReleasedOnce()); }
};

TEST_F(SinkFailure, NoAudioBufferLosesTheRestOfTheAudioOnly) {
  // A1 takes the one buffer and A2 gets none. That ends the audio but not the group, so the
  // pictures follow and the result is S_OK.
  demux.buffersLeft[OUTPUT_AUDIO] = 1;
  EXPECT_EQ(Deliver(group), S_OK);
  EXPECT_EQ(demux.Outputs(OUTPUT_AUDIO).size(), 1u);
  EXPECT_EQ(demux.Outputs(OUTPUT_VIDEO).size(), 2u);
  EXPECT_EQ(debug.Lines(), std::vector<std::string>{" Get  audio buffer fail !!"});
}

TEST_F(SinkFailure, AudioSampleTooSmallStopsTheGroup) {
  // One byte short of a 16-byte header and a 160-byte block.
  demux.sampleSize[OUTPUT_AUDIO] = 16 + 159;
  EXPECT_EQ(Deliver(group), E_FAIL);
  EXPECT_TRUE(demux.delivered.empty());
  // The size is checked on a sample already obtained; after the failure no other is asked for,
  // neither audio nor video.
  EXPECT_EQ(demux.obtained.size(), 1u);
  demux.sampleSize[OUTPUT_AUDIO] = 16 + 160;  // exactly enough
  EXPECT_EQ(Deliver(group), S_OK);
  EXPECT_EQ(demux.delivered.size(), 4u);
}

TEST_F(SinkFailure, AudioDeliveryFailureIsReturnedAndNoPicturesGo) {
  // The output records A1 and then reports the failure, so A1 counts as delivered while A2 and
  // both pictures are not tried.
  demux.deliverResult[OUTPUT_AUDIO] = VFW_E_WRONG_STATE;
  EXPECT_EQ(Deliver(group), VFW_E_WRONG_STATE);
  EXPECT_EQ(demux.Outputs(OUTPUT_AUDIO).size(), 1u);
  EXPECT_TRUE(demux.Outputs(OUTPUT_VIDEO).empty());
  EXPECT_EQ(demux.m_rtAudio, B);  // the clock keeps what it reached
}

TEST_F(SinkFailure, AudioPointerFailureIsReturned) {
  // A real block hands the pointer's error back to the caller, whereas the cheat audio is given up
  // and the group goes on.
  demux.pointerResult[OUTPUT_AUDIO] = E_OUTOFMEMORY;
  EXPECT_EQ(Deliver(group), E_OUTOFMEMORY);
  EXPECT_TRUE(demux.delivered.empty());
}

TEST_F(SinkFailure, NoVideoBufferLosesTheRestOfThePictures) {
  demux.buffersLeft[OUTPUT_VIDEO] = 1;
  EXPECT_EQ(Deliver(group), S_OK);
  EXPECT_EQ(demux.Outputs(OUTPUT_VIDEO).size(), 1u);
  EXPECT_EQ(demux.Outputs(OUTPUT_AUDIO).size(), 2u);
  EXPECT_EQ(debug.Lines(), std::vector<std::string>{" Get video buffer fail !!"});
}

TEST_F(SinkFailure, VideoPointerOrDeliveryFailureEndsTheGroupQuietly) {
  demux.pointerResult[OUTPUT_VIDEO] = E_FAIL;
  // A picture that fails at its pointer or its delivery ends the group with S_OK and no debug
  // line; the same failures in audio are returned.
  EXPECT_EQ(Deliver(group), S_OK);
  EXPECT_TRUE(demux.Outputs(OUTPUT_VIDEO).empty());
  demux.pointerResult[OUTPUT_VIDEO] = S_OK;
  demux.deliverResult[OUTPUT_VIDEO] = E_FAIL;
  EXPECT_EQ(Deliver(group), S_OK);
  // P1 is recorded although its delivery fails; P2 is not tried.
  EXPECT_EQ(demux.Outputs(OUTPUT_VIDEO).size(), 1u);
  EXPECT_TRUE(debug.Lines().empty());
}

TEST_F(SinkFailure, VideoThatDoesNotFitDeliversNoPicture) {
  // A packet is 20 bytes of header and 1000 of payload, and each sample carries both packets, so
  // it needs 32 + 2040 = 2072 bytes. If one picture's sample is too small, no picture can go.
  const LONG videoBytes = 2 * (20 + 1000);
  demux.sampleSize[OUTPUT_VIDEO] = 32 + videoBytes - 1;
  EXPECT_EQ(Deliver(group), E_FAIL);
  EXPECT_TRUE(demux.Outputs(OUTPUT_VIDEO).empty());
  // Audio goes out before the video size is checked, so both blocks are delivered although the
  // group returns E_FAIL.
  EXPECT_EQ(demux.Outputs(OUTPUT_AUDIO).size(), 2u);
  demux.sampleSize[OUTPUT_VIDEO] = 8;  // not even the header fits
  EXPECT_EQ(Deliver(group), E_FAIL);
  demux.sampleSize[OUTPUT_VIDEO] = 32 + videoBytes;
  EXPECT_EQ(Deliver(group), S_OK);
  EXPECT_EQ(demux.Outputs(OUTPUT_VIDEO).size(), 2u);
}

TEST_F(Packetiser, GroupVideoLargerThanAnOutputBuffer) {
  Use(STREAM_VIDEO);
  GroupSpec g;
  // Two packets of 200019 bytes, the 32-byte sample header and a third packet header of 20 leave
  // 111910 bytes for the last payload. The extra byte makes 512001. Each packet alone is within
  // the size limit, so only the total is too large.
  g.packets = {Picture(199999, 1), Picture(199999, 2), Picture(512000 - 32 - 2 * 200019 - 20 + 1, 3)};
  const Bytes group = BuildGroup(g);
  EXPECT_EQ(Deliver(group), E_FAIL);
  EXPECT_TRUE(demux.Outputs(OUTPUT_VIDEO).empty());
  EXPECT_TRUE(demux.AllReleasedOnce());
  GroupSpec fits = g;
  fits.packets[2] = Picture(512000 - 32 - 2 * 200019 - 20, 3);
  EXPECT_EQ(Deliver(BuildGroup(fits)), S_OK);
  EXPECT_EQ(demux.Outputs(OUTPUT_VIDEO).size(), 3u);
  // The first sample already holds all three pictures, so it fills the 512000 bytes exactly.
  EXPECT_EQ(demux.Outputs(OUTPUT_VIDEO)[0].bytes.size(), 512000u);
}

TEST_F(Packetiser, FindPackets) {
  GroupSpec g;
  // With 20-byte headers the packets take 25, 26, 27 and 28 bytes and begin at 48, 73, 99 and 126.
  g.packets = {Picture(5, 1), AudioBlock(6, 2), Picture(7, 3, 4101), AudioBlock(8, 4, 4098)};
  const Bytes group = BuildGroup(g);
  const Extent e{group.data(), group.data() + 48, group.data() + group.size()};
  EXPECT_EQ(demux.FindVideoPacket(e, 0).head, group.data() + 48);
  // The number counts packets of the wanted kind only, from 0, so picture 1 is the third packet of
  // the group.
  EXPECT_EQ(demux.FindVideoPacket(e, 1).head, group.data() + 48 + 25 + 26);
  EXPECT_EQ(demux.FindVideoPacket(e, 1).end - demux.FindVideoPacket(e, 1).body, 7);
  // Past the last picture the result is none, not the audio block that still follows.
  EXPECT_TRUE(demux.FindVideoPacket(e, 2).IsNone());
  EXPECT_EQ(demux.FindAudioPacket(e, 1).head, group.data() + 48 + 25 + 26 + 27);
  EXPECT_TRUE(demux.FindAudioPacket(e, 2).IsNone());
  Extent packet;
  // 19 bytes cut the packet header, and 24 hold it but lack the last of 5 payload bytes. Both are
  // incomplete rather than bad; 25 are enough.
  EXPECT_EQ(demux.ParsePacket(group.data() + 48, group.data() + 48 + 19, &packet), SCAN_INCOMPLETE);
  EXPECT_EQ(demux.ParsePacket(group.data() + 48, group.data() + 48 + 24, &packet), SCAN_INCOMPLETE);
  EXPECT_EQ(demux.ParsePacket(group.data() + 48, group.data() + 48 + 25, &packet), SCAN_COMPLETE);
  EXPECT_EQ(packet.body, group.data() + 68);
}

}  // namespace
