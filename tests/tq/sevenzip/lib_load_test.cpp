// Binding the plug-in library: each case loads once, in a child process of its own, from a
// stand-in library whose exports and answers the case picks.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

std::string Fake(const std::string& variant) {
  return fs::canonical(testsupport::BinaryDir() / "tests/tq/sevenzip/fakes" /
                       ("fake7z_" + variant + ".so"))
      .string();
}

// The library record is made once per process, so each call starts a new probe. The settings go in
// as variables of that one command, and the probe's answers come back as key=value lines. A key
// the probe did not print reads as an empty string.
std::map<std::string, std::string> Probe(const std::string& settings,
                                         const std::vector<std::string>& candidates,
                                         const std::string& codecs = "") {
  std::string cmd = "FAKE7Z=" + testsupport::Quote(settings) + " " +
                    (codecs.empty() ? "" : "FAKE7Z_CODECS=" + testsupport::Quote(codecs) + " ") +
                    testsupport::Quote((testsupport::BinaryDir() / "tests/tq/sevenzip/sz_load_probe").string());
  for (const std::string& c : candidates) cmd += " " + testsupport::Quote(c);
  testsupport::CommandResult r = testsupport::Run(cmd);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The text is searched as well as the exit code, so a sanitizer's report in the output fails the
  // test even if the probe ends with 0.
  EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << r.output;
  std::map<std::string, std::string> out;
  // The whole output is kept under a key with a leading # for checks on lines that are not
  // answers.
  out["#output"] = r.output;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    // The line is split at the first equals sign, so a value may contain more of them. Lines
    // without one are passed over.
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// A row with an error expects the load to fail and leaves the last three fields null. A row
// without one expects success and must fill them, since they are then compared.
struct LoadCase {
  const char* name;
  const char* variant;  // null: a candidate that is not a library; "": none exists
  const char* settings;
  const char* error;    // expected text, "{path}" standing for the candidate
  const char* strings;  // "own" or "library" when loaded
  const char* formats;  // when loaded
  const char* info;     // when loaded
};
// The test framework finds this by the argument's type and prints the case name in place of the
// raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

std::string Expand(std::string text, const std::string& path) {
  size_t at = text.find("{path}");
  while (at != std::string::npos) {
    text.replace(at, 6, path);
    // The search goes on behind the inserted path, so a path that itself contains the placeholder
    // is not expanded again and again.
    at = text.find("{path}", at + path.size());
  }
  return text;
}

// The number before each name is the library's own index and not a running count: the
// HandlersLeftOut row expects 0 and 3, with the two between them missing.
const char* const kStdFormats = "0:Alpha[tgz/tar tpz/]sig 1122 4142;1:beta[bt/]sig 1122 4142;";

class LoadTable : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTable, Record) {
  const LoadCase& c = GetParam();
  testsupport::TempDir dir;
  std::string candidate;
  if (c.variant == nullptr) {
    candidate = (dir.path() / "7z.so").string();
    testsupport::WriteText(candidate, "not a shared object");
  } else if (*c.variant == 0) {
    candidate = (dir.path() / "absent/7z.so").string();
  } else {
    candidate = Fake(c.variant);
  }
  auto r = Probe(c.settings, {candidate});
  // The probe asks twice in one process, and the second answer has to be the record made by the
  // first.
  EXPECT_EQ(r["again"], "same") << "a second call gives the first record";
  if (c.error) {
    EXPECT_EQ(r["loaded"], "0");
    std::string want = Expand(c.error, candidate);
    if (c.variant == nullptr) {
      // The loader's own words follow the candidate.
      EXPECT_EQ(r["error"].rfind(candidate + ": ", 0), 0u) << r["error"];
      // The separators before and after the loader's text take 4 characters, so a longer string
      // proves that there is some text between them. Its wording belongs to the system and is not
      // compared.
      EXPECT_GT(r["error"].size(), candidate.size() + 4);
      EXPECT_EQ(r["error"].substr(r["error"].size() - 2), "; ");
    } else {
      EXPECT_EQ(r["error"], want);
    }
    EXPECT_EQ(r["info"], "");
    EXPECT_EQ(r["strings"], "own") << "a failed load leaves no library function bound";
  } else {
    EXPECT_EQ(r["loaded"], "1") << r["error"];
    EXPECT_EQ(r["error"], "");
    EXPECT_EQ(r["strings"], c.strings);
    EXPECT_EQ(r["formats"], c.formats);
    EXPECT_EQ(r["info"], Expand(c.info, candidate));
  }
}

