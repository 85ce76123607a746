// Name helpers shared by the ALZ and EGG readers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tq {

// Backslashes become '/', leading and trailing slashes go; dot components are left to the
// extraction sink.
std::string clean_archive_name(const std::string& name);

// An empty item whose name is the parent path of another item is a folder. Sets flags in
// is_dir, never clears one. The three lists are per item and of equal length.
void infer_dirs(const std::vector<std::string>& names, const std::vector<uint64_t>& sizes,
                std::vector<bool>& is_dir);

// name when dir is empty, else dir and name joined by exactly one '/' of dir's own or added.
std::string vol_join(const std::string& dir, const std::string& name);

}  // namespace tq
