/*
 * Drives the source filter through its output pin as a downstream filter would, and compares the
 * delivered bytes with the file read directly. MakeSource creates the filter, loads a file in
 * plain or live mode and then fetches the pin's interfaces. Tests then commit an allocator, stamp
 * samples with byte positions, queue them with Request and collect them with WaitForNext. In plain
 * mode reader byte 0 is file byte 40; in live mode each 16384-byte buffer holds 16380 stream bytes
 * and a level word.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "demux/endian.h"
#include "io/source.h"

namespace {

const std::string kFixture = std::string(URVO_DATA_DIR) + "/h264_704x576.urvo";

struct Source {
  CComPtr<IBaseFilter> filter;
  // Borrowed pointer with no reference of its own; it is valid only while the interface pointers
  // here keep the filter alive.
  CUrvoSourceFilter *source = nullptr;
  CComPtr<IAsyncReader> reader;
  CComPtr<IMediaSeeking> seeking;
  CComPtr<IPin> pin;
};

Source MakeSource(const std::string &path, LiveLevelFn live = nullptr, bool isLive = false) {
  Source s;
  HRESULT hr = S_OK;
  CUnknown *obj = CUrvoSourceFilter::CreateInstance(nullptr, &hr);
  EXPECT_EQ(hr, S_OK);
  s.source = static_cast<CUrvoSourceFilter *>(obj);
  // A new CUnknown starts with a reference count of zero, so this query takes the first reference,
  // and s.filter owns the object from here on.
  obj->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&s.filter));
  std::string reason;
  // Loading comes before the pin is queried, so the interfaces are obtained from a source that
  // already has its file.
  EXPECT_EQ(isLive ? s.source->LoadLive(path, std::move(live), &reason) : s.source->LoadFile(path, &reason), S_OK)
      << reason;
  EXPECT_EQ(s.filter->FindPin(L"Output", &s.pin), S_OK);
  EXPECT_EQ(s.pin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void **>(&s.reader)), S_OK);
  EXPECT_EQ(s.pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&s.seeking)), S_OK);
  return s;
}

// Returns the whole file with its header, so tests add 40 to turn a stream position into an index
// here.
std::vector<BYTE> FileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

CComPtr<IMemAllocator> Allocator(IAsyncReader *reader, LONG count, LONG size, LONG align) {
  ALLOCATOR_PROPERTIES props{count, size, align, 0};
  CComPtr<IMemAllocator> alloc;
  EXPECT_EQ(reader->RequestAllocator(nullptr, &props, &alloc), S_OK);
  EXPECT_TRUE(alloc);
  if (alloc) {
    // GetBuffer fails on an allocator that has not been committed.
    EXPECT_EQ(alloc->Commit(), S_OK);
  }
  return alloc;
}

CComPtr<IMediaSample> Buffer(IMemAllocator *alloc, LONGLONG from, LONGLONG to) {
  CComPtr<IMediaSample> s;
  EXPECT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  // IAsyncReader takes the byte range from the sample's times, in bytes times UNITS: byte 16384
  // becomes 163840000000. The stop time is exclusive, so to - from is the length asked for.
  REFERENCE_TIME a = from * UNITS, b = to * UNITS;
  s->SetTime(&a, &b);
  return s;
}

TEST(FileSource, OffersTheHeaderTypeAndReadsAfterTheHeader) {
  const std::vector<BYTE> file = FileBytes(kFixture);
  // Leaves room for more than the two full buffers requested below, so neither read can come up
  // short.
  ASSERT_GT(file.size(), 40u + 3 * 16384);
  Source s = MakeSource(kFixture);

  CMediaType mt;
  ASSERT_EQ(s.source->GetPin(0)->GetMediaType(0, &mt), S_OK);
  EXPECT_EQ(*mt.Type(), MEDIATYPE_Stream);
  EXPECT_EQ(*mt.Subtype(), MEDIASUBTYPE_Urvo);
  EXPECT_EQ(*mt.FormatType(), FORMAT_UrvoHeader);
  ASSERT_EQ(mt.FormatLength(), 40u);
  // The format block is the file's first 40 bytes unchanged.
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + 40, mt.Format()));
  CMediaType more;
  EXPECT_EQ(s.source->GetPin(0)->GetMediaType(1, &more), VFW_S_NO_MORE_ITEMS);

  LONGLONG total = 0, avail = 0;
  ASSERT_EQ(s.reader->Length(&total, &avail), S_OK);
  EXPECT_EQ(total, LONGLONG(file.size()) - 40);
  EXPECT_EQ(avail, total);

  auto alloc = Allocator(s.reader, 2, 16384, 4);
  auto a = Buffer(alloc, 0, 16384);
  auto b = Buffer(alloc, 16384, 32768);
  ASSERT_EQ(s.reader->Request(a, 10), S_OK);
  ASSERT_EQ(s.reader->Request(b, 20), S_OK);
  // Samples are expected back in the order they were requested, each with the user value given to
  // its own Request.
  for (auto [sample, user, at] : {std::tuple{a.get(), 10u, 0u}, std::tuple{b.get(), 20u, 16384u}}) {
    IMediaSample *got = nullptr;
    DWORD_PTR u = 0;
    ASSERT_EQ(s.reader->WaitForNext(INFINITE, &got, &u), S_OK);
    EXPECT_EQ(got, sample);
    EXPECT_EQ(u, user);
    BYTE *p = nullptr;
    got->GetPointer(&p);
    EXPECT_EQ(got->GetActualDataLength(), 16384);
    EXPECT_TRUE(std::equal(p, p + 16384, file.begin() + 40 + at));
  }
  alloc->Decommit();
}

TEST(FileSource, EndOfStreamAlignmentAndSeekingUnits) {
  const std::vector<BYTE> file = FileBytes(kFixture);
  const LONGLONG total = LONGLONG(file.size()) - 40;
  Source s = MakeSource(kFixture);
  auto alloc = Allocator(s.reader, 2, 16384, 4);

  // The last aligned request runs past the end: short read, S_FALSE.
  const LONGLONG last = total / 4 * 4 - (total % 4 == 0 ? 4 : 0);
  {
    // The scope returns this buffer to the allocator. It has only two, and the next block takes
    // both, so a sample still held here would make GetBuffer wait forever. A total of 1000 gives
    // last = 996 with 4 bytes left; 1001 gives 1000 with 1 left.
    auto x = Buffer(alloc, last, last + 16);
    ASSERT_EQ(s.reader->Request(x, 0), S_OK);
    IMediaSample *got = nullptr;
    EXPECT_EQ(s.reader->WaitForNext(INFINITE, &got, nullptr), S_FALSE);
    ASSERT_EQ(got, x.get());
    EXPECT_EQ(got->GetActualDataLength(), LONG(total - last));
  }
  {
    // Starts on the first multiple of 4 past the end, 1004 for a total of 1000, so it is aligned
    // and Request itself refuses it; nothing is queued to wait for.
    auto x = Buffer(alloc, total / 4 * 4 + 4, total / 4 * 4 + 8);
    EXPECT_EQ(s.reader->Request(x, 0), HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
    auto y = Buffer(alloc, 2, 6);
    EXPECT_EQ(s.reader->Request(y, 0), VFW_E_BADALIGN);
  }

  // Duration in bytes x 10^7; the current position scaled by 160000000
  // lands back in the same units: the end of the last read.
  LONGLONG duration = 0, current = 0;
  ASSERT_EQ(s.seeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, total * UNITS);
  ASSERT_EQ(s.seeking->GetCurrentPosition(&current), S_OK);
  // Dividing by 16 absorbs the rounding of the coarse position: for a total of 1000, position 62
  // scales to 992, and 992 / 16 equals 1000 / 16 in whole numbers.
  EXPECT_EQ(current * SOURCE_POSITION_FACTOR / UNITS / 16, total / 16);
  GUID fmt{};
  EXPECT_EQ(s.seeking->GetTimeFormat(&fmt), S_OK);
  EXPECT_EQ(fmt, TIME_FORMAT_MEDIA_TIME);
  alloc->Decommit();
}

TEST(FileSource, LoadNamesABadFile) {
  HRESULT hr = S_OK;
  CUnknown *obj = CUrvoSourceFilter::CreateInstance(nullptr, &hr);
  // No interface pointer owns the object in this test, so it holds a reference by hand until the
  // matching release destroys it.
  obj->NonDelegatingAddRef();
  auto *src = static_cast<CUrvoSourceFilter *>(obj);
  std::string reason;
  EXPECT_EQ(src->LoadFile("/nonexistent/x.urvo", &reason), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(reason, "/nonexistent/x.urvo: file not found");
  CMediaType mt;
  // The media type is built from a loaded header, so after a failed load the pin has none to
  // offer.
  EXPECT_EQ(src->GetPin(0)->GetMediaType(0, &mt), VFW_E_NO_TYPES);
  obj->NonDelegatingRelease();
}

TEST(LiveSource, FirstBufferCarriesThreeThenScriptedLevels) {
  const std::vector<BYTE> file = FileBytes(kFixture);
  LiveLevelFn fn;
  std::string reason;
  ASSERT_TRUE(ParseLiveLevelScript("const:60000", &fn, &reason));
  Source s = MakeSource(kFixture, fn, true);
  const LONGLONG stream = LONGLONG(file.size()) - 40;
  LONGLONG total = 0, avail = 0;
  ASSERT_EQ(s.reader->Length(&total, &avail), S_OK);
  EXPECT_EQ(total, CLiveLayout::ReaderLength(stream));

  auto alloc = Allocator(s.reader, 2, 16384, 1);
  auto a = Buffer(alloc, 0, 16384);
  auto b = Buffer(alloc, 16384, 32768);
  ASSERT_EQ(s.reader->Request(a, 0), S_OK);
  ASSERT_EQ(s.reader->Request(b, 1), S_OK);
  for (int i = 0; i < 2; ++i) {
    IMediaSample *got = nullptr;
    ASSERT_EQ(s.reader->WaitForNext(INFINITE, &got, nullptr), S_OK);
    BYTE *p = nullptr;
    got->GetPointer(&p);
    // The reader advances 16384 bytes per buffer but the stream only 16380, so buffer 1 starts at
    // file byte 40 + 16380 = 16420.
    EXPECT_TRUE(std::equal(p, p + 16380, file.begin() + 40 + i * 16380));
    // The constant script applies from buffer 1; buffer 0 carries 3 whatever the script says.
    EXPECT_EQ(LoadLE32(p + 16380), i == 0 ? 3u : 60000u);
  }
  alloc->Decommit();
}

}  // namespace
