/* The flat interface as a C program sees it: opens the files of every
 * container kind that lumetra_make_flat_inputs wrote and reads their size, a
 * capture tag, a TIFF tag and the thumbnail; then the last-error record:
 * per thread, cut at 255 characters, and file names taken literally.
 *
 *   flat_interface_check DIR
 *
 * Prints one line per failed check and exits with 1 when any failed. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lumetra/LumetraC.h"

/* A plain counter without a lock. Only the main thread may use CHECK; FailInThread stores its
   results and leaves the checks to the caller. */
static int failures = 0;

/* Counts a failure and goes on, so code that depends on a checked result needs its own test. The
   condition is evaluated once, the message arguments only on failure; the do-while makes the macro
   one statement after an if. */
#define CHECK(cond, ...)                                          \
  do {                                                            \
    if (!(cond)) {                                                \
      ++failures;                                                 \
      printf("%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      printf(__VA_ARGS__);                                        \
      printf("\n");                                               \
    }                                                             \
  } while (0)

/* Buffers the kit asks for; freed at the end. */
static uint8_t* allocations[64];
static int allocationCount = 0;

/* The callback for the thumbnail. It refuses the 65th request, and asks malloc for 1 byte when
   size is 0, so that an empty request does not look like a failure. The array keeps ownership. */
static uint8_t* Allocate(uint32_t size) {
  if (allocationCount == 64) return NULL;
  allocations[allocationCount] = (uint8_t*)malloc(size ? size : 1);
  return allocations[allocationCount++];
}

/* Returns the number of bytes read, or -1 when the file cannot be opened. A file longer than
   capacity is cut there. */
static long ReadFile(const char* path, uint8_t* buffer, long capacity) {
  FILE* f = fopen(path, "rb");
  long n;
  if (!f) return -1;
  n = (long)fread(buffer, 1, (size_t)capacity, f);
  fclose(f);
  return n;
}

/* One line of the manifest. The arrays of 64 match the %63s conversions in main, which leave room
   for the NUL. A tiffText of "-" stands for a tag without text to compare. */
struct Expected {
  char name[64];
  unsigned width, height;
  unsigned captureTag, captureStatus, captureValue;
  unsigned tiffTag, tiffBytes;
  char tiffText[64];
  unsigned thumbnailStatus, thumbnailWidth, thumbnailHeight;
};

static void CheckFile(const char* dir, const struct Expected* e) {
  char path[1024];
  LumetraC_Image* image = NULL;
  uint32_t width = 0, height = 0, count = 0, value = 0, byteSize = 0, captured = 0;
  uint16_t type = 0;
  LumetraC_Bitmap thumbnail;
  int status;

  snprintf(path, sizeof path, "%s/%s", dir, e->name);
  status = LumetraC_OpenImage(path, &image);
  CHECK(status == 0 && image != NULL, "%s: open status %d: %s", e->name, status, LumetraC_GetLastErrorMessage());
  /* Without an open image there is nothing to query or to release. */
  if (status != 0) return;

  CHECK(LumetraC_GetImageSize(image, &width, &height) == 0, "%s", e->name);
  CHECK(width == e->width && height == e->height, "%s: size %u x %u, expected %u x %u", e->name, width, height,
        e->width, e->height);

  status = LumetraC_GetCaptureTagInfo(image, (uint16_t)e->captureTag, &type, &count, &value, &byteSize);
  CHECK(status == (int)e->captureStatus, "%s: capture tag status %d", e->name, status);
  if (status == 0) {
    CHECK(byteSize == 4 && value == e->captureValue, "%s: capture tag %u bytes, value %u", e->name, byteSize, value);
    CHECK(LumetraC_ReadCaptureTag(image, (uint16_t)e->captureTag, &captured, sizeof captured) == 0, "%s", e->name);
    CHECK(captured == e->captureValue, "%s: capture tag read %u", e->name, captured);
  } else {
    CHECK(LumetraC_GetLastErrorCode() == (int)e->captureStatus, "%s", e->name);
  }

  /* A value from the earlier query could hide that this call did not write the size, so a number
     that is unlikely to be expected is put there first. */
  byteSize = 12345;
  status = LumetraC_GetTiffTagInfo(image, (uint16_t)e->tiffTag, &type, &count, &value, &byteSize);
  CHECK(status == 0 && byteSize == e->tiffBytes, "%s: TIFF tag status %d, %u bytes", e->name, status, byteSize);
  if (strcmp(e->tiffText, "-") != 0) {
    /* The zeroed buffer ends the text even when the tag's bytes bring no NUL, as long as they are
       fewer than 64. */
    char text[64] = {0};
    CHECK(type == 2, "%s: TIFF tag type %u", e->name, type);
    CHECK(LumetraC_ReadTiffTag(image, (uint16_t)e->tiffTag, text, sizeof text) == 0, "%s", e->name);
    CHECK(strcmp(text, e->tiffText) == 0, "%s: TIFF tag text '%s'", e->name, text);
  } else if (e->tiffBytes == 2) {
    /* A two-byte value fills the first half of the four-byte value field. Read as one 32-bit
       number it is 40 in a little-endian file and 40 x 65536 = 2621440 in a big-endian one. */
    CHECK(value == 40 || value == (40u << 16), "%s: TIFF tag value %u", e->name, value);
  }

  memset(&thumbnail, 0, sizeof thumbnail);
  status = LumetraC_GetThumbnail(image, Allocate, &thumbnail);
  CHECK(status == (int)e->thumbnailStatus, "%s: thumbnail status %d: %s", e->name, status,
        LumetraC_GetLastErrorMessage());
  if (status == 0) {
    static uint8_t expected[1 << 16];
    /* The comma expression first rewrites path to the name of the expected pixels and then passes
       it on. The open call that used the old name is over. */
    const long n = ReadFile((snprintf(path, sizeof path, "%s/%s.rgb", dir, e->name), path), expected, sizeof expected);
    CHECK(thumbnail.width == e->thumbnailWidth && thumbnail.height == e->thumbnailHeight, "%s: thumbnail %u x %u",
          e->name, thumbnail.width, thumbnail.height);
    CHECK(thumbnail.bitsPerSample == 8 && thumbnail.samplesPerPixel == 3 && thumbnail.format == LumetraC_Rgb24,
          "%s: thumbnail layout", e->name);
    /* n is tested first: a -1 from ReadFile, cast to size_t, would make memcmp run over an
       enormous length. */
    CHECK(n > 0 && (long)thumbnail.dataSize == n && memcmp(thumbnail.data, expected, (size_t)n) == 0,
          "%s: thumbnail pixels (%u bytes, %ld expected)", e->name, thumbnail.dataSize, n);
  } else {
    CHECK(LumetraC_GetLastErrorCode() == LumetraC_ThumbnailUnavailable, "%s", e->name);
  }
  CHECK(LumetraC_ReleaseImage(image) == 0, "%s", e->name);
}

/* Each thread fails in its own way and reads back its own record. */
struct ThreadCase {
  const char* path;
  int code;
  /* Longer than the 255 characters the record holds, so the copy is not cut a second time. */
  char message[300];
};

/* Fails 200 times, so that the two threads have time to overlap, and then copies its own last
   error. The results are read only after pthread_join. */
static void* FailInThread(void* arg) {
  struct ThreadCase* c = (struct ThreadCase*)arg;
  LumetraC_Image* image = NULL;
  int i;
  for (i = 0; i < 200; ++i) {
    if (c->path) {
      LumetraC_OpenImage(c->path, &image);
    } else {
      LumetraC_ReleaseImage(NULL);
    }
  }
  c->code = LumetraC_GetLastErrorCode();
  snprintf(c->message, sizeof c->message, "%s", LumetraC_GetLastErrorMessage());
  return NULL;
}

static void CheckLastError(const char* dir) {
  char missing[1024], longPath[1024];
  const char* message;
  size_t n;
  pthread_t a, b;
  struct ThreadCase open, release;
  LumetraC_Image* image = NULL;

  /* A file name holding conversions is reported as it is. */
  snprintf(missing, sizeof missing, "%s/%%s%%n%%d.oxr", dir);
  /* The message starts with 21 characters before the name and is cut at 255, so the name is found
     whole only if it has at most 234 characters. */
  CHECK(LumetraC_OpenImage(missing, &image) == LumetraC_RuntimeError, "open %s", missing);
  message = LumetraC_GetLastErrorMessage();
  CHECK(strstr(message, missing) != NULL, "message '%s' lacks '%s'", message, missing);
  CHECK(image == NULL, "handle written on failure");

  /* A message longer than 255 characters keeps its first 255. */
  memset(longPath, 0, sizeof longPath);
  /* The cleared buffer keeps the path terminated while the loop fills it up to 400 characters. */
  n = (size_t)snprintf(longPath, sizeof longPath, "%s/", dir);
  while (n < 400) longPath[n++] = 'x';
  CHECK(LumetraC_OpenImage(longPath, &image) == LumetraC_RuntimeError, "long path");
  message = LumetraC_GetLastErrorMessage();
  CHECK(strlen(message) == 255, "message of %u characters", (unsigned)strlen(message));
  /* 21 characters of fixed text and 234 of the path make up the 255 that are kept. */
  CHECK(strncmp(message, "Failed to open file (", 21) == 0 && strncmp(message + 21, longPath, 234) == 0,
        "message '%s'", message);

  /* Two threads, two records; this thread keeps its own. */
  open.path = missing;
  release.path = NULL;
  pthread_create(&a, NULL, FailInThread, &open);
  pthread_create(&b, NULL, FailInThread, &release);
  pthread_join(a, NULL);
  pthread_join(b, NULL);
  CHECK(open.code == LumetraC_RuntimeError && strstr(open.message, missing) != NULL, "opening thread: %d %s",
        open.code, open.message);
  CHECK(release.code == LumetraC_NullArgument && strcmp(release.message, "image argument cannot be a null pointer") == 0,
        "releasing thread: %d %s", release.code, release.message);
  /* The record of the long path must still be here after the failures in both other threads. */
  CHECK(LumetraC_GetLastErrorCode() == LumetraC_RuntimeError && strlen(LumetraC_GetLastErrorMessage()) == 255,
        "main thread: %d", LumetraC_GetLastErrorCode());
}

int main(int argc, char** argv) {
  char path[1024];
  FILE* manifest;
  struct Expected e;
  int files = 0, i;

  if (argc != 2) {
    fprintf(stderr, "usage: flat_interface_check DIR\n");
    return 2;
  }
  snprintf(path, sizeof path, "%s/manifest.txt", argv[1]);
  manifest = fopen(path, "r");
  if (!manifest) {
    printf("no manifest in %s\n", argv[1]);
    return 1;
  }
  /* Stops at the end of the file and also at the first line that does not give all 12 values. The
     file count below shows when it stopped early. */
  while (fscanf(manifest, "%63s %u %u %u %u %u %u %u %63s %u %u %u", e.name, &e.width, &e.height, &e.captureTag,
                &e.captureStatus, &e.captureValue, &e.tiffTag, &e.tiffBytes, e.tiffText, &e.thumbnailStatus,
                &e.thumbnailWidth, &e.thumbnailHeight) == 12) {
    CheckFile(argv[1], &e);
    ++files;
  }
  fclose(manifest);
  CHECK(files == 5, "%d files in the manifest", files);
  CheckLastError(argv[1]);

  /* Thumbnail records point into these buffers, so they are freed only after the last check. */
  for (i = 0; i < allocationCount; ++i) free(allocations[i]);
  printf("%d files checked, %d failures\n", files, failures);
  return failures == 0 ? 0 : 1;
}
