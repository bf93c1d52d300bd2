// Runs the converter as a program, from a folder of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tiffio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/SampleRaw.h"
#include "support/SensorProfileWriter.h"
#include "support/TempFiles.h"

namespace {
namespace fs = std::filesystem;
using lumetra::test::TempDir;

struct Outcome {
  int exitCode = -1;
  std::string out, err;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class Ostrel : public testing::Test {
 protected:
  // A folder holding a link to the converter and, when asked, the profiles.
  static fs::path Install(const std::string& name, bool withProfiles) {
    const fs::path dir = TempDir() / name;
    fs::create_directories(dir);
    fs::create_symlink(OSTREL_PATH, dir / "Ostrel");
    if (withProfiles) lumetra::test::WriteSensorProfileSet(dir / "Lumetra/SensorProfiles");
    return dir;
  }

  static Outcome Start(const fs::path& dir, const std::vector<std::string>& args) {
    std::string command = Quote((dir / "Ostrel").string());
    for (const std::string& a : args) command += " " + Quote(a);
    const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    command += " > " + Quote(out.string()) + " 2> " + Quote(err.string());
    const int status = std::system(command.c_str());
    Outcome r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }

  static std::string Sample(const std::string& name) {
    lumetra::test::SampleRawOptions o;
    o.activeWidth = 320;
    o.activeHeight = 240;
    o.threads = 4;
    return lumetra::test::WriteTempFile(name, lumetra::test::BuildSampleRaw(o)).string();
  }
};

TEST_F(Ostrel, MissingProfilesAreReportedBeforeTheArguments) {
  const fs::path dir = Install("noprofiles", false);
  const Outcome r = Start(dir, {});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out.rfind("Using Lumetra 2.1.5 (", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("), May  4 2022 09:42:05\n"), std::string::npos);
  EXPECT_EQ(r.err,
            "Error: Could not find SensorProfile files in ./Lumetra/SensorProfiles!\n"
            "Please run this executable from the build directory.\n");
}

TEST_F(Ostrel, SetupFailures) {
  const fs::path dir = Install("setup", true);
  Outcome r = Start(dir, {"only-input.oxr"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "Err. Not enough arguments! Missing input file path!\n"
            "Usage: Ostrel INPUT_OXR OUTPUT_PATH [SCALE:0.0-1.0]\n");

  const std::string badFolder = (dir / "no/such/parent").string();
  r = Start(dir, {Sample("setup.oxr"), badFolder});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "\nErr. Invalid output folder \"" + badFolder + "\"\n");

  const std::string missing = (dir / "missing.oxr").string();
  r = Start(dir, {missing, (dir / "out").string()});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.rfind("Err. Failed to open image 6: Failed to open file (" + missing + "), errno: 2", 0), 0u)
      << r.err;
}

TEST_F(Ostrel, ConvertsToXmpAndSixteenBitTiff) {
  const fs::path dir = Install("convert", true);
  const fs::path out = dir / "out";
  const std::string input = Sample("archive.final.OXR");
  const Outcome r = Start(dir, {input, out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Opening OXR file: " + input + "...\n"), std::string::npos);
  EXPECT_NE(r.out.find("Configuring convertion pipeline...\nConverting image...\n"), std::string::npos);
  EXPECT_NE(r.out.find("Output image is: 320 x 240\n"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 5), "Done\n");

  std::string expected;
  for (char c : lumetra::test::SampleXmpPacket()) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(Slurp(out / "xmp.xml"), expected);

  TIFF* tiff = TIFFOpen((out / "archive.final.tiff").c_str(), "rc");
  ASSERT_NE(tiff, nullptr);
  u32 w = 0, h = 0;
  u16 bits = 0, spp = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &spp);
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 240u);
  EXPECT_EQ(bits, 16);
  EXPECT_EQ(spp, 3);
  TIFFClose(tiff);
}

TEST_F(Ostrel, ScaleTexts) {
  const fs::path dir = Install("scales", true);
  const std::string input = Sample("scaled.oxr");
  Outcome r = Start(dir, {input, (dir / "half").string(), "0.5abc"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("OutputOutput scale factor: 0.5\n"), std::string::npos);
  EXPECT_NE(r.out.find("Output image is: 160 x 120\n"), std::string::npos);

  // A text without a number ends the run after the XMP file, with an error.
  r = Start(dir, {input, (dir / "bad").string(), "abc"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(fs::exists(dir / "bad" / "xmp.xml"));
  EXPECT_NE(r.out.find("Configuring convertion pipeline...\n"), std::string::npos);
  EXPECT_EQ(r.err.rfind("Err. ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(dir / "bad" / "scaled.tiff"));
}

}  // namespace
