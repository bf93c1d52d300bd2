// The built-in style texts and the colour corrections of the black-and-white
// switch. Each text is one line: the XML declaration, the opening SL tag,
// one tab-led entry per key in ascending byte order, the closing tag. Values
// are written as they are read, without XML escapes.
#include <string>
#include <vector>

#include "engine/Styles.h"

namespace Vm::IC {

// Supplies the fixed style data of the engine as serialized strings: six complete style texts, and
// one list of colour corrections for black and white. Each function builds its own constant object
// on the first call and hands out a reference to it; the two share no state and can be called in
// any order. Adjacent literals join into one string, so only the comma after each closing tag
// separates two styles, and losing one would silently merge them. A style carries only the keys it
// sets: the neutral black-and-white text has just its switch, name and UUID.
const std::vector<std::string>& BuiltinStyleTexts() {
  static const std::vector<std::string> texts = {
      // B&W High Contrast
      "<?xml version=\"1.0\"?><SL Engine=\"1100\">"
      "\t<E K=\"BwEnabled\" V=\"1\" />"
      "\t<E K=\"GradationCurve\" V=\"0,0;1,1\" />"
      "\t<E K=\"GradationCurveBlue\" V=\"0,0;1,1\" />"
      "\t<E K=\"GradationCurveGreen\" V=\"0,0;1,1\" />"
      "\t<E K=\"GradationCurveRed\" V=\"0,0;1,1\" />"
      "\t<E K=\"GradationCurveY\" V=\"0,0;0.184000000357628,0.146999999880791;0.702000021934509,0.797999978065491;1,1\" />"
      "\t<E K=\"Name\" V=\"B&W High Contrast\" />"
      "\t<E K=\"UUID\" V=\"7AA8004F-711E-4554-86A3-622AF063E5FA\" />"
      "</SL>",
      // B&W Neutral
      "<?xml version=\"1.0\"?><SL Engine=\"1100\">"
      "\t<E K=\"BwEnabled\" V=\"1\" />"
      "\t<E K=\"Name\" V=\"B&W Neutral\" />"
      "\t<E K=\"UUID\" V=\"201FA897-9C3A-4B00-ABBA-AF948AF12C11\" />"
      "</SL>",
      // Fashion
      "<?xml version=\"1.0\"?><SL Engine=\"1100\">"
      "\t<E K=\"ColorBalance\" V=\"1;1;1\" />"
      "\t<E K=\"ColorBalanceHighlight\" V=\"1;0.999989986419678;0.999989986419678\" />"
      "\t<E K=\"ColorBalanceMidtone\" V=\"1;0.985436677932739;0.965211689472198\" />"
      "\t<E K=\"ColorBalanceShadow\" V=\"0.959908604621887;0.985918879508972;1\" />"
      "\t<E K=\"Contrast\" V=\"9.56693744659424\" />"
      "\t<E K=\"Name\" V=\"Fashion\" />"
      "\t<E K=\"Saturation\" V=\"-10.3034553527832\" />"
      "\t<E K=\"UUID\" V=\"15E70595-D50B-4E83-A5CA-8F934DC56D30\" />"
      "</SL>",
      // Landscape
      "<?xml version=\"1.0\"?><SL Engine=\"1100\">"
      "\t<E K=\"Brightness\" V=\"-0.206679657101631\" />"
      "\t<E K=\"Contrast\" V=\"5.75603485107422\" />"
      "\t<E K=\"GradationCurve\" V=\"0,0;0.0570000000298023,0.0989999994635582;0.189999997615814,0.256000012159348;0.797999978065491,0.763999998569489;1,1\" />"
      "\t<E K=\"GradationCurveBlue\" V=\"0,0;1,1\" />"
      "\t<E K=\"GradationCurveGreen\" V=\"0,0;1,1\" />"
      "\t<E K=\"GradationCurveRed\" V=\"0,0;1,1\" />"
      "\t<E K=\"GradationCurveY\" V=\"0,0;1,1\" />"
      "\t<E K=\"Highlight\" V=\"1;1;1;1\" />"
      "\t<E K=\"Midtone\" V=\"0;0;0;0\" />"
      "\t<E K=\"Name\" V=\"Landscape\" />"
      "\t<E K=\"Saturation\" V=\"20.0975532531738\" />"
      "\t<E K=\"Shadow\" V=\"0;0;0;0.00783600006252527\" />"
      "\t<E K=\"UUID\" V=\"866A0F0E-4A6D-4108-8EB1-00D01A51F074\" />"
      "</SL>",
      // Still Life
      "<?xml version=\"1.0\"?><SL Engine=\"1100\">"
      "\t<E K=\"GradationCurve\" V=\"0,0;0.281291395425797,0.232049852609634;0.760780155658722,0.761941969394684;1,1\" />"
      "\t<E K=\"GradationCurveBlue\" V=\"0,0;1,1\" />"
      "\t<E K=\"GradationCurveGreen\" V=\"0,0;1,1\" />"
      "\t<E K=\"GradationCurveRed\" V=\"0,0;1,1\" />"
      "\t<E K=\"GradationCurveY\" V=\"0,0;0.409921586513519,0.491927087306976;1,1\" />"
      "\t<E K=\"Name\" V=\"Still Life\" />"
      "\t<E K=\"UUID\" V=\"2DAE45F1-86C5-4228-B7F5-3EB725BADAEF\" />"
      "</SL>",
      // NV Professor
      "<?xml version=\"1.0\"?><SL Engine=\"1100\">"
      "\t<E K=\"Contrast\" V=\"-34.3708648681641\" />"
      "\t<E K=\"Name\" V=\"NV Professor\" />"
      "\t<E K=\"Saturation\" V=\"10.2265214920044\" />"
      "\t<E K=\"UUID\" V=\"5E50F0A0-9E38-4F68-BE1A-41C2AB1E0B1F\" />"
      "</SL>",
  };
  // The vector is a function-local static, so concurrent first calls build it once and later calls
  // copy nothing. The reference stays valid until static objects are destroyed at exit. Callers
  // see the styles in the order written above, so inserting one in the middle shifts the index of
  // those after it.
  return texts;
}

// The string holds seven records separated by semicolons, with none after the last, and each
// record has 18 comma-separated fields. In the first six the fifth field is 0, which is why they
// alter nothing; the seventh has -80 there and 0 as its first field, where the regions have 1.
// Fields are told apart by position alone, so dropping a zero would shift every value behind it.
const std::string& BuiltinBwColorCorrections() {
  // Six coloured regions that change nothing themselves, then one correction
  // of every colour that takes its saturation down by 80 percent: chroma 0.
  static const std::string text =
      "1,1,1,0,0,0,127,63,119,-28.822566986084,28.822566986084,-50,50,12,0,0,0,0;"
      "1,1,1,0,0,0,67,63,127,-21.9782791137695,21.9782791137695,-50,50,12,0,0,0,0;"
      "1,1,1,0,0,0,63,118,127,-22.3223114013672,22.3223114013672,-50,50,12,0,0,0,0;"
      "1,1,1,0,0,0,69,127,63,-38.9258460998535,38.9258460998535,-50,50,12,0,0,0,0;"
      "1,1,1,0,0,0,127,115,63,-13.5424394607544,13.5424394607544,-50,50,12,0,0,0,0;"
      "1,1,1,0,0,0,127,68,63,-18.4085693359375,18.4085693359375,-50,50,12,0,0,0,0;"
      "0,1,1,0,-80,0,0,0,0,0,0,0,0,0,0,0,0,0";
  // As with the style texts, this is one shared constant string; a caller that wants to alter the
  // list must take its own copy.
  return text;
}

}  // namespace Vm::IC
