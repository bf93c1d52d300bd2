// Runs the converter as a program, copied into a folder of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/SampleRaw.h"
#include "support/SensorProfileWriter.h"
#include "support/TempFiles.h"

namespace {
namespace fs = std::filesystem;
using lumetra::test::TempDir;

// The tests compare the whole of standard error, so this text must match the program's usage text
// to the byte, final newline included.
constexpr char kUsage[] = "Usage: Ostrel INPUT_OXR OUTPUT_PATH [SCALE:0.0-1.0]\n";

// What one run left behind. An exitCode of -1 stands for a run that did not end in a normal exit,
// a value no expectation accepts.
struct Outcome {
  int exitCode = -1;
  std::string out, err;
};

// Binary mode keeps the bytes as they are, which the CR LF checks on xmp.xml rely on. A file that
// cannot be opened gives an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Single quotes keep the shell from interpreting anything inside; an embedded quote closes the
// string, adds an escaped quote and reopens it, so it's becomes 'it'\''s'. An empty argument
// becomes '' and still reaches the program, which the empty scale case needs.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Standard output of a shell command, or nothing when the tool is missing.
std::string Capture(const std::string& command) {
  std::string text;
  if (std::FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    // The length is passed to append because the buffer has no terminating zero. A short read is
    // normal for a pipe; a read of 0 bytes ends the loop.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
    pclose(p);
  }
  return text;
}

bool HaveTool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null").c_str()) == 0; }

// Puts a CR before each LF, even one that already has a CR, so the text passed in must use lone
// LFs: "a\r\n" would become "a\r\r\n".
std::string WithCrLf(const std::string& text) {
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return crlf;
}

class Ostrel : public testing::Test {
 protected:
  // A folder holding a copy of the converter and, when asked, the profiles.
  // A copy rather than a link: the converter finds its folder through
  // /proc/self/exe, which resolves links.
  static fs::path Install(const std::string& name, bool withProfiles) {
    const fs::path dir = TempDir() / name;
    fs::create_directories(dir);
    // Overwriting lets a test run again over the folder of an earlier run; without the option
    // copy_file fails on an existing target.
    fs::copy_file(OSTREL_PATH, dir / "Ostrel", fs::copy_options::overwrite_existing);
    if (withProfiles) lumetra::test::WriteSensorProfileSet(dir / "Lumetra/SensorProfiles");
    return dir;
  }

  static Outcome Run(const fs::path& program, const std::vector<std::string>& args) {
    std::string command = Quote(program.string());
    // The blank and the argument are appended one at a time: a literal
    // joined to a temporary makes GCC 12 at -O3 report a false overlap
    // (-Wrestrict).
    for (const std::string& a : args) {
      command += ' ';
      command += Quote(a);
    }
    const fs::path out = TempDir() / "stdout.txt", err = TempDir() / "stderr.txt";
    command += " > " + Quote(out.string()) + " 2> " + Quote(err.string());
    const int status = std::system(command.c_str());
    Outcome r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }

