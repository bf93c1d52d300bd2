#pragma once
// The ordered image operations of one run, chosen from the settings, with the
// rectangle each must produce and the summed borders that lay them out in the
// two intermediate buffers.
#include <memory>
#include <vector>

#include "engine/ImageOperation.h"
#include "engine/ProcessingSettings.h"
#include "foundation/ImageBuffer.h"
#include "foundation/Types.h"

namespace Vm::IC {

inline constexpr char kThresholdLine[] = "IM: Threshold\n";

class COperationChain {
 public:
  // Builds the operations for settings and the input's format. A linear run
  // sets the settings' colour matrix to the identity.
  COperationChain(CProcessingSettings& settings, const CImageBuffer& in);
  virtual ~COperationChain();
  COperationChain(const COperationChain&) = delete;
  COperationChain& operator=(const COperationChain&) = delete;

  std::shared_ptr<CImageOperationBase> GetOperation(i32 i) const { return operations_.at(Clamp(i)); }
  i32 GetOperationCount() const { return static_cast<i32>(operations_.size()); }
  // Operation i's rectangle in the processing frame; entry 0 is the first
  // operation's source region.
  ImageRect GetRect(i32 i) const;
  // Where operation i writes inside the intermediate buffers.
  ImageRect GetRectWithBorders(i32 i) const;
  ImageRect GetOutputRect() const;
  PixelFormat GetOutputFormat() const { return operations_.back()->GetOutputFormat(); }

 private:
  i32 Clamp(i32 i) const { return i < 0 ? 0 : (i >= GetOperationCount() ? GetOperationCount() - 1 : i); }

  std::vector<std::shared_ptr<CImageOperationBase>> operations_;
  std::vector<ImageRect> rects_;
  std::vector<i32> borderX_;
  std::vector<i32> borderY_;
  ImageRect singleRect_{};
  bool reducedScale_ = false;  // scale of 0.5 and below
};

}  // namespace Vm::IC
