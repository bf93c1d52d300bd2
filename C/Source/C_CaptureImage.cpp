// The flat interface's image calls: argument checks, then the image object.
// Every failure is returned as a status and recorded in the calling thread's
// last-error record; nothing throws to the caller.
#include <exception>
#include <stdexcept>
#include <string>

#include "C/Source/CaptureImage.h"
#include "C/Source/ErrorTexts.h"
#include "C/Source/LastError.h"
#include "engine/SdkInstance.h"
#include "lumetra/LumetraC.h"

using Vm::LumetraC::CaptureImage;
namespace L = Vm::LumetraC;

namespace {

// Runs one flat call; an exception that escapes it becomes RuntimeError with
// its text, so that none crosses the C boundary.
template <class Call>
int Guarded(Call&& call) noexcept {
  // Guarded is noexcept, so the handlers themselves must not throw: an exception leaving one would
  // end the process through std::terminate.
  try {
    return call();
  } catch (const std::exception& e) {
    // The text belongs to the exception object and is used while the handler still holds it. It
    // goes through "%s", so a percent sign in it is not read as a format directive.
    const char* text = e.what();
    return LUMETRA_FAIL(LumetraC_RuntimeError, "%s", (text && *text) ? text : L::kUnknownException);
  } catch (const char* text) {
    // The CaptureImage constructor throws kAttachFailed as a bare char pointer. That is no
    // std::exception, so without this handler such a text would be lost in the catch-all.
    return LUMETRA_FAIL(LumetraC_RuntimeError, "%s", (text && *text) ? text : L::kUnknownException);
  } catch (...) {
    return LUMETRA_FAIL(LumetraC_RuntimeError, "%s", L::kUnknownException);
  }
}

}  // namespace

extern "C" {

int LumetraC_OpenImage(const char* path, LumetraC_Image** out) {
  // The path must be checked before the constructor call, which turns it into a std::string; that
  // conversion is undefined for null.
  if (!path) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", L::kNullPath);
  if (!out) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", L::kNullImageOut);
  // *out is assigned only after the constructor has finished, so a failed open leaves the caller's
  // handle variable as it was.
  return Guarded([&] {
    try {
      *out = new CaptureImage(&Vm::IC::GetGenericThreadPool(), path);
      return 0;
    } catch (const char* text) {
      // A container that cannot be attached arrives here and gives OpenFailed.
      return LUMETRA_FAIL(LumetraC_OpenFailed, "%s", text ? text : "");
    } catch (const std::runtime_error& e) {
      // std::system_error derives from std::runtime_error, so a file that cannot be opened gives
      // RuntimeError with the system's text, not OpenFailed.
      const char* text = e.what();
      return LUMETRA_FAIL(LumetraC_RuntimeError, "%s", (text && *text) ? text : L::kUnknownException);
    } catch (...) {
      // What is left, such as std::bad_alloc, is reported with the path in place of the
      // exception's text.
      return LUMETRA_FAIL(LumetraC_OpenFailed, L::kUnhandledOpen, path);
    }
  });
}

int LumetraC_ReleaseImage(LumetraC_Image* image) {
  if (!image) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", L::kNullImage);
  return Guarded([&] {
    // A new image starts with one reference, so without a further AddRef this call destroys it and
    // the handle must not be used again.
    image->Release();
    return 0;
  });
}

int LumetraC_GetImageSize(LumetraC_Image* image, uint32_t* width, uint32_t* height) {
  if (!image) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", L::kNullImage);
  if (!width || !height) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", L::kNullSize);
  return Guarded([&] {
    *width = image->GetWidth();
    *height = image->GetHeight();
    return 0;
  });
}

int LumetraC_GetThumbnail(LumetraC_Image* image, LumetraC_AllocateFunc alloc, LumetraC_Bitmap* out) {
  if (!image) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", L::kNullImage);
  if (!out) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", L::kNullThumbnailBitmap);
  // The allocator is not checked here; GetThumbnail refuses a null one itself.
  return Guarded([&] { return image->GetThumbnail(alloc, out); });
}

int LumetraC_GetTiffTagInfo(LumetraC_Image* image, uint16_t id, uint16_t* type, uint32_t* count, uint32_t* value,
                            uint32_t* byteSize) {
  if (!image) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", L::kNullImage);
  // Only byteSize is required; type, count and value are passed on unchecked.
  if (!byteSize) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", L::kNullByteSize);
  return Guarded([&] { return image->GetTiffTagInfo(id, type, count, value, byteSize); });
}

int LumetraC_ReadTiffTag(LumetraC_Image* image, uint16_t id, void* buffer, uint32_t size) {
  if (!image) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", L::kNullImage);
  if (!buffer) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", L::kNullBuffer);
  return Guarded([&] { return image->ReadTiffTag(id, buffer, size); });
}

int LumetraC_GetCaptureTagInfo(LumetraC_Image* image, uint16_t id, uint16_t* type, uint32_t* count,
                               uint32_t* value, uint32_t* byteSize) {
  if (!image) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", L::kNullImage);
  if (!byteSize) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", L::kNullByteSize);
  // Unlike the TIFF query, which succeeds with size 0 for an absent tag, this one returns
  // TagNotFound.
  return Guarded([&] { return image->GetCaptureTagInfo(id, type, count, value, byteSize); });
}

int LumetraC_ReadCaptureTag(LumetraC_Image* image, uint16_t id, void* buffer, uint32_t size) {
  if (!image) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", L::kNullImage);
  if (!buffer) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", L::kNullBuffer);
  return Guarded([&] { return image->ReadCaptureTag(id, buffer, size); });
}

int LumetraC_ConvertImage(LumetraC_Image* image, LumetraC_AllocateFunc alloc, const LumetraC_ConvertRequest* request,
                          LumetraC_Bitmap* out) {
  // A null out or alloc is left for Convert to refuse.
  if (!image) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", L::kNullImage);
  if (!request) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", L::kNullRequest);
  return Guarded([&] {
    // The image works on a private copy of the request.
    const LumetraC_ConvertRequest copy = *request;
    // The copy is shallow: the curves' point arrays stay in the caller's memory and must live
    // until the call returns.
    return image->Convert(&Vm::IC::GetGenericThreadPool(), alloc, &copy, out);
  });
}

}  // extern "C"
