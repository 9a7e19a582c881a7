/*
 * Checks the text form of GUIDs, the copying and comparing of media types, and the capture of
 * debug text. The media type test changes one copy's format block to show that the copies share no
 * memory.
 */
#include <gtest/gtest.h>

#include "framework/mediatype.h"

TEST(Guid, StringRoundTripUsesRegistryForm) {
  EXPECT_EQ(GuidToString(MEDIATYPE_Video), "{73646976-0000-0010-8000-00AA00389B71}");
  GUID g{};
  ASSERT_TRUE(GuidFromString("{E436EB83-524F-11CE-9F53-0020AF0BA770}", &g));
  EXPECT_EQ(g, MEDIATYPE_Stream);
  ASSERT_TRUE(GuidFromString("05589f80-c356-11ce-bf01-00aa0055595a", &g));
  EXPECT_EQ(g, FORMAT_VideoInfo);
  // In turn: nothing, empty braces, one digit short, a letter that is no hex digit, and a plus
  // sign where a dash belongs.
  for (const char *bad : {"", "{}", "{E436EB83-524F-11CE-9F53-0020AF0BA77}", "{E436EB83-524F-11CE-9F53-0020AF0BA7G0}",
                          "E436EB83-524F-11CE-9F53+0020AF0BA770"})
    EXPECT_FALSE(GuidFromString(bad, &g)) << bad;
}

TEST(MediaType, CopyIsDeepAndCompareLooksAtTheFormatBlock) {
  CMediaType a(&MEDIATYPE_Video);
  a.SetSubtype(&MEDIASUBTYPE_YV12);
  a.SetFormatType(&FORMAT_VideoInfo);
  BYTE *p = a.AllocFormatBuffer(sizeof(VIDEOINFOHEADER));
  ASSERT_NE(p, nullptr);
  std::memset(p, 7, sizeof(VIDEOINFOHEADER));

  CMediaType b(a);
  ASSERT_NE(b.Format(), a.Format());
  EXPECT_TRUE(a == b);
  // One byte inside the block is enough to make the types differ, with all the GUIDs still equal.
  b.Format()[10] = 8;
  EXPECT_FALSE(a == b);

  CMediaType c;
  c = b;
  EXPECT_TRUE(c == b);
  c.ResetFormatBuffer();
  EXPECT_EQ(c.FormatLength(), 0u);
  EXPECT_FALSE(c == b);

  AM_MEDIA_TYPE *pmt = CreateMediaType(&a);
  ASSERT_NE(pmt, nullptr);
  EXPECT_TRUE(CMediaType(*pmt) == a);
  DeleteMediaType(pmt);
}

#include "framework/debug.h"

TEST(DebugOutput, CaptureSeesEachTextAndRestoresTheDiscardingDefault) {
  OutputDebugStringA("before");
  {
    CDebugCapture cap;
    CDebugCapture trace(CDebugCapture::Trace);
    OutputDebugStringA("Splitter : 1");
    OutputDebugStringA("SetPositions\n");
    OutputTraceString(" YV12 directly .... ");
    // Each call makes one entry with its text unchanged, newline included; trace text goes only to
    // the trace capture.
    EXPECT_EQ(cap.Lines(), (std::vector<std::string>{"Splitter : 1", "SetPositions\n"}));
    EXPECT_EQ(trace.Lines(), (std::vector<std::string>{" YV12 directly .... "}));
  }
  CDebugCapture later;
  OutputDebugStringA("after");
  EXPECT_EQ(later.Lines(), (std::vector<std::string>{"after"}));
}