  // Size and thread count are set here whatever the caller put in its options, so the expected
  // output sizes follow from 320 x 240. The options come by value and the caller's copy is
  // unchanged.
  static std::string Sample(const std::string& name, lumetra::test::SampleRawOptions o = {}) {
    o.activeWidth = 320;
    o.activeHeight = 240;
    o.threads = 4;
    return lumetra::test::WriteTempFile(name, lumetra::test::BuildSampleRaw(o)).string();
  }
};

TEST_F(Ostrel, MissingProfilesAreReportedBeforeTheArguments) {
  // Nothing there, and a plain file where the folder should be.
  for (const bool plainFile : {false, true}) {
    const fs::path dir = Install(plainFile ? "profilefile" : "noprofiles", false);
    if (plainFile) {
      fs::create_directories(dir / "Lumetra");
      std::ofstream(dir / "Lumetra/SensorProfiles") << "not a folder";
    }
    // Run without arguments, which is an error as well. Both errors exit with 1, so it is the text
    // on standard error that shows which check came first.
    const Outcome r = Run(dir / "Ostrel", {});
    EXPECT_EQ(r.exitCode, 1);
    // rfind with start 0 can match only at the beginning, so this is a "starts with" test. What
    // stands between the parentheses is left open.
    EXPECT_EQ(r.out.rfind("Using Lumetra 2.1.5 (", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("), May  4 2022 09:42:05\n"), std::string::npos);
    EXPECT_EQ(r.err, "Error: Could not find SensorProfile files in " + (dir / "Lumetra/SensorProfiles").string() +
                         "!\nPlease run this executable from the build directory.\n");
  }
}

TEST_F(Ostrel, FindsItsProfilesThroughALink) {
  const fs::path dir = Install("linked", true);
  const fs::path elsewhere = TempDir() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(dir / "Ostrel", elsewhere / "Ostrel");
  // The folder of the link holds no profiles. Getting as far as the complaint about arguments
  // shows that they were found beside the link's target.
  const Outcome r = Run(elsewhere / "Ostrel", {"only-input.oxr"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, std::string("Err. Not enough arguments! Missing input file path!\n") + kUsage);
}

TEST_F(Ostrel, UsageErrorsComeBeforeAnythingIsWritten) {
  const fs::path dir = Install("usage", true);
  // The input is a valid raw file, so a failing case can only be due to its arguments.
  const std::string input = Sample("usage.oxr");
  const fs::path out = dir / "out";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const auto badScale = [](const std::string& text) {
    return "Err. Scale factor \"" + text + "\" is not a positive number!\n" + kUsage;
  };
  // "inf" and "nan" read as floating-point numbers and "1e999" overflows to infinity, yet they are
  // refused with the same message as text without a number, zero and negatives.
  const std::vector<Case> cases = {
      {{input}, std::string("Err. Not enough arguments! Missing input file path!\n") + kUsage},
      {{input, out.string(), "abc"}, badScale("abc")},
      {{input, out.string(), ""}, badScale("")},
      {{input, out.string(), "0"}, badScale("0")},
      {{input, out.string(), "-0.5"}, badScale("-0.5")},
      {{input, out.string(), "inf"}, badScale("inf")},
      {{input, out.string(), "nan"}, badScale("nan")},
      {{input, out.string(), "1e999"}, badScale("1e999")},
  };
  for (const Case& c : cases) {
    const Outcome r = Run(dir / "Ostrel", c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("Opening OXR file"), std::string::npos);
    // The output folder is shared by the cases, so one that created it would fail the later ones
    // too.
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(Ostrel, OutputFailuresExitWithTwo) {
  const fs::path dir = Install("outputs", true);
  const std::string input = Sample("outputs.oxr");
  const fs::path program = dir / "Ostrel";
  const auto invalidFolder = [](const fs::path& p) { return "\nErr. Invalid output folder \"" + p.string() + "\"\n"; };

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;  // the whole of standard error, or its beginning when prefixOnly
    bool prefixOnly = false;
  };
  const fs::path noParent = dir / "no/such/parent";
  const fs::path plainFile = dir / "plain.txt";
  std::ofstream(plainFile) << "a file";
  const fs::path underProc = "/proc/self/lumetra-out";
  const std::string missing = (dir / "missing.oxr").string();
  const std::vector<Case> cases = {
      {"parent missing", {input, noParent.string()}, invalidFolder(noParent)},
      {"output path is a file", {input, plainFile.string()}, invalidFolder(plainFile)},
      {"no folder can be made there", {input, underProc.string()}, invalidFolder(underProc)},
      {"raw file missing",
       {missing, (dir / "out-missing").string()},
       "Err. Failed to open image 6: Failed to open file (" + missing + "), errno: 2",
       true},
  };
  for (const Case& c : cases) {
    const Outcome r = Run(program, c.args);
    EXPECT_EQ(r.exitCode, 2) << c.name;
    if (c.prefixOnly)
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.name << ": " << r.err;
    else
      EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out.find("Done"), std::string::npos) << c.name;
  }
  EXPECT_EQ(Slurp(plainFile), "a file");

  // The TIFF cannot be written: a folder stands where it would go.
  const fs::path blocked = dir / "blocked";
  fs::create_directories(blocked / "outputs.tiff");
  Outcome r = Run(program, {input, blocked.string()});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("Err. 6: Writing the TIFF file failed\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Output image is: 320 x 240\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Done"), std::string::npos);

  // "xmp.xml" cannot be written: nothing is converted, and a TIFF of an
  // earlier run stays as it was.
  const fs::path noXmp = dir / "noxmp";
  fs::create_directories(noXmp / "xmp.xml");
  std::ofstream(noXmp / "outputs.tiff", std::ios::binary) << "an earlier image";
  r = Run(program, {input, noXmp.string()});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "Err. Failed to write \"" + (noXmp / "xmp.xml").string() + "\": Is a directory\n");
  EXPECT_EQ(r.out.find("Converting image"), std::string::npos);
  EXPECT_EQ(Slurp(noXmp / "outputs.tiff"), "an earlier image");
}

TEST_F(Ostrel, NeverReplacesTheInputFile) {
  const fs::path dir = Install("identity", true);
  const fs::path out = dir / "out";
  fs::create_directories(out);
  struct Case {
    std::string name;
    fs::path input;
    fs::path clash;  // the output file that is the input
  };
  // By name: the input is where its TIFF would go. By identity: the TIFF's
  // name is a hard link to an input of another name, and "xmp.xml" a link to
  // the input.
  const fs::path hardLinked = dir / "linked.oxr";
  const fs::path xmpInput = dir / "other.oxr";
  const std::vector<Case> cases = {
      {"same name", out / "frame.tiff", out / "frame.tiff"},
      {"hard link", hardLinked, out / "linked.tiff"},
      {"xmp.xml", xmpInput, out / "xmp.xml"},
  };
  for (const Case& c : cases) {
    // The sample file serves just as a source of bytes; they are kept to prove afterwards that the
    // input is unchanged.
    const std::vector<u8> bytes = lumetra::test::ReadWholeFile(Sample(c.name + ".oxr"));
    std::ofstream(c.input, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // In the "same name" case the clash is the input itself, and removing it here would delete the
    // file under test.
    if (c.clash != c.input) {
      // Clears what an earlier run may have left, since creating a link fails when the name
      // exists.
      fs::remove(c.clash);
      if (c.name == "hard link")
        fs::create_hard_link(c.input, c.clash);
      else
        fs::create_symlink(c.input, c.clash);
    }
    const Outcome r = Run(dir / "Ostrel", {c.input.string(), out.string()});
    EXPECT_EQ(r.exitCode, 2) << c.name;
    EXPECT_EQ(r.err, "Err. Output file \"" + c.clash.string() + "\" is the input file\n") << c.name;
    EXPECT_EQ(lumetra::test::ReadWholeFile(c.input), bytes) << c.name;
  }
}

TEST_F(Ostrel, ConvertsToXmpAndSixteenBitTiff) {
  const fs::path dir = Install("convert", true);
  const fs::path out = dir / "out";
  // With two dots in the name, only the last extension is replaced: archive.final.OXR gives
  // archive.final.tiff. The upper-case extension must be accepted.
  const std::string input = Sample("archive.final.OXR");
  const Outcome r = Run(dir / "Ostrel", {input, out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Opening OXR file: " + input + "...\n"), std::string::npos);
  EXPECT_NE(r.out.find("Configuring convertion pipeline...\nConverting image...\n"), std::string::npos);
  // The scale line appears only when a scale argument is given.
  EXPECT_EQ(r.out.find("OutputOutput scale factor"), std::string::npos);
  EXPECT_NE(r.out.find("Output image is: 320 x 240\n"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 5), "Done\n");
  EXPECT_EQ(Slurp(out / "xmp.xml"), WithCrLf(lumetra::test::SampleXmpPacket()));

  const fs::path tiffPath = out / "archive.final.tiff";
  // The "c" turns off libtiff's strip chopping, so strips are seen as they are stored.
  TIFF* tiff = TIFFOpen(tiffPath.c_str(), "rc");
  ASSERT_NE(tiff, nullptr);
  // TIFFGetField is variadic and writes through untyped pointers, so the widths must fit the tags:
  // 32 bits for the dimensions, 16 for the two counts.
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

  // Independent readers of the TIFF the converter wrote.
  if (!HaveTool("tiffinfo") || !HaveTool("exiftool")) GTEST_SKIP() << "tiffinfo or exiftool not installed";
  const std::string info = Capture("tiffinfo " + Quote(tiffPath.string()));
  for (const char* line : {"Image Width: 320 Image Length: 240", "Bits/Sample: 16", "Samples/Pixel: 3",
                           "Photometric Interpretation: RGB color", "Make: Lumetra Test Optics",
                           "Model: OXR Sample One", "GPS directory", "EXIF directory"})
    EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
  // With -s three times exiftool prints bare values, one per line, in the order asked for. A
  // missing tag prints no line, which shortens the list and fails the comparison.
  const std::string exif = Capture("exiftool -s -s -s -Make -Model -ImageWidth -ImageHeight -BitsPerSample "
                                   "-ExposureTime -FNumber -ISO -DateTimeOriginal -LensModel -GPSLatitude "
                                   "-GPSLongitude -GPSAltitude " +
                                   Quote(tiffPath.string()));
  std::vector<std::string> values;
  std::istringstream lines(exif);
  for (std::string line; std::getline(lines, line);) values.push_back(line);
  const std::vector<std::string> expected = {
      "Lumetra Test Optics", "OXR Sample One",   "320",
      "240",                 "16 16 16",         "1/250",
      "4.0",                 "200",              "2026:12:18 10:22:31",
      "Sample 35mm F2.8",    "47 deg 22' 30.07\" N", "8 deg 32' 7.22\" E",
      "452.1 m Above Sea Level"};
  EXPECT_EQ(values, expected) << exif;
}

// Asked for through the environment, the end of each stage is reported on
// standard error in the order of the run, on a clock that only moves
// forward; everything else the converter prints or writes stays the same.
TEST_F(Ostrel, ReportsItsStagesOnlyWhenAsked) {
  const fs::path dir = Install("stages", true);
  const std::string input = Sample("stages.OXR");
  const Outcome plain = Run(dir / "Ostrel", {input, (dir / "plain").string()});
  ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;
  EXPECT_EQ(plain.err, "");
  ASSERT_EQ(setenv("LUMETRA_STAGE_TIMES", "1", 1), 0);
  const Outcome timed = Run(dir / "Ostrel", {input, (dir / "timed").string()});
  unsetenv("LUMETRA_STAGE_TIMES");
  ASSERT_EQ(timed.exitCode, 0) << timed.out << timed.err;
  EXPECT_EQ(timed.out, plain.out);
  EXPECT_EQ(Slurp(dir / "timed/stages.tiff"), Slurp(dir / "plain/stages.tiff"));
  EXPECT_EQ(Slurp(dir / "timed/xmp.xml"), Slurp(dir / "plain/xmp.xml"));

  std::vector<std::string> names;
  std::vector<double> times;
  std::istringstream lines(timed.err);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string word, name;
    double at = -1;
    ASSERT_TRUE(fields >> word >> name >> at && word == "Stage") << line;
    names.push_back(name);
    times.push_back(at);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"start", "open", "xmp", "convert", "release", "tiff", "end"})) << timed.err;
  for (size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i - 1], times[i]) << names[i];
}

