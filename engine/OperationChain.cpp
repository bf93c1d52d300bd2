/*
 * Chooses the operations of one conversion, then works out the geometry they share. The
 * constructor does it all in three passes: it appends operations in running order, walks back from
 * the last one to find what each must deliver, and walks forward to sum the borders. The getters
 * only read these arrays, so later changes to the settings have no effect on a built chain's
 * layout. Every path adds at least one operation, which is why entry n - 1 exists.
 */
#include "engine/OperationChain.h"

#include <cmath>
#include <cstdio>

#include "engine/ops/BayerBlackSubtract.h"
#include "engine/ops/BayerQuickDemosaic.h"
#include "engine/ops/Clarity2012.h"
#include "engine/ops/ClipWarning.h"
#include "engine/ops/ColorManagement.h"
#include "engine/ops/Convert.h"
#include "engine/ops/ConvertToBgr.h"
#include "engine/ops/ConvertToRgb.h"
#include "engine/ops/ConvertToRgb16.h"
#include "engine/ops/Copy.h"
#include "engine/ops/CopyGtoRB.h"
#include "engine/ops/CreateBaseProxy.h"
#include "engine/ops/FindHighFreq.h"
#include "engine/ops/FocusMask.h"
#include "engine/ops/LocalToneMappingV8.h"
#include "engine/ops/NoiseReduction.h"
#include "engine/ops/Sharpening.h"
#include "engine/ops/Tetrahedral.h"
#include "engine/ops/Threshold.h"
#include "foundation/NumericHelpers.h"

