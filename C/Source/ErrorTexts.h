/*
 * Holds the fixed wording for failures and for a conversion's printed progress. Texts with
 * conversion specifiers serve as the format string themselves, so their specifiers must match the
 * arguments at the call in number, order and type. Plain texts are passed through "%s".
 */
#pragma once
// Messages recorded in the last-error record by the image object and the
// flat interface, and the lines a conversion prints on standard output.

namespace Vm::LumetraC {

inline constexpr char kNullImage[] = "image argument cannot be a null pointer";
inline constexpr char kNullBuffer[] = "buffer argument cannot be a null pointer";
inline constexpr char kNullThumbnailBitmap[] = "thumbnail bitmap argument cannot be a null pointer";
inline constexpr char kNullThumbnail[] = "thumbnail argument cannot be null";
inline constexpr char kNullPath[] = "path argument cannot be a null pointer";
inline constexpr char kNullImageOut[] = "image handle output argument cannot be a null pointer";
inline constexpr char kNullSize[] = "width and height arguments cannot be null pointers";
inline constexpr char kNullByteSize[] = "byte size argument cannot be a null pointer";
inline constexpr char kNullRequest[] = "request argument cannot be a null pointer";
inline constexpr char kNullBitmap[] = "bitmap argument cannot be a null pointer";
inline constexpr char kNullAllocator[] = "allocator argument cannot be a null pointer";
inline constexpr char kUnhandledOpen[] = "Unhandled exception ocurred while opening image file: %s";
inline constexpr char kUnknownException[] = "Unknown exception";
inline constexpr char kInconsistentState[] = "Inconsistent state: CaptureFile is not initialized!";
inline constexpr char kTiffTagBufferTooSmall[] = "Failed reading Tiff/Exif tag data, check the provided buffer size";
// Takes the id twice: tag 258 reads "258 (0x102)".
inline constexpr char kCaptureTagNotFound[] = "Could not find Capture tag %d (0x%x)";
inline constexpr char kTiffTagOutsideFile[] = "Tiff/Exif tag %d (0x%x) has data outside the file";
inline constexpr char kCaptureTagBufferTooSmall[] = "Failed reading Capture tag data, check the provided buffer size";
// Shared by an image size the file cannot hold, an allocator returning null and a failed read.
inline constexpr char kThumbnailUnavailable[] =
    "Thumbnail might be missing from Tiff or Exif tags, or bitmap format might not be RGB24, or dimensions might be "
    "corrupt";
inline constexpr char kBlackClampFailed[] = "Failed to get the black clamp table from image container file";
inline constexpr char kFrameAllocFailed[] =
    "Could not allocate memory to read compressed (frame) data from image handle";
// Also reported when an uncompressed frame is too short for its rows.
inline constexpr char kFrameReadFailed[] = "Failed to read compressed (frame) data from image handle";
inline constexpr char kNoSdkInstance[] = "The SDK instance is null";
inline constexpr char kUnsupportedSensor[] = "Unsupported sensor";
inline constexpr char kUnsupportedOutputFormat[] = "The requested image output bitmap format (0x%x) is unsupported";
// Convert tests the abort flag before the engine's result, so an aborted run reports this even if
// the engine failed too.
inline constexpr char kAborted[] = "The Preview generator aborted its processing";
inline constexpr char kConversionFailed[] = "The RAW conversion failed";
// Also covers a side that rounds to 0: a 10000 x 100 crop wished at 40 x 40 has scale 0.004, and
// its height 0.4 + 0.5 truncates to 0.
inline constexpr char kScalingOutOfBounds[] = "Scaling parameter(s) out of bounds";
// The limit is 4294967295 bytes; 40000 x 40000 at 3 bytes per pixel needs 4800000000.
inline constexpr char kOutputTooLarge[] = "The requested output bitmap is too large";
inline constexpr char kOutputAllocFailed[] = "The output bitmap could not be allocated";
inline constexpr char kRequestValueNotFinite[] = "The request value %s is not a finite number";
// The second pair is the crop's size, not its opposite corner; the image size is that after
// rotation.
inline constexpr char kCropOutsideImage[] = "The crop rectangle {%u, %u}-{%u, %u} does not lie inside the %u x %u image";


// Standard output of a conversion: the frame's encoding, then (after the
// adjustments the engine prints) the orientation and the geometry of the
// request.
inline constexpr char kImageFormatLine[] = "ImageFormat: %d  ScrambleMethod: %d\n";
inline constexpr char kOrientationLine[] = "Orientation: %d   %f\n";
inline constexpr char kWishForOutputLine[] = "Wish for output: %d %d\n";
inline constexpr char kWishForScaleLine[] = "Wish for scale: %f\n";
// The corner includes the margin and is printed signed: at scale 1 the margin is 5, so a crop at
// 0, 0 turned by 180 shows {-5, -5}. The crop size that follows leaves the margin out.
inline constexpr char kRequestLine[] = "Quor Process (Request): {%d, %d}-{%d, %d} -> {%d, %d}\n";

}  // namespace Vm::LumetraC
