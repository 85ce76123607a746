// Where the running executable lives.
#pragma once
#include <functional>
#include <string>

namespace plat {

// Path of the running executable (not made canonical); empty when it cannot be found.
std::string ExecutablePath();

// The path with every link and "." or ".." resolved; the path itself when it cannot be
// resolved (it does not exist, say).
std::string CanonicalPath(const std::string& path);

// Test seam: while set, ExecutablePath answers this path. Empty restores the host.
void SetExecutablePathForTest(std::function<std::string()> probe);

}  // namespace plat