// The version setting is hexadecimal, with the major number in the upper 16 bits: 180009 is 0x18 =
// 24 and 9, shown as 24.09, and 1a0002 gives 26.02. Without an answer the number is left out and
// the load still succeeds. The ThreeStringFunctions row also loads, but our own string functions
// stay in use. NotALibrary and NoModuleQuery name the path in their error and end it with a
// semicolon.
INSTANTIATE_TEST_SUITE_P(
    Plugins, LoadTable,
    ::testing::Values(
        LoadCase{"NotALibrary", nullptr, "", "", nullptr, nullptr, nullptr},
        LoadCase{"NoCandidate", "", "", "7z.so not found", nullptr, nullptr, nullptr},
        LoadCase{"NoCreateObject", "no_create", "",
                 "7z.so lacks CreateObject/GetNumberOfFormats/GetHandlerProperty2", nullptr, nullptr,
                 nullptr},
        LoadCase{"LayoutOne", "full", "layout=1", "7z.so uses a different COM interface layout",
                 nullptr, nullptr, nullptr},
        // A library that cannot name its layout may well have a destructor slot.
        LoadCase{"LayoutQueryFails", "full", "layout=fail",
                 "7z.so uses a different COM interface layout", nullptr, nullptr, nullptr},
        LoadCase{"LayoutOfAnotherType", "full", "layout=bstr",
                 "7z.so uses a different COM interface layout", nullptr, nullptr, nullptr},
        LoadCase{"NoModuleQuery", "no_module", "",
                 "{path}: not a 7-Zip library of the expected version (no GetModuleProp); ",
                 nullptr, nullptr, nullptr},
        LoadCase{"NoHandlers", "full", "handlers=none", "7z.so reports no formats", nullptr,
                 nullptr, nullptr},
        LoadCase{"Versioned", "full", "version=180009", nullptr, "library", kStdFormats,
                 "7-Zip 24.09 ({path})"},
        LoadCase{"VersionUnanswered", "full", "", nullptr, "library", kStdFormats,
                 "7-Zip ({path})"},
        LoadCase{"ThreeStringFunctions", "three_strings", "version=1a0002", nullptr, "own",
                 kStdFormats, "7-Zip 26.02 ({path})"},
        LoadCase{"HandlersLeftOut", "full", "handlers=gaps", nullptr, "library",
                 "0:alpha[a/]sig 1122 4142;3:delta[d/]sig 1122 4142;", "7-Zip ({path})"}),
    [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

TEST(LoadOrder, FirstLoadableCandidateWins) {
  testsupport::TempDir dir;
  std::string garbage = (dir.path() / "7z.so").string();
  testsupport::WriteText(garbage, "not a shared object");
  // The broken candidate comes first and is passed over; the info text must name the second.
  auto r = Probe("version=180009", {garbage, Fake("full")});
  EXPECT_EQ(r["loaded"], "1");
  EXPECT_EQ(r["info"], "7-Zip 24.09 (" + Fake("full") + ")");
}

// The codec modules beside the real library: each is loaded with the library's own checks,
// and one that cannot be loaded leaves RAR listing-only, said in the text and the log.
struct CodecsCase {
  // The setup steps run inside the folder, which already exists, and may use both placeholders.
  // The expected text knows just {dir}.
  const char* name;
  const char* setup;  // shell steps in the codecs folder ("{rar}" is the installed module)
  const char* codecs;  // expected text, "{dir}" standing for the folder
};
void PrintTo(const CodecsCase& c, std::ostream* os) { *os << c.name; }

class CodecsTable : public ::testing::TestWithParam<CodecsCase> {};

TEST_P(CodecsTable, Text) {
  const CodecsCase& c = GetParam();
  testsupport::TempDir dir;
  const std::string folder = (dir.path() / "Codecs").string();
  // The steps are chained so that the first failure ends the setup with a nonzero exit code.
  std::string setup = std::string("mkdir -p ") + testsupport::Quote(folder) + " && cd " +
                      testsupport::Quote(folder) + " && " + c.setup;
  // Each round searches from the start, and the loop ends because the inserted folder name does
  // not contain the placeholder.
  for (size_t at; (at = setup.find("{dir}")) != std::string::npos;) setup.replace(at, 5, folder);
  for (size_t at; (at = setup.find("{rar}")) != std::string::npos;)
    setup.replace(at, 5, "/usr/lib/p7zip/Codecs/Rar.so");
  auto made = testsupport::Run(setup);
  // A setup that fails, for example because the RAR module is not installed or the owner may not
  // be changed, stops the test here before the codec text is compared.
  ASSERT_EQ(made.exitCode, 0) << made.output;
  auto r = Probe("", {"/usr/lib/p7zip/7z.so"}, folder);
  EXPECT_EQ(r["loaded"], "1") << "the library loads whatever becomes of its codecs";
  std::string want = c.codecs;
  for (size_t at; (at = want.find("{dir}")) != std::string::npos;) want.replace(at, 5, folder);
  EXPECT_EQ(r["codecs"], want);
  // The log speaks only when a RAR archive is opened, not for every process that binds.
  EXPECT_EQ(r["#output"].find("[tq]"), std::string::npos) << r["#output"];
}

// The modes are set explicitly because a plain copy depends on the user's mask. Owner and mode are
// checked for the module and for its folder: in the OpenFolder row a module with mode 644 is
// refused, since whoever can write to the folder can replace the file. The renamed zlib is a real
// library that lacks the codec functions. In the Garbage row the broken file does not keep the
// good module beside it from loading, and the text does not mention it.
INSTANTIATE_TEST_SUITE_P(
    Modules, CodecsTable,
    ::testing::Values(
        CodecsCase{"EmptyFolder", "true", "RAR listing only: no RAR codec module in {dir}"},
        CodecsCase{"NoFolder", "rmdir {dir}", "RAR listing only: no RAR codec module in {dir}"},
        CodecsCase{"Installed", "cp {rar} . && chmod 644 Rar.so",
                   "Codecs 25.00 ({dir}/Rar.so): Rar1 Rar2 Rar3 Rar5"},
        CodecsCase{"WritableByGroup", "cp {rar} . && chmod 664 Rar.so",
                   "RAR listing only: {dir}/Rar.so: writable by group or others"},
        CodecsCase{"OtherOwner", "cp {rar} . && chown 1234 Rar.so",
                   "RAR listing only: {dir}/Rar.so: owned by another user"},
        CodecsCase{"OpenFolder", "cp {rar} . && chmod 644 Rar.so && chmod 777 .",
                   "RAR listing only: {dir}: folder owned by another user or writable by group or others"},
        CodecsCase{"NotACodecModule", "cp /lib/x86_64-linux-gnu/libz.so.1 Zlib.so && chmod 644 Zlib.so",
                   "RAR listing only: {dir}/Zlib.so: not a codec module (no "
                   "GetNumberOfMethods/GetMethodProperty/CreateDecoder)"},
        CodecsCase{"Garbage", "printf 'not a library' > Bad.so && cp {rar} . && chmod 644 *.so",
                   "Codecs 25.00 ({dir}/Rar.so): Rar1 Rar2 Rar3 Rar5"}),
    [](const ::testing::TestParamInfo<CodecsCase>& i) { return std::string(i.param.name); });

}  // namespace
