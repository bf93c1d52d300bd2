/* Flat interface of the Lumetra raw-development kit.
 *
 * Every function returns an int status (0 = success, otherwise an
 * LumetraC_ErrorCode) and records each failure in the calling thread's
 * last-error record, which LumetraC_GetLastErrorCode and
 * LumetraC_GetLastErrorMessage read back; a successful call leaves that
 * record as it was. Null pointer arguments give LumetraC_NullArgument, and
 * no exception leaves a call. Buffers that the kit fills through an
 * allocation callback belong to the caller.
 *
 * Sensor profiles: the kit reads its sensor colour-profile files from one
 * process-wide folder, "./SensorProfiles/" (relative to the current folder)
 * unless LumetraC_SetSensorProfilesLocation names another. The folder is
 * read once, when the engine starts at the process's first conversion;
 * setting it later has no effect. Without the profile file of an image's
 * sensor, its conversion fails with LumetraC_ProcessingFailed "Unsupported
 * sensor". An installed kit keeps its files in
 * <libdir>/lumetra/Lumetra/SensorProfiles (pkg-config --variable=
 * sensorprofiledir lumetra; Lumetra_SENSOR_PROFILE_DIR in CMake).
 *
 * Threads: any thread may call these functions, and different images may be
 * used from different threads; one image is used by one thread at a time.
 * Conversions are serialised by the kit: all images share the engine's
 * memory, so a conversion started while another runs waits for it to end.
 */
#ifndef LUMETRA_LUMETRAC_H
#define LUMETRA_LUMETRAC_H

#include <stdint.h>

/* Marks the kit's public functions and classes: a shared kit exports these
 * and nothing else. */
#if defined(__GNUC__) || defined(__clang__)
#define LUMETRA_API __attribute__((visibility("default")))
#else
#define LUMETRA_API
#endif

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

/* Returns a writable buffer of at least size bytes; the caller owns it.
 * Called once per filled buffer, on the calling thread. */
typedef uint8_t* (*LumetraC_AllocateFunc)(uint32_t size);

typedef struct LumetraC_Curve {
  int32_t count;  /* number of doubles: consecutive (x, y) pairs */
  double* values;
} LumetraC_Curve;

/* A conversion request. Required: the crop (cropWidth and cropHeight not 0),
 * a rectangle inside the oriented image of LumetraC_GetImageSize, column
 * first; the wished size (wishWidth and wishHeight not 0); outputFormat, a
 * LumetraC_OutputFormat. A crop or wish of 0 fails with
 * LumetraC_NotSupported "Scaling parameter(s) out of bounds" (so does a
 * zero-filled request), another format with LumetraC_NotSupported, and so
 * does a crop that reaches past the oriented image's edge ("The crop
 * rectangle ... does not lie inside the ... image"), before any work. The
 * output scale is the smaller of wishWidth / cropWidth and wishHeight /
 * cropHeight, so the result keeps the crop's proportions.
 *
 * Optional: every adjustment has a flag before it, non-zero when its values
 * are to be used; with the flag 0 the sensor's defaults stay. A curve with
 * count 0 is not applied. histogramTap is the colour-management step at
 * which the kit's histogram is taken; it does not change the pixels (the
 * object interface passes 7). A zero-filled request with the required
 * fields set therefore converts with the sensor's defaults. */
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

/* Opens a raw file; on success *out is a new handle (one reference), which
 * LumetraC_ReleaseImage gives back. A file that cannot be opened or read
 * gives LumetraC_RuntimeError or LumetraC_OpenFailed; *out is then left as
 * it was. */
LUMETRA_API int LumetraC_OpenImage(const char* path, LumetraC_Image** out);
/* Gives back one reference; the image is destroyed with the last one. */
LUMETRA_API int LumetraC_ReleaseImage(LumetraC_Image* image);
/* The size of the oriented image (the raw file's rotation applied). */
LUMETRA_API int LumetraC_GetImageSize(LumetraC_Image* image, uint32_t* width, uint32_t* height);
/* The raw file's thumbnail as 8-bit RGB, in a buffer from alloc. Once the
 * arguments are accepted, out->data is always written: the buffer alloc
 * returned, which the caller owns also when the status is
 * LumetraC_ThumbnailUnavailable (no readable thumbnail), or null. */
LUMETRA_API int LumetraC_GetThumbnail(LumetraC_Image* image, LumetraC_AllocateFunc alloc, LumetraC_Bitmap* out);

/* TIFF and Exif tags of the raw file. A tag the file lacks is no error: the
 * status is 0, *byteSize is 0 and type, count and value are not written. A
 * tag whose values cannot lie in the file gives LumetraC_ReadError. type,
 * count and value may be null; byteSize may not. */
LUMETRA_API int LumetraC_GetTiffTagInfo(LumetraC_Image* image, uint16_t id, uint16_t* type, uint32_t* count,
                                        uint32_t* value, uint32_t* byteSize);
/* Reads a tag's values into buffer (size bytes). A missing tag or a buffer
 * smaller than the tag's byte size gives LumetraC_BufferTooSmall. */
LUMETRA_API int LumetraC_ReadTiffTag(LumetraC_Image* image, uint16_t id, void* buffer, uint32_t size);
/* Tags of the maker's capture-format directory. A tag the file lacks gives
 * LumetraC_TagNotFound with *byteSize 0. */
LUMETRA_API int LumetraC_GetCaptureTagInfo(LumetraC_Image* image, uint16_t id, uint16_t* type, uint32_t* count,
                                           uint32_t* value, uint32_t* byteSize);
/* As LumetraC_ReadTiffTag, for capture-format tags. */
LUMETRA_API int LumetraC_ReadCaptureTag(LumetraC_Image* image, uint16_t id, void* buffer, uint32_t size);

/* Develops the image as the request asks (see LumetraC_ConvertRequest) into
 * a buffer from alloc, described by *out. alloc is called once the result is
 * ready; a null from it fails with LumetraC_ProcessingFailed. A failed
 * conversion sets out's width and height to 0, holds no buffer and leaves
 * the image usable. */
LUMETRA_API int LumetraC_ConvertImage(LumetraC_Image* image, LumetraC_AllocateFunc alloc,
                                      const LumetraC_ConvertRequest* request, LumetraC_Bitmap* out);

/* Sets the sensor-profile folder (see the top of this header); a "/" is
 * appended when the path ends in neither '/' nor '\'. */
LUMETRA_API int LumetraC_SetSensorProfilesLocation(const char* path);
LUMETRA_API LumetraC_SdkVersion LumetraC_GetVersion(void);
LUMETRA_API const char* LumetraC_GetBuildDate(void);
LUMETRA_API const char* LumetraC_GetBuildRevision(void);
/* The calling thread's last failure: its code (0 before any) and message,
 * valid until the thread's next failing call. */
LUMETRA_API int LumetraC_GetLastErrorCode(void);
LUMETRA_API const char* LumetraC_GetLastErrorMessage(void);

#ifdef __cplusplus
}
#endif

#endif /* LUMETRA_LUMETRAC_H */
