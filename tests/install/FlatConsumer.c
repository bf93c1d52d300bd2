/* A C program of a user, built against an installed kit: converts a raw
 * file through the flat interface into 16-bit RGB at half size and prints
 * the result's size and a checksum of its pixels. On the way it holds the
 * kit to what its header tells a caller: a zero-filled request is refused, a
 * TIFF tag the file lacks answers with success and a byte size of 0, a
 * missing capture tag with LumetraC_TagNotFound.
 *
 *   flat_consumer PROFILE_FOLDER RAW_FILE
 *
 * Exits with 1 after the first failed check. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lumetra/LumetraC.h>

static uint8_t* Allocate(uint32_t size) { return (uint8_t*)malloc(size ? size : 1); }

static int Fail(const char* what, int status) {
  fprintf(stderr, "flat_consumer: %s: status %d (%s)\n", what, status, LumetraC_GetLastErrorMessage());
  return 1;
}

/* FNV-1a, 64 bits. */
static uint64_t Checksum(const uint8_t* data, uint32_t size) {
  uint64_t h = 14695981039346656037ull;
  uint32_t i;
  for (i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

int main(int argc, char** argv) {
  LumetraC_Image* image = NULL;
  LumetraC_ConvertRequest request;
  LumetraC_Bitmap bitmap;
  LumetraC_SdkVersion version = LumetraC_GetVersion();
  uint32_t width = 0, height = 0, count = 0, value = 0, byteSize = 1;
  uint16_t type = 0xBEEF;
  int status;

  if (argc != 3) {
    fprintf(stderr, "usage: flat_consumer PROFILE_FOLDER RAW_FILE\n");
    return 2;
  }
  printf("Lumetra %u.%u.%u\n", version.major, version.minor, version.patch);
  LumetraC_SetSensorProfilesLocation(argv[1]);
  status = LumetraC_OpenImage(argv[2], &image);
  if (status != 0) return Fail("open", status);
  status = LumetraC_GetImageSize(image, &width, &height);
  if (status != 0) return Fail("size", status);

  /* A tag the file lacks: success, byte size 0, the other outputs untouched. */
  status = LumetraC_GetTiffTagInfo(image, 65000, &type, &count, &value, &byteSize);
  if (status != 0 || byteSize != 0 || type != 0xBEEF) return Fail("missing TIFF tag", status);
  status = LumetraC_GetCaptureTagInfo(image, 65000, &type, &count, &value, &byteSize);
  if (status != LumetraC_TagNotFound || LumetraC_GetLastErrorCode() != LumetraC_TagNotFound)
    return Fail("missing capture tag", status);

  /* Crop and wished size are required: a zero-filled request is refused. */
  memset(&request, 0, sizeof request);
  request.outputFormat = LumetraC_Rgb48;
  status = LumetraC_ConvertImage(image, Allocate, &request, &bitmap);
  if (status != LumetraC_NotSupported || bitmap.width != 0) return Fail("zero-filled request", status);

  /* The whole image at half size, with the object interface's histogram tap. */
  request.cropWidth = width;
  request.cropHeight = height;
  request.wishWidth = width / 2;
  request.wishHeight = height / 2;
  request.histogramTap = 7;
  status = LumetraC_ConvertImage(image, Allocate, &request, &bitmap);
  if (status != 0) return Fail("convert", status);
  if (bitmap.width != width / 2 || bitmap.height != height / 2 || bitmap.bitsPerSample != 16 ||
      bitmap.samplesPerPixel != 3 || bitmap.dataSize != bitmap.width * bitmap.height * 6 || !bitmap.data)
    return Fail("converted bitmap", 0);
  printf("pixels %u x %u fnv %016llx\n", bitmap.width, bitmap.height,
         (unsigned long long)Checksum(bitmap.data, bitmap.dataSize));
  free(bitmap.data);
  LumetraC_ReleaseImage(image);
  return 0;
}
