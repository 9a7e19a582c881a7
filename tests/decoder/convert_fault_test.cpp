// A processor fault inside the RGB32 conversion: the output buffer that a
// downstream allocator hands out cannot be written. The sample fails, the
// user is told, and the stream goes on with the next sample.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "framework/debug.h"
#include "tests/decoder/decoder_kit.h"

using namespace deckit;

namespace {

const char kConvertFault[] = "!!!!!!!!!!convert EXCEPTION_EXECUTE_HANDLER!!!!!!!!!!!";
const char kDecodeFault[] = "!!!!!!!!!!Dec EXCEPTION_EXECUTE_HANDLER!!!!!!!!!!!";

// Pages that the test maps; the last cNoAccess of them allow no access.
class Mapping {
 public:
  Mapping(size_t cbWanted, size_t cNoAccessPages) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    pages_ = (cbWanted + page - 1) / page;
    size_ = pages_ * page;
    void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<BYTE *>(p);
    if (base_ && cNoAccessPages > 0) {
      const size_t cbOpen = (pages_ - std::min(cNoAccessPages, pages_)) * page;
      ok_ = mprotect(base_ + cbOpen, size_ - cbOpen, PROT_NONE) == 0;
    }
  }
  ~Mapping() {
    if (base_) munmap(base_, size_);
  }
  Mapping(const Mapping &) = delete;
  Mapping &operator=(const Mapping &) = delete;

  bool Ok() const { return base_ != nullptr && ok_; }
  BYTE *Base() const { return base_; }
  size_t Size() const { return size_; }

 private:
  BYTE *base_ = nullptr;
  size_t size_ = 0, pages_ = 0;
  bool ok_ = true;
};

// An output sample whose buffer is the mapping: large enough by its size,
// so the conversion is attempted, and faulting when written.
class MappedSample : public Sample {
 public:
  explicit MappedSample(const Mapping &m) : Sample(size_t(0)), mapping_(m) {}
  STDMETHODIMP GetPointer(BYTE **pp) override {
    ++pointerCalls;
    *pp = mapping_.Base();
    return S_OK;
  }
  STDMETHODIMP_(LONG) GetSize() override { return LONG(mapping_.Size()); }
  STDMETHODIMP SetActualDataLength(LONG l) override {
    actual = l;
    return S_OK;
  }

 private:
  const Mapping &mapping_;
};

struct Case {
  const char *name;
  size_t noAccessPages;  // SIZE_MAX: the whole buffer
  LONG biHeight;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class ConvertFault : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { Script() = EngineScript{}; }
  DecoderPtr dec = MakeDecoder(&TestEngines());
};

TEST_P(ConvertFault, FailsTheSampleTellsTheUserAndTheNextSampleConverts) {
  const Case c = GetParam();
  const LONG W = 352, H = 288;
  CMediaType in = InputType(NewerHeader(FILECODE_H264, WORD(W), WORD(H)), 0, 0);
  ASSERT_EQ(dec->SetMediaType(PINDIR_INPUT, &in), S_OK);
  CMediaType outType = OutputType(MEDIASUBTYPE_RGB32, W, c.biHeight);
  ASSERT_EQ(dec->SetMediaType(PINDIR_OUTPUT, &outType), S_OK);
  ASSERT_EQ(dec->m_cbRGB32, DWORD(W * H * 4));

  Mapping mapping(dec->m_cbRGB32, c.noAccessPages);
  ASSERT_TRUE(mapping.Ok());
  MappedSample faulting(mapping);
  Sample first(VideoSampleBytes(3, 1, 3));
  first.timed = true;
  first.start = 0, first.stop = 400000;

  CDebugCapture trace(CDebugCapture::Trace);
  CDebugCapture debug;
  EXPECT_EQ(dec->Transform(&first, &faulting), E_FAIL);
  EXPECT_EQ(trace.Count(kConvertFault), 1u);
  EXPECT_EQ(trace.Count(kDecodeFault), 0u) << "the fault is the conversion's, not the decode's";
  EXPECT_EQ(debug.Count("convert excption"), 1u);
  // A failed sample is neither stamped nor marked.
  EXPECT_EQ(faulting.actual, 0);
  EXPECT_FALSE(faulting.sync);
  EXPECT_FALSE(faulting.timed);
  EXPECT_EQ(Script().expands, 1);

  // The group decoded before the conversion faulted: its later pictures
  // come from the picture buffer, the first of them into a good buffer.
  Sample second(VideoSampleBytes(3, 2, 3));
  Sample out(dec->m_cbRGB32);
  ASSERT_EQ(dec->Transform(&second, &out), S_OK);
  EXPECT_EQ(Script().expands, 1);
  const bool topDown = c.biHeight < 0;
  Bytes want = ExpectedOutput(MEDIASUBTYPE_RGB32, TestPicture(W, H, 1, 0), W, H, W, topDown);
  ASSERT_EQ(out.actual, LONG(dec->m_cbRGB32));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), out.data.begin()));
  EXPECT_TRUE(out.sync);

  // And the next group decodes and converts as if nothing had happened.
  Sample next(VideoSampleBytes(2, 1, 2));
  ASSERT_EQ(dec->Transform(&next, &out), S_OK);
  EXPECT_EQ(Script().expands, 2);
  want = ExpectedOutput(MEDIASUBTYPE_RGB32, TestPicture(W, H, 0, 1), W, H, W, topDown);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), out.data.begin()));
  EXPECT_EQ(trace.Count(kConvertFault), 1u);
  EXPECT_EQ(debug.Count("convert excption"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Buffers, ConvertFault,
                         ::testing::Values(Case{"no_access_at_all", SIZE_MAX, 288},
                                           Case{"last_page_no_access", 1, 288},
                                           Case{"last_page_no_access_top_down", 1, -288}),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
