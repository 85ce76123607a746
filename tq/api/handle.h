// The archive handle behind the C interface (the guard of every exported call: guarded.h).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "tq/ops/archive.h"
#include "tq/ops/guarded.h"

struct tq_archive {
  std::unique_ptr<tq::Archive> archive;
  std::string format_name;
  std::vector<std::string> volumes;  // filled by tq_archive_volume_count
};
