/* The decoder engines' C interface: Parvune (MPEG-4), Sorrelin (H.264)
 * and Mistrava (never selected).
 *
 * The filter hands an engine the address of its parameter record when it
 * starts the engine and keeps the record at that address for the
 * instance's whole life; an engine may read it at every call.
 *
 * EngineParams is twenty words in the recorder's order. On the original
 * 32-bit platform every word, addresses included, is 32 bits and the
 * record is 80 bytes. Here the three address words (14, 17, 18) hold a full
 * pointer, so on a 64-bit build the record is laid out as follows (the
 * other words keep their 32-bit size and order):
 *
 *   word  offset  content
 *   0..2    0     0
 *   3..5   12     quantiser values 1..3 of the sample header
 *   6..7   24     0
 *   8      32     frames per second
 *   9      36     0
 *   10     40     1
 *   11     44     picture width
 *   12     48     decode height (half the aligned height in field mode)
 *   13     52     bytes of the group's video packets at word 17; the
 *                 recorder leaves this word unnamed, the adapter fills it
 *                 so that an engine never reads past the group
 *   14     56     pointer: Sorrelin's working memory
 *   15     64     size of that memory (written by H264GetDecoderMemSize)
 *   16     68     group type, low 16 bits
 *   17     72     pointer: the group's video packets
 *   18     80     pointer: the current output sample's buffer
 *   19     88     marker of the sample header
 *   (size 96, with 4 bytes of tail padding)
 *
 * Decoded pictures are packed YV12 of word 11 x word 12: luma, then Cr,
 * then Cb, each row stride equal to its row length, one picture after
 * another from the buffer's start. An expand call decodes every video
 * packet (20-byte packet header + payload) of the group, one picture per
 * packet, and returns how many pictures it wrote; 0 means failure.
 *
 * The decode calls (PvDecodeVideoGroup, H264DecodeVideoGroup) decode a
 * group exactly as the expand calls do and return the same count, but keep
 * the pictures inside the instance instead of copying them into a buffer:
 * the get-picture calls then give picture k's three planes where the
 * decoder left them, each with its own row stride. The planes hold what
 * the expand call would have written for picture k over word 11 columns
 * and the rows asked for (the engine makes a copy of its own only when the
 * decoded picture does not cover them: a picture smaller than the record,
 * or the grey of a slot before any picture). They stay valid until the
 * next decode, expand or release call on the instance.
 *
 * No function here throws or lets an exception out. */
#ifndef URVO_ENGINES_ENGINES_H
#define URVO_ENGINES_ENGINES_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define URVO_ENGINE_API __attribute__((visibility("default")))
#else
#define URVO_ENGINE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EngineParams {
  uint32_t dwWord0[3];
  uint32_t dwQuantValue1;   /* word 3 */
  uint32_t dwQuantValue2;   /* word 4 */
  uint32_t dwQuantValue3;   /* word 5 */
  uint32_t dwWord6[2];
  uint32_t dwFramesPerSecond; /* word 8 */
  uint32_t dwWord9;
  uint32_t dwOne;           /* word 10 */
  uint32_t dwWidth;         /* word 11 */
  uint32_t dwDecodeHeight;  /* word 12 */
  uint32_t dwVideoBytes;    /* word 13 */
  void *pEngineMemory;      /* word 14 */
  uint32_t dwEngineMemorySize; /* word 15 */
  uint32_t dwGroupType;     /* word 16 */
  const uint8_t *pVideoData; /* word 17 */
  uint8_t *pOutputBuffer;   /* word 18 */
  uint32_t dwMarker;        /* word 19 */
} EngineParams;

typedef void *ENGINE_HANDLE;

/* One decoded picture in place. A stride is the distance in bytes from one
 * row of its plane to the next; 0 repeats one row. */
typedef struct EnginePicture {
  const uint8_t *pLuma; /* Y */
  const uint8_t *pCr;   /* V */
  const uint8_t *pCb;   /* U */
  int32_t nLumaStride;
  int32_t nCrStride;
  int32_t nCbStride;
} EnginePicture;

