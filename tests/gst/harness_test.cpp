// urvodemux alone in a GstHarness, in push mode: the recording pushed in
// small buffers, the video pad's caps and buffers checked one by one.
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include "tests/gst/gst_kit.h"

namespace {

// Owns one reference to the caps and one to each buffer, so a test that stops at a failed ASSERT
// still releases them. A copy would release them twice; hand it on by pointer.
struct Pushed {
  GstCaps *caps = nullptr;
  std::vector<GstBuffer *> buffers;
  ~Pushed() {
    if (caps) gst_caps_unref(caps);
    for (GstBuffer *b : buffers) gst_buffer_unref(b);
  }
};

// The video pad appears with the first group, inside a push.
void LinkNewPad(GstElement *, GstPad *pad, gpointer harness) {
  // Linking sets h->sinkpad, which stays null until then because the harness is created without a
  // source pad name. Pads with other names are left unlinked.
  if (std::string(GST_PAD_NAME(pad)) == "video_0") gst_harness_add_element_src_pad(static_cast<GstHarness *>(harness), pad);
}

// A failed ASSERT returns from this function only, not from the test, so callers check out->caps
// before they go on.
void PushRecording(const char *name, size_t chunk, Pushed *out) {
  GstHarness *h = gst_harness_new_with_padnames("urvodemux", "sink", nullptr);
  g_signal_connect(h->element, "pad-added", G_CALLBACK(LinkNewPad), h);
  gst_harness_set_src_caps_str(h, "video/x-urvo-recording");
  const gsttest::Bytes file = gsttest::ReadFile(gsttest::DataPath(name));
  for (size_t at = 0; at < file.size(); at += chunk) {
    const size_t n = std::min(chunk, file.size() - at);
    // The push takes over the buffer, which holds its own copy of the bytes. The last buffer is
    // shorter when the size is no multiple of chunk.
    ASSERT_EQ(gst_harness_push(h, gst_buffer_new_memdup(file.data() + at, n)), GST_FLOW_OK) << at;
  }
  // gst_harness_try_pull doesn't wait, so the buffers are collected only once the EOS push has
  // returned.
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
  while (GstBuffer *b = gst_harness_try_pull(h)) out->buffers.push_back(b);
  ASSERT_NE(h->sinkpad, nullptr);
  // Taken before the teardown, which gives up the harness's pads; the caps reference passes to
  // Pushed.
  out->caps = gst_pad_get_current_caps(h->sinkpad);
  gst_harness_teardown(h);
}

TEST(Harness, PushedRecordingGivesTimedKeyFlaggedPictures) {
  Pushed out;
  PushRecording("h264_704x576.urvo", 333, &out);
  ASSERT_NE(out.caps, nullptr);
  GstCaps *expected = gst_caps_from_string(
      "video/x-h264, stream-format=byte-stream, alignment=au, width=704, height=576, framerate=25/1, "
      "pixel-aspect-ratio=1/1");
  EXPECT_TRUE(gst_caps_is_equal(out.caps, expected)) << gst_caps_to_string(out.caps);
  gst_caps_unref(expected);
  ASSERT_EQ(out.buffers.size(), 50u);
  for (size_t i = 0; i < out.buffers.size(); ++i) {
    GstBuffer *b = out.buffers[i];
    // Pictures follow each other at 25 per second: buffer 49 starts at 1960 ms.
    EXPECT_EQ(GST_BUFFER_PTS(b), i * 40 * GST_MSECOND) << i;
    EXPECT_EQ(GST_BUFFER_DTS(b), GST_BUFFER_PTS(b)) << i;
    EXPECT_EQ(GST_BUFFER_DURATION(b), 40 * GST_MSECOND) << i;
    // Buffers 0, 10, 20, 30 and 40 are key pictures and carry no DELTA_UNIT flag.
    EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT), i % 10 != 0) << i;
    EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT), i == 0) << i;
  }
}

TEST(Harness, FieldRecordingsAreCodedHalfHeightWithTallPixels) {
  for (const char *name : {"h264_704x288_field.urvo", "mpeg4_704x288_field.urvo"}) {
    Pushed out;
    PushRecording(name, 16384, &out);
    ASSERT_NE(out.caps, nullptr) << name;
    GstStructure *s = gst_caps_get_structure(out.caps, 0);
    int width = 0, height = 0, par_n = 0, par_d = 0;
    EXPECT_TRUE(gst_structure_get_int(s, "width", &width));
    EXPECT_TRUE(gst_structure_get_int(s, "height", &height));
    EXPECT_TRUE(gst_structure_get_fraction(s, "pixel-aspect-ratio", &par_n, &par_d));
    EXPECT_EQ(width, 704) << name;
    EXPECT_EQ(height, 288) << name;
    // A pixel twice as tall as wide gives 704x288 the shape of 704x576.
    EXPECT_EQ(par_n, 1) << name;
    EXPECT_EQ(par_d, 2) << name;
    EXPECT_EQ(out.buffers.size(), std::string(name).find("h264") == 0 ? 50u : 25u) << name;
  }
}

}  // namespace
