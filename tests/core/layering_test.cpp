// The tree's floors, checked from the sources themselves: an include points only to its own
// folder or a floor below, no archive format includes another, the engine reaches the platform
// codec only through its public headers, and the libraries' link graph has no cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Low to high. A folder not named here takes the floor of the nearest named folder above it.
const std::map<std::string, int>& Floors() {
  static const std::map<std::string, int> floors = {
      {"platform", 0},
      {"tq/core", 1},
      {"tq/codec", 2},
      {"tq/crypto", 2},
      {"tq/ops", 3},
      {"tq/zip", 4},
      {"tq/alzegg", 4},
      {"tq/sevenzip", 4},
      {"tq/api", 5},
      {"tq/tq.h", 5},
      {"arc", 6},
      {"core", 7},
      {"core/color", 8},
      {"core/meta", 8},
      {"core/decoders", 9},
      {"core/anim", 10},
      {"core/loader", 11},
      {"core/browse", 12},
      {"core/engine", 13},
      {"ql", 14},
  };
  return floors;
}

// The archive formats stand side by side: each reaches what they share through the floor below.
const std::set<std::string> kFormats = {"tq/zip", "tq/alzegg", "tq/sevenzip"};

// The named folder a source file belongs to ("core" for the files directly in core/).
std::string FloorOf(const std::string& rel) {
  std::string best;
  for (const auto& [name, rank] : Floors()) {
    (void)rank;
    if ((rel == name || rel.rfind(name + "/", 0) == 0) && name.size() > best.size()) best = name;
  }
  return best;
}

struct Include {
  std::string file;  // relative to the source root
  int line = 0;
  std::string text;
  std::string target;  // resolved, relative to the source root
};

std::string Relative(const fs::path& p) { return fs::relative(p, testsupport::SourceDir()).generic_string(); }

// Every quoted include of the tree's own code that names one of its files.
const std::vector<Include>& Includes() {
  static const std::vector<Include> all = [] {
    std::vector<Include> out;
    const fs::path root = testsupport::SourceDir();
    const std::regex quoted(R"re(^\s*#\s*include\s*"([^"]+)")re");
    for (const char* top : {"platform", "tq", "arc", "core", "ql"}) {
      for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
        std::ifstream in(entry.path());
        std::string line;
        std::smatch m;
        for (int n = 1; std::getline(in, line); ++n) {
          if (!std::regex_search(line, m, quoted)) continue;
          const std::string name = m[1].str();
          fs::path target = entry.path().parent_path() / name;  // the compiler looks here first
          if (!fs::exists(target)) target = root / name;
          if (!fs::exists(target)) continue;  // a library's header
          out.push_back({Relative(entry.path()), n, line, Relative(fs::weakly_canonical(target))});
        }
      }
    }
    return out;
  }();
  return all;
}

TEST(Layering, IncludesPointToTheirOwnFloorOrBelow) {
  const auto& floors = Floors();
  ASSERT_GT(Includes().size(), 500u);
  for (const auto& inc : Includes()) {
    const std::string from = FloorOf(inc.file), to = FloorOf(inc.target);
    if (from.empty() || to.empty() || from == to) continue;
    EXPECT_LE(floors.at(to), floors.at(from))
        << inc.file << ":" << inc.line << " (" << from << ") includes a floor above it: " << inc.text;
    EXPECT_FALSE(kFormats.count(from) && kFormats.count(to))
        << inc.file << ":" << inc.line << " (" << from << ") includes another archive format: " << inc.text;
  }
}

TEST(Layering, EngineIncludesOnlyTheCodecsPublicHeaders) {
  // The codec's interface: sources and destinations with their properties, the FreeImage
  // module's table, the gain-map metadata both HDR roads read and the PNG row decoder both
  // PNG roads run on.
  const std::set<std::string> publicHeaders = {"ImageSource.h", "ImageDestination.h", "ImageProperties.h",
                                               "FreeImageTable.h", "GainMap.h", "PngRows.h"};
  int seen = 0;
  for (const auto& inc : Includes()) {
    if (inc.file.rfind("core/", 0) != 0 && inc.file.rfind("ql/", 0) != 0) continue;
    if (inc.target.rfind("platform/imageio/", 0) != 0) continue;
    ++seen;
    EXPECT_TRUE(publicHeaders.count(fs::path(inc.target).filename().string())) << inc.file << ":" << inc.line << ": "
                                                                                << inc.text;
  }
  EXPECT_GT(seen, 10);
}

// The project's libraries and what each lists, from the CMake files.
std::map<std::string, std::set<std::string>> LinkGraph() {
  std::map<std::string, std::set<std::string>> graph;
  const fs::path root = testsupport::SourceDir();
  const std::regex call(R"re(\bpellora_(?:folder_library|library|module)\(\s*([A-Za-z0-9_]+)([^)]*)\))re");
  const std::regex comment("#[^\n]*");
  for (const char* top : {"platform", "tq", "arc", "core", "ql", "fuzz", "bench", "tests"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file() || entry.path().filename() != "CMakeLists.txt") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      const std::string body = std::regex_replace(text.str(), comment, "");
      for (auto it = std::sregex_iterator(body.begin(), body.end(), call); it != std::sregex_iterator(); ++it) {
        std::string name = (*it)[1].str();
        if (it->str().find("pellora_module(") != std::string::npos) name = "pellcore-" + name;
        auto& deps = graph[name];
        std::istringstream words((*it)[2].str());
        for (std::string w; words >> w;) deps.insert(w);
      }
    }
  }
  // Keep only the edges between the project's own libraries.
  for (auto& [name, deps] : graph) {
    std::set<std::string> own;
    for (const auto& d : deps)
      if (graph.count(d)) own.insert(d);
    deps = own;
  }
  return graph;
}

TEST(Layering, LibrariesLinkWithoutACycle) {
  const auto graph = LinkGraph();
  ASSERT_GT(graph.size(), 20u);
  // Depth-first search; a library met again while it is on the path closes a cycle.
  std::map<std::string, int> state;  // 0 new, 1 on the path, 2 done
  std::vector<std::string> path;
  std::vector<std::string> cycles;
  std::function<void(const std::string&)> visit = [&](const std::string& lib) {
    state[lib] = 1;
    path.push_back(lib);
    for (const auto& dep : graph.at(lib)) {
      if (state[dep] == 1) {
        std::string cycle;
        for (auto it = std::find(path.begin(), path.end(), dep); it != path.end(); ++it) cycle += *it + " -> ";
        cycles.push_back(cycle + dep);
      } else if (state[dep] == 0) {
        visit(dep);
      }
    }
    path.pop_back();
    state[lib] = 2;
  };
  for (const auto& [lib, deps] : graph)
    if (state[lib] == 0) visit(lib);
  for (const auto& c : cycles) ADD_FAILURE() << "link cycle: " << c;
}

}  // namespace