TEST_F(Ostrel, XmpSideFileAndScale) {
  const fs::path dir = Install("xmp", true);
  lumetra::test::SampleRawOptions withCrLf;
  // Line ends of both kinds: the CR LF stays as it is, the lone LF gains a CR.
  withCrLf.xmpPacket = "<x:xmpmeta>\r\n <rdf:RDF/>\n</x:xmpmeta>\n";
  const std::string input = Sample("crlf.oxr", withCrLf);
  // Leading blanks are skipped and the longest valid prefix is the scale.
  Outcome r = Run(dir / "Ostrel", {input, (dir / "half").string(), " 0.5abc"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("OutputOutput scale factor: 0.5\n"), std::string::npos);
  EXPECT_NE(r.out.find("Output image is: 160 x 120\n"), std::string::npos);
  EXPECT_EQ(Slurp(dir / "half/xmp.xml"), "<x:xmpmeta>\r\n <rdf:RDF/>\r\n</x:xmpmeta>\r\n");
  EXPECT_TRUE(fs::exists(dir / "half/crlf.tiff"));

  // Without a packet, or with one whose bytes lie outside the file, the
  // image still converts, with a notice.
  struct Case {
    const char* name;
    bool outsideFile;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"plain", false, "Note: the raw file holds no XMP packet; xmp.xml is not written.\n"},
      {"damaged", true,
       "Note: the raw file's XMP packet cannot be read (Tiff/Exif tag 700 (0x2bc) has data outside the file); "
       "xmp.xml is not written.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lumetra::test::SampleRawOptions o;
    o.withXmp = c.outsideFile;
    o.xmpOutsideFile = c.outsideFile;
    const fs::path folder = dir / c.name;
    r = Run(dir / "Ostrel", {Sample(std::string(c.name) + ".oxr", o), folder.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(folder / "xmp.xml"));
    EXPECT_EQ(r.out.substr(r.out.size() - 5), "Done\n");
    // The TIFF is whole and, without a packet to extend, has no XMP field.
    TIFF* tiff = TIFFOpen((folder / (std::string(c.name) + ".tiff")).c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    u32 length = 0;
    void* xmp = nullptr;
    EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_XMLPACKET, &length, &xmp), 0);
    EXPECT_EQ(TIFFNumberOfDirectories(tiff), 2);  // the image and the thumbnail
    TIFFClose(tiff);
  }
}

// A TIFF already at the output path: a file of its own is replaced by a new
// one (a reader that has the old one open keeps reading the old image); a
// file that other names share, and a link, are written through as before.
// Each case ends with the bytes of a conversion into an empty folder.
TEST_F(Ostrel, ReplacesATiffOfAnEarlierRun) {
  const fs::path dir = Install("again", true);
  const std::string input = Sample("again.oxr");
  ASSERT_EQ(Run(dir / "Ostrel", {input, (dir / "first").string()}).exitCode, 0);
  const std::vector<u8> expected = lumetra::test::ReadWholeFile(dir / "first/again.tiff");
  ASSERT_FALSE(expected.empty());
  const std::string old = "an earlier image";

  enum class Kind { kOwnFile, kSharedFile, kLink };
  struct Case {
    const char* name;
    Kind kind;
  };
  for (const Case& c : {Case{"own file", Kind::kOwnFile}, Case{"shared file", Kind::kSharedFile},
                        Case{"link", Kind::kLink}}) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name, tiff = folder / "again.tiff", other = dir / (std::string(c.name) + ".kept");
    fs::create_directories(folder);
    std::ofstream(c.kind == Kind::kOwnFile ? tiff : other, std::ios::binary) << old;
    if (c.kind == Kind::kSharedFile) fs::create_hard_link(other, tiff);
    if (c.kind == Kind::kLink) fs::create_symlink(other, tiff);
    std::ifstream reader(tiff, std::ios::binary);
    ASSERT_TRUE(reader.is_open());

    const Outcome r = Run(dir / "Ostrel", {input, folder.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Compared whole rather than printed: each file is half a megabyte.
    EXPECT_TRUE(lumetra::test::ReadWholeFile(tiff) == expected);
    const std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
    if (c.kind == Kind::kOwnFile) {
      EXPECT_TRUE(seen == old) << "the reader saw " << seen.size() << " bytes";
    } else {
      EXPECT_TRUE(lumetra::test::ReadWholeFile(other) == expected);
      EXPECT_EQ(fs::is_symlink(tiff), c.kind == Kind::kLink);
    }
  }
}

// A TIFF that the writer may not replace (a read-only file in a folder that
// can be written) is neither removed nor changed: the write fails as before.
TEST_F(Ostrel, KeepsATiffItMayNotWrite) {
  // The permission bits do not hold back a process of the superuser.
  if (geteuid() == 0) GTEST_SKIP() << "a read-only file is writable by the superuser";
  const fs::path dir = Install("read-only", true);
  const std::string input = Sample("again.oxr");
  const std::string old = "an earlier image";
  const fs::path folder = dir / "out", tiff = folder / "again.tiff";
  fs::create_directories(folder);
  std::ofstream(tiff, std::ios::binary) << old;
  fs::permissions(tiff, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const Outcome r = Run(dir / "Ostrel", {input, folder.string()});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find("Err. 6: Writing the TIFF file failed\n"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(tiff), old);
}

TEST_F(Ostrel, ConversionFailuresAreReported) {
  // A scale so small that no output size is left: the conversion fails.
  const fs::path dir = Install("failing", true);
  // 1e-9 is positive and finite and so passes the argument check, but 320 x 1e-9 is far below one
  // pixel.
  const Outcome r = Run(dir / "Ostrel", {Sample("tiny.oxr"), (dir / "out").string(), "1e-9"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.err.rfind("Err. ", 0), 0u) << r.err;
  EXPECT_NE(r.out.find("Converting image...\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Done"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "out/tiny.tiff"));
}

}  // namespace
