/*
 * Checks that ApplyRequestAdjustments moves a request's adjustments into the processing settings
 * and reports them on standard output. Both tests go through one helper that runs the call and
 * returns the printed text, so each can compare the text as well as the changed settings. One test
 * passes a nearly empty request and looks for settings that must stay put; the other fills in
 * nearly everything and checks scaling, channel order and print order.
 */
#include "engine/RequestAdjustments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vm::IC {
namespace {

// Changes s in place and returns what was printed meanwhile. The capture has to start before the
// call and is ended by fetching the text, which leaves standard output free for the next capture.
std::string Apply(const RequestAdjustments& r, CProcessingSettings& s) {
  testing::internal::CaptureStdout();
  ApplyRequestAdjustments(r, s);
  return testing::internal::GetCapturedStdout();
}

// Without a given value the settings keep the sensor defaults; the
// sharpening amount (0) and the histogram tap are written all the same.
TEST(RequestAdjustments, NothingGivenWritesOnlySharpeningAndTheTap) {
  CProcessingSettings s;
  // A non-zero start value makes the write of 0 visible; otherwise an untouched field could pass
  // the check below.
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
  // Five numbers make two whole pairs, (0, 0) and (1, 1), plus a lone 0.5. The request holds only
  // a raw pointer to them and a count of single values, so this vector must outlive the Apply
  // call.
  const std::vector<f64> fivePoints = {0.0, 0.0, 1.0, 1.0, 0.5};
  const RequestAdjustments r{
      .noiseModelGiven = 1,
      .noiseModelA = 3.0f,
      .noiseModelB = 0.5f,
      .contrast = {1, 0.5f},
      .brightness = {1, 0.01f},
      .saturation = {1, -0.125f},
      .exposure = {1, -0.25f},
      .gain = {1, 1.5f},
      .shadowColor = {1, {0.25f, 0.5f, 0.75f}},
      .midtoneColor = {1, {1.0f, 1.5f, 2.0f}},
      .highlightColor = {1, {0.9f, 0.8f, 0.7f}},
      .targetShadowColor = {1, {0.1f, 0.2f, 0.3f}},
      .targetHighlightColor = {1, {0.5f, 0.5f, 0.5f}},
      .cbShadow = {1, {1.0f, 2.0f, 3.0f}},
      .cbMidtone = {1, {4.0f, 5.0f, 6.0f}},
      .cbHighlight = {1, {7.0f, 8.0f, 9.0f}},
      .sharpening = {2, 0.5f},  // any non-zero flag enables it and is printed as given
      .noiseReductionGiven = 1,
      .noiseReductionRadius = 4,
      .clarityGiven = 1,
      .clarityMethod = 2,
      .clarity = 0.5f,
      .shadowRecovery = {1, 0.125f},
      .highlightRecovery = {1, -0.375f},
      .histogramTap = 9,
      .redCurve = {},
      .greenCurve = {},
      .blueCurve = {},
      .lumaCurve = {},
      .rgbCurve = {static_cast<i32>(fivePoints.size()), fivePoints.data()},
  };

  CProcessingSettings s;
  const std::string out = Apply(r, s);
  // Comparing the whole text at once pins the order, which is not that of the request's fields:
  // gain comes after the colours and before contrast. The recoveries are rounded yet printed with
  // decimals: 0.125 becomes 12.5, then 13.000000. The noise model, histogram tap and curve print
  // nothing.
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
  // Values are widened to f64 so one table can hold floats and integers. Widening a float is
  // exact, so expected fractions need the f suffix: 0.7 as a double would not equal 0.7f.
  struct Field {
    const char* name;
    f64 got, want;
  };
  // Channel arrays hold global, red, green, blue at 0 to 3. The colour balance array has no global
  // entry and runs tone by tone, so midtones green is 1 * 3 + 1 = 4.
  const std::vector<Field> fields = {
      {"noiseModelA", s.noiseModelA, 3.0f},
      {"noiseModelB", s.noiseModelB, 0.5f},
      {"inputBlack global", s.inputBlack[0], 0.0f},  // the global entry is not the request's
      {"inputBlack red", s.inputBlack[1], 0.25f},
      {"inputBlack blue", s.inputBlack[3], 0.75f},
      {"gamma green", s.gamma[2], 1.5f},
      {"inputWhite blue", s.inputWhite[3], 0.7f},
      {"outputBlack red", s.outputBlack[1], 0.1f},
      {"outputWhite green", s.outputWhite[2], 0.5f},
      {"colorBalance shadows red", s.colorBalance[0], 1.0f},
      {"colorBalance midtones green", s.colorBalance[4], 5.0f},
      {"colorBalance highlights blue", s.colorBalance[8], 9.0f},
      {"colorBalanceOn", static_cast<f64>(s.colorBalanceOn), 1},
      {"gain", s.gain, 1.5f},
      {"contrast", static_cast<f64>(s.contrast), 25},
      {"exposure", static_cast<f64>(s.exposure), -13},  // -12.5 away from zero
      {"brightness", static_cast<f64>(s.brightness), 1},  // 0.5 away from zero
      {"saturation", static_cast<f64>(s.saturation), -13},
      {"shadowRecovery", s.shadowRecovery, 13},
      {"highlightRecovery", s.highlightRecovery, -38},
      {"sharpening", s.sharpening, 0.5f},
      {"noiseReductionRadius", static_cast<f64>(s.noiseReductionRadius), 4},
      {"clarityMethod", static_cast<f64>(s.clarityMethod), 2},
      {"clarity", s.clarity, 0.5f},
      {"histogramTap", static_cast<f64>(s.histogramTap), 9},
  };
  for (const Field& f : fields) EXPECT_EQ(f.got, f.want) << f.name;
  // The unpaired fifth value is dropped.
  EXPECT_EQ(s.rgbCurve, (CurvePoints{{0.0, 0.0}, {1.0, 1.0}}));
  EXPECT_TRUE(s.rgbLut.active);
  EXPECT_TRUE(s.redCurve.empty());
}

}  // namespace
}  // namespace Vm::IC
