// The archiver's C functions the facade calls, resolved on the first archive open rather
// than linked: every thumbnail is a fresh process, and libtq brings libcrypto, libbz2 and
// more with it, which an image that is no archive never needs.
#pragma once
#include <string>

#include "tq/tq.h"

namespace pellarc::detail {

struct ArchiverApi {
  decltype(&tq_archive_open) archive_open;
  decltype(&tq_archive_open_memory) archive_open_memory;
  decltype(&tq_archive_close) archive_close;
  decltype(&tq_archive_count) archive_count;
  decltype(&tq_archive_item) archive_item;
  decltype(&tq_archive_flags) archive_flags;
  decltype(&tq_archive_add_password) archive_add_password;
  decltype(&tq_archive_read_item) archive_read_item;
  decltype(&tq_read_options_default) read_options_default;
  decltype(&tq_archive_read_items) archive_read_items;
  decltype(&tq_free) free;
};

// The library's file name, as it sits in the module folder (platform/modules).
inline constexpr const char* kArchiverLibraryName = "libtq.so";

// The functions, or null when the library is missing or unusable; error (may be null) then
// says why, naming the library. Functions already linked into the process are used as they
// are; otherwise libtq.so is opened from the module folders with the checks given to
// modules. Loaded once per process (thread-safe); the first failure is logged once and
// later calls answer the same outcome.
const ArchiverApi* Archiver(std::string* error = nullptr);

}  // namespace pellarc::detail
