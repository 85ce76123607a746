// Where the running executable lives.
#pragma once
#include <functional>
#include <string>

namespace plat {

// Path of the running executable (not made canonical); empty when it cannot be found.
std::string ExecutablePath();

// Test seam: while set, ExecutablePath answers this path. Empty restores the host.
void SetExecutablePathForTest(std::function<std::string()> probe);

}  // namespace plat