namespace Vm::IC {

namespace {
// Amounts this close to zero count as off. Clarity and sharpening are tested by magnitude, so
// negative amounts switch them on too; the recoveries need a positive amount.
constexpr f32 kAmountEpsilon = 0.001f;
}  // namespace

COperationChain::COperationChain(CProcessingSettings& settings, const CImageBuffer& in) {
  auto add = [&](std::shared_ptr<CImageOperationBase> op) { operations_.push_back(std::move(op)); };
  const f32 scale = settings.scale;
  // Written as a negation so that exactly 0.5, and a NaN, take the reduced path.
  reducedScale_ = !(scale > 0.5f);

  if (in.GetFormat() == Grey16) {
    // The f32 is widened before the comparison: 0.98f is slightly more than the double 0.98, so a
    // scale set to 0.98f already takes this branch.
    if (static_cast<f64>(scale) > 0.98) {
      add(std::make_shared<CImgOpCopy<Grey16>>());
      add(std::make_shared<CImgOpFindHighFreq>());
    } else {
      add(std::make_shared<CImgOpFocusMask>());
    }
  } else {
    if (!reducedScale_) {
      add(std::make_shared<CImgOpCopy<Bayer16>>());
      if (settings.blackLevel > 0) add(std::make_shared<CImgOpBayerBlackSubtract>());
      add(std::make_shared<CImgOpClipWarning>());
      // Noise reduction is tied to the demosaic, so a monochrome run has none whatever its radius.
      if (settings.monochrome == 0) {
        add(std::make_shared<CImgOpBayerQuickDemosaic>());
        if (settings.noiseReductionRadius > 0) add(std::make_shared<CImgOpNoiseReduction>());
      } else {
        add(std::make_shared<CImgOpCopyGtoRB>());
      }
      if (std::fabs(settings.clarity) > kAmountEpsilon) add(std::make_shared<CImgOpClarity2012>());
      if (settings.linear == 0 &&
          (settings.shadowRecovery > kAmountEpsilon || settings.highlightRecovery > kAmountEpsilon))
        add(std::make_shared<CImgOpLocalToneMappingV8>());
      if (std::fabs(settings.sharpening) > kAmountEpsilon) add(std::make_shared<CImgOpSharpening>());
    } else {
      // At reduced scales the proxy takes the place of the copy, black level, clip warning and
      // demosaic steps, and neither noise reduction nor sharpening is added.
      add(std::make_shared<CImgOpCreateBaseProxy>());
      if (std::fabs(settings.clarity) > kAmountEpsilon) add(std::make_shared<CImgOpClarity2012>());
      if (settings.shadowRecovery > kAmountEpsilon || settings.highlightRecovery > kAmountEpsilon)
        add(std::make_shared<CImgOpLocalToneMappingV8>());
    }
    // A proxy-only run stops before colour and output conversion. At reduced scale without clarity
    // or recovery that leaves a single operation, the case the getters treat apart.
    if (!settings.proxyOnly) {
      if (settings.linear) settings.colorMatrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      add(std::make_shared<CImgOpColorManagement>());
      if (settings.linear == 0 && settings.colorTable.table && settings.colorTable.byteSize != 0)
        add(std::make_shared<CImgOpTetrahedral>());
      if (settings.thresholdHigh > 0 || settings.thresholdLow > 0) {
        add(std::make_shared<CImgOpThreshold>());
        std::printf("%s", kThresholdLine);
      }
      switch (settings.outputOperation) {
        case kOutputBgr8: add(std::make_shared<CImgOpConvertToBgr>()); break;
        case kOutputRgb8: add(std::make_shared<CImgOpConvertToRgb>()); break;
        case kOutputRgb16: add(std::make_shared<CImgOpConvertToRgb16>()); break;
        default: add(std::make_shared<CImgOpConvert>()); break;
      }
    }
  }

  // The last operation's rectangle covers the processing rectangle.
  const i32 n = GetOperationCount();
  const ImageRect& p = settings.processingRect;
  rects_.assign(n, ImageRect{});
  if (!reducedScale_) {
    // Moves the origin down to even coordinates and widens the size to make up for it: left 3 and
    // width 5 become left 2 and width 6, which still ends at 8.
    rects_[n - 1] = ImageRect{p.top & ~1u, p.left & ~1u, (p.width + 1 + (p.left & 1)) & ~1u,
                              (p.height + 1 + (p.top & 1)) & ~1u};
  } else {
    rects_[n - 1] = ImageRect{static_cast<u32>(FloorScaled(p.top, scale)), static_cast<u32>(FloorScaled(p.left, scale)),
                              CeilScaled(p.width, scale), CeilScaled(p.height, scale)};
  }
  // What operation i reads is what operation i - 1 must produce, so the walk has to run backwards
  // from the fixed last rectangle.
  for (i32 i = n - 1; i >= 1; --i) rects_[i - 1] = operations_[i]->GetInputRect(rects_[i]);
  if (reducedScale_) {
    singleRect_ = ImageRect{0, 0, p.width, p.height};
    // The first operation reads unscaled pixels, so its entry becomes the full processing size.
    // With one operation the entry must stay the scaled output size, and GetRect answers from
    // singleRect_ instead.
    if (n > 1) rects_[0] = singleRect_;
  }
  borderX_.assign(n, 0);
  borderY_.assign(n, 0);
  // Running sums in which operation 0 counts as zero: borders of 2, 0 and 3 for operations 1 to 3
  // give 0, 2, 2, 5.
  for (i32 i = 1; i < n; ++i) {
    u32 h = 0, v = 0;
    operations_[i]->GetBorder(h, v);
    borderX_[i] = borderX_[i - 1] + static_cast<i32>(h);
    borderY_[i] = borderY_[i - 1] + static_cast<i32>(v);
  }
}

COperationChain::~COperationChain() = default;

ImageRect COperationChain::GetRect(i32 i) const {
  // A chain of one operation reads the whole processing rectangle at reduced
  // scales (the proxy) and its own rectangle otherwise (the focus mask).
  if (GetOperationCount() == 1) return reducedScale_ ? singleRect_ : rects_[0];
  return rects_[Clamp(i)];
}

ImageRect COperationChain::GetRectWithBorders(i32 i) const {
  // A single operation writes its output at the origin of the output buffer.
  if (GetOperationCount() == 1) return ImageRect{0, 0, rects_[0].width, rects_[0].height};
  // The size index starts at 1 because entry 0 describes the source region, which is unscaled at
  // reduced scales. Index 0 thus gives origin 0, 0 with the size of entry 1.
  const i32 k = i < 1 ? 1 : (i > GetOperationCount() - 1 ? GetOperationCount() - 1 : i);
  return ImageRect{static_cast<u32>(borderY_[Clamp(i)]), static_cast<u32>(borderX_[Clamp(i)]), rects_[k].width,
                   rects_[k].height};
}

ImageRect COperationChain::GetOutputRect() const {
  if (GetOperationCount() == 1) return ImageRect{0, 0, rects_[0].width, rects_[0].height};
  // Gives the same answer as GetRectWithBorders for the last index.
  const i32 last = GetOperationCount() - 1;
  return ImageRect{static_cast<u32>(borderY_[last]), static_cast<u32>(borderX_[last]), rects_[last].width,
                   rects_[last].height};
}

}  // namespace Vm::IC
