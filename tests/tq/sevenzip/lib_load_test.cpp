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

std::map<std::string, std::string> Probe(const std::string& settings,
                                         const std::vector<std::string>& candidates) {
  std::string cmd = "FAKE7Z=" + testsupport::Quote(settings) + " " +
                    testsupport::Quote((testsupport::BinaryDir() / "tests/tq/sevenzip/sz_load_probe").string());
  for (const std::string& c : candidates) cmd += " " + testsupport::Quote(c);
  testsupport::CommandResult r = testsupport::Run(cmd);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::map<std::string, std::string> out;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

struct LoadCase {
  const char* name;
  const char* variant;  // null: a candidate that is not a library; "": none exists
  const char* settings;
  const char* error;    // expected text, "{path}" standing for the candidate
  const char* strings;  // "own" or "library" when loaded
  const char* formats;  // when loaded
  const char* info;     // when loaded
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

std::string Expand(std::string text, const std::string& path) {
  size_t at = text.find("{path}");
  while (at != std::string::npos) {
    text.replace(at, 6, path);
    at = text.find("{path}", at + path.size());
  }
  return text;
}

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
  EXPECT_EQ(r["again"], "same") << "a second call gives the first record";
  if (c.error) {
    EXPECT_EQ(r["loaded"], "0");
    std::string want = Expand(c.error, candidate);
    if (c.variant == nullptr) {
      // The loader's own words follow the candidate.
      EXPECT_EQ(r["error"].rfind(candidate + ": ", 0), 0u) << r["error"];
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
  auto r = Probe("version=180009", {garbage, Fake("full")});
  EXPECT_EQ(r["loaded"], "1");
  EXPECT_EQ(r["info"], "7-Zip 24.09 (" + Fake("full") + ")");
}

}  // namespace