/* Parvune: MPEG-4 Visual (simple and advanced simple profiles). */
URVO_ENGINE_API ENGINE_HANDLE PvInitVideoDecoder(EngineParams *params);
URVO_ENGINE_API int32_t PvSetQuantValue(ENGINE_HANDLE handle, uint32_t q1, uint32_t q2, uint32_t q3);
URVO_ENGINE_API uint32_t PvExpandVideoGroup(ENGINE_HANDLE handle, const uint8_t *data, uint32_t groupType,
                            uint8_t *pictures);
URVO_ENGINE_API int32_t PvReleaseVideoDecoder(ENGINE_HANDLE handle);
/* The group decoded and kept; the count the expand call would return. */
URVO_ENGINE_API uint32_t PvDecodeVideoGroup(ENGINE_HANDLE handle, const uint8_t *data, uint32_t groupType);
/* Picture index of the latest decoded group, its rows 0 .. rows - 1
 * (rows 0 or more than word 12: word 12). 1 when the picture exists, else
 * 0 and the record is untouched. */
URVO_ENGINE_API int32_t PvGetPicture(ENGINE_HANDLE handle, uint32_t index, uint32_t rows, EnginePicture *picture);

/* Sorrelin: H.264. Its control state lives in the memory that word 14
 * names (word 15 bytes, as H264GetDecoderMemSize asked for); the handle
 * points into it. */
URVO_ENGINE_API int32_t H264GetDecoderMemSize(EngineParams *params);
URVO_ENGINE_API ENGINE_HANDLE H264InitVideoDecoder(EngineParams *params);
URVO_ENGINE_API uint32_t H264ExpandVideoGroup(ENGINE_HANDLE handle, const uint8_t *data, uint32_t groupType,
                              uint8_t *pictures);
URVO_ENGINE_API int32_t H264ReleaseVideoDecoder(ENGINE_HANDLE handle);
URVO_ENGINE_API uint32_t H264DecodeVideoGroup(ENGINE_HANDLE handle, const uint8_t *data, uint32_t groupType);
URVO_ENGINE_API int32_t H264GetPicture(ENGINE_HANDLE handle, uint32_t index, uint32_t rows,
                                       EnginePicture *picture);

/* Mistrava: no stream selects it. Every call fails (returns 0). */
URVO_ENGINE_API int32_t MsInitVideoDecoder(void);
URVO_ENGINE_API int32_t MsSetQuantValue(uint32_t q1, uint32_t q2, uint32_t q3);
URVO_ENGINE_API int32_t MsExpandVideoGroup(const uint8_t *data, uint32_t groupType, uint8_t *pictures);
URVO_ENGINE_API int32_t MsReleaseVideoDecoder(void);

#ifdef __cplusplus
}
#endif

/* The layout above, checked where it is compiled. */
#ifdef __cplusplus
static_assert(offsetof(EngineParams, dwQuantValue1) == 12, "word 3");
static_assert(offsetof(EngineParams, dwFramesPerSecond) == 32, "word 8");
static_assert(offsetof(EngineParams, dwOne) == 40, "word 10");
static_assert(offsetof(EngineParams, dwWidth) == 44, "word 11");
static_assert(offsetof(EngineParams, dwDecodeHeight) == 48, "word 12");
static_assert(offsetof(EngineParams, dwVideoBytes) == 52, "word 13");
static_assert(offsetof(EngineParams, pEngineMemory) == 56, "word 14");
static_assert(sizeof(void *) != 8 || offsetof(EngineParams, dwEngineMemorySize) == 64, "word 15");
static_assert(sizeof(void *) != 8 || offsetof(EngineParams, dwGroupType) == 68, "word 16");
static_assert(sizeof(void *) != 8 || offsetof(EngineParams, pVideoData) == 72, "word 17");
static_assert(sizeof(void *) != 8 || offsetof(EngineParams, pOutputBuffer) == 80, "word 18");
static_assert(sizeof(void *) != 8 || offsetof(EngineParams, dwMarker) == 88, "word 19");
static_assert(sizeof(void *) != 8 || sizeof(EngineParams) == 96, "64-bit record size");
static_assert(sizeof(void *) != 4 || sizeof(EngineParams) == 80, "32-bit record size");
#endif

#endif
