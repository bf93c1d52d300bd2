#include "engine/RequestAdjustments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vm::IC {
namespace {

std::string Apply(const RequestAdjustments& r, CProcessingSettings& s) {
  testing::internal::CaptureStdout();
  ApplyRequestAdjustments(r, s);
  return testing::internal::GetCapturedStdout();
}

// Without a given value the settings keep the sensor defaults; the
// sharpening amount (0) and the histogram tap are written all the same.
TEST(RequestAdjustments, NothingGivenWritesOnlySharpeningAndTheTap) {
  CProcessingSettings s;
  s.sharpening = 0.75f;
  const CProcessingSettings defaults = s;
  RequestAdjustments r;
  r.histogramTap = 3;
  EXPECT_EQ(Apply(r, s), "Sharpening enabled: 0\n");
  EXPECT_EQ(s.sharpening, 0.0f);
  EXPECT_EQ(s.histogramTap, 3);
  EXPECT_EQ(s.contrast, defaults.contrast);
  EXPECT_EQ(s.noiseModelA, defaults.noiseModelA);
  EXPECT_EQ(s.gain, defaults.gain);
  EXPECT_EQ(s.colorBalanceOn, 0);
  EXPECT_EQ(s.inputWhite[1], defaults.inputWhite[1]);
  EXPECT_FALSE(s.redLut.active);
}

// Every value given: levels fill the three channel entries, colour balance
// its three and switches it on, the adjustments are scaled and rounded half
// away from zero, each printed in its place, and a curve takes its whole
// pairs only.
TEST(RequestAdjustments, GivenValuesAreScaledCopiedAndPrintedInOrder) {
  const std::vector<f64> fivePoints = {0.0, 0.0, 1.0, 1.0, 0.5};
  RequestAdjustments r;
  r.noiseModelGiven = 1;
  r.noiseModelA = 3.0f;
  r.noiseModelB = 0.5f;
  r.shadowColor = {1, {0.25f, 0.5f, 0.75f}};
  r.midtoneColor = {1, {1.0f, 1.5f, 2.0f}};
  r.highlightColor = {1, {0.9f, 0.8f, 0.7f}};
  r.targetShadowColor = {1, {0.1f, 0.2f, 0.3f}};
  r.targetHighlightColor = {1, {0.5f, 0.5f, 0.5f}};
  r.cbShadow = {1, {1.0f, 2.0f, 3.0f}};
  r.cbMidtone = {1, {4.0f, 5.0f, 6.0f}};
  r.cbHighlight = {1, {7.0f, 8.0f, 9.0f}};
  r.gain = {1, 1.5f};
  r.contrast = {1, 0.5f};
  r.exposure = {1, -0.25f};
  r.brightness = {1, 0.01f};
  r.saturation = {1, -0.125f};
  r.shadowRecovery = {1, 0.125f};
  r.highlightRecovery = {1, -0.375f};
  r.sharpening = {2, 0.5f};  // any non-zero flag enables it and is printed as given
  r.noiseReductionGiven = 1;
  r.noiseReductionRadius = 4;
  r.clarityGiven = 1;
  r.clarityMethod = 2;
  r.clarity = 0.5f;
  r.histogramTap = 9;
  r.rgbCurve = {static_cast<i32>(fivePoints.size()), fivePoints.data()};

  CProcessingSettings s;
  const std::string out = Apply(r, s);
  EXPECT_EQ(out,
            "Setting ShadowColor: 0.250000 0.500000 0.750000\n"
            "Setting MidToneColor: 1.000000 1.500000 2.000000\n"
            "Setting HighlightColor: 0.900000 0.800000 0.700000\n"
            "Setting TargetShadowColor: 0.100000 0.200000 0.300000\n"
            "Setting TargetHighlightColor: 0.500000 0.500000 0.500000\n"
            "Setting CbShadowColor: 1.000000 2.000000 3.000000\n"
            "Setting CbMidToneColor: 4.000000 5.000000 6.000000\n"
            "Setting CbHighlightColor: 7.000000 8.000000 9.000000\n"
            "gain: 1.500000\n"
            "contrast: 25\n"
            "exposure: -13\n"
            "brightness: 1\n"
            "saturation: -13\n"
            "shadow rec: 13.000000\n"
            "highlight rec: -38.000000\n"
            "Sharpening enabled: 2\n"
            "Sharpening: 0.500000\n"
            "noise redux rad: 4\n"
            "Clarity: 2 0.500000\n");
  EXPECT_EQ(s.noiseModelA, 3.0f);
  EXPECT_EQ(s.noiseModelB, 0.5f);
  EXPECT_EQ(s.inputBlack[0], 0.0f);  // the global entry is not the request's
  EXPECT_EQ(s.inputBlack[1], 0.25f);
  EXPECT_EQ(s.inputBlack[3], 0.75f);
  EXPECT_EQ(s.gamma[2], 1.5f);
  EXPECT_EQ(s.inputWhite[3], 0.7f);
  EXPECT_EQ(s.outputBlack[1], 0.1f);
  EXPECT_EQ(s.outputWhite[2], 0.5f);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(s.colorBalance[i], static_cast<f32>(i + 1)) << i;
  EXPECT_EQ(s.colorBalanceOn, 1);
  EXPECT_EQ(s.gain, 1.5f);
  EXPECT_EQ(s.contrast, 25);
  EXPECT_EQ(s.exposure, -13);  // -12.5 away from zero
  EXPECT_EQ(s.brightness, 1);  // 0.5 away from zero
  EXPECT_EQ(s.saturation, -13);
  EXPECT_EQ(s.shadowRecovery, 13.0f);
  EXPECT_EQ(s.highlightRecovery, -38.0f);
  EXPECT_EQ(s.sharpening, 0.5f);
  EXPECT_EQ(s.noiseReductionRadius, 4);
  EXPECT_EQ(s.clarityMethod, 2);
  EXPECT_EQ(s.clarity, 0.5f);
  EXPECT_EQ(s.histogramTap, 9);
  EXPECT_EQ(s.rgbCurve, (CurvePoints{{0.0, 0.0}, {1.0, 1.0}}));
  EXPECT_TRUE(s.rgbLut.active);
  EXPECT_TRUE(s.redCurve.empty());
}

}  // namespace
}  // namespace Vm::IC
