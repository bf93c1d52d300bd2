/* Flat interface of the Lumetra raw-development kit.
 *
 * Every function returns an int status (0 = success, otherwise an
 * LumetraC_ErrorCode) and records each failure in the calling thread's
 * last-error record, which LumetraC_GetLastErrorCode and
 * LumetraC_GetLastErrorMessage read back. Buffers that the kit fills
 * through an allocation callback belong to the caller.
 */
#ifndef LUMETRA_LUMETRAC_H
#define LUMETRA_LUMETRAC_H

#include <stdint.h>

#ifdef __cplusplus
namespace Vm::LumetraC {
class CaptureImage;
}
typedef Vm::LumetraC::CaptureImage LumetraC_Image;
extern "C" {
#else
typedef struct LumetraC_Image LumetraC_Image;
#endif

typedef enum LumetraC_ErrorCode {
  LumetraC_NoError = 0,
  LumetraC_OpenFailed = 1,
  LumetraC_NullArgument = 3,
  LumetraC_NotSupported = 4,
  LumetraC_RuntimeError = 6,
  LumetraC_BufferTooSmall = 8,
  LumetraC_ReadError = 9,
  LumetraC_InconsistentState = 11,
  LumetraC_NoSdkInstance = 12,
  LumetraC_ProcessingFailed = 13,
  LumetraC_TagNotFound = 14,
  LumetraC_WrongTagType = 15,
  LumetraC_ThumbnailUnavailable = 16,
  LumetraC_InvalidObject = 18
} LumetraC_ErrorCode;

typedef enum LumetraC_OutputFormat {
  LumetraC_Rgb24 = 1,  /* R, G, B, 8 bits each */
  LumetraC_Rgb48 = 2,  /* R, G, B, 16 bits each, native byte order */
  LumetraC_Argb32 = 3, /* 0xFF, R, G, B */
  LumetraC_Bgr24 = 4   /* B, G, R, 8 bits each */
} LumetraC_OutputFormat;

/* Returns a writable buffer of at least size bytes; the caller owns it. */
typedef uint8_t* (*LumetraC_AllocateFunc)(uint32_t size);

typedef struct LumetraC_Curve {
  int32_t count;  /* number of doubles: consecutive (x, y) pairs */
  double* values;
} LumetraC_Curve;

/* A conversion request. Every flag is non-zero when the values after it are
 * to be used. The crop is column first and in the oriented image. */
typedef struct LumetraC_ConvertRequest {
  uint32_t cropX, cropY, cropWidth, cropHeight;
  uint32_t wishWidth, wishHeight;
  uint32_t outputFormat;
  uint8_t noiseModelFlag;
  float noiseModelA, noiseModelB;
  uint8_t contrastFlag;
  float contrast;
  uint8_t brightnessFlag;
  float brightness;
  uint8_t saturationFlag;
  float saturation;
  uint8_t exposureFlag;
  float exposure; /* EV */
  uint8_t gainFlag;
  float gain;
  uint8_t shadowColorFlag;
  float shadowColor[3]; /* levels input black, per channel */
  uint8_t midtoneColorFlag;
  float midtoneColor[3]; /* levels gamma, per channel */
  uint8_t highlightColorFlag;
  float highlightColor[3]; /* levels input white, per channel */
  uint8_t targetShadowColorFlag;
  float targetShadowColor[3]; /* levels output black */
  uint8_t targetHighlightColorFlag;
  float targetHighlightColor[3]; /* levels output white */
  uint8_t cbShadowFlag;
  float cbShadow[3];
  uint8_t cbMidtoneFlag;
  float cbMidtone[3];
  uint8_t cbHighlightFlag;
  float cbHighlight[3];
  uint8_t sharpeningEnabled;
  float sharpening;
  uint8_t noiseReductionFlag;
  int32_t noiseReductionRadius;
  uint8_t clarityFlag;
  int32_t clarityMethod;
  float clarity;
  uint8_t shadowRecoveryFlag;
  float shadowRecovery;
  uint8_t highlightRecoveryFlag;
  float highlightRecovery;
  uint32_t histogramTap;
  LumetraC_Curve redCurve, greenCurve, blueCurve, lumaCurve, rgbCurve;
} LumetraC_ConvertRequest;

typedef struct LumetraC_Bitmap {
  uint32_t width;
  uint32_t height;
  uint16_t bitsPerSample;
  uint16_t samplesPerPixel;
  uint32_t dataSize;
  uint32_t format;    /* LumetraC_OutputFormat */
  uint32_t converted; /* 1 after a conversion, 0 after a thumbnail fetch */
  uint32_t cropX, cropY, cropWidth, cropHeight;
  uint8_t* data; /* allocated through the caller's callback */
} LumetraC_Bitmap;

typedef struct LumetraC_SdkVersion {
  uint32_t major, minor, patch;
} LumetraC_SdkVersion;

int LumetraC_OpenImage(const char* path, LumetraC_Image** out);
int LumetraC_ReleaseImage(LumetraC_Image* image);
int LumetraC_GetImageSize(LumetraC_Image* image, uint32_t* width, uint32_t* height);
int LumetraC_GetThumbnail(LumetraC_Image* image, LumetraC_AllocateFunc alloc, LumetraC_Bitmap* out);
int LumetraC_GetTiffTagInfo(LumetraC_Image* image, uint16_t id, uint16_t* type, uint32_t* count, uint32_t* value,
                            uint32_t* byteSize);
int LumetraC_ReadTiffTag(LumetraC_Image* image, uint16_t id, void* buffer, uint32_t size);
int LumetraC_GetCaptureTagInfo(LumetraC_Image* image, uint16_t id, uint16_t* type, uint32_t* count, uint32_t* value,
                               uint32_t* byteSize);
int LumetraC_ReadCaptureTag(LumetraC_Image* image, uint16_t id, void* buffer, uint32_t size);
int LumetraC_ConvertImage(LumetraC_Image* image, LumetraC_AllocateFunc alloc, const LumetraC_ConvertRequest* request,
                          LumetraC_Bitmap* out);
int LumetraC_SetSensorProfilesLocation(const char* path);
LumetraC_SdkVersion LumetraC_GetVersion(void);
const char* LumetraC_GetBuildDate(void);
const char* LumetraC_GetBuildRevision(void);
int LumetraC_GetLastErrorCode(void);
const char* LumetraC_GetLastErrorMessage(void);

#ifdef __cplusplus
}
#endif

#endif /* LUMETRA_LUMETRAC_H */
