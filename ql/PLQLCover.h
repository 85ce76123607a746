// The cover of a comic-book archive: the first image entry in the system's name order,
// decoded from memory. The archive is reached through a narrow interface so that the road
// can be driven by a stand-in archive.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "arc/Archive.h"
#include "core/Pellcore.h"

// What the cover road needs of an archive.
class PLQLCoverArchive {
 public:
  virtual ~PLQLCoverArchive() = default;
  // One attempt without a password and without asking anybody.
  virtual pellarc::ArcResult Open(const std::wstring& path) = 0;
  virtual size_t EntryCount() const = 0;
  virtual const pellarc::EntryInfo& Entry(size_t i) const = 0;
  // The whole entry whose record holds this position.
  virtual pellarc::ArcResult Extract(uint32_t position, pellarc::Buffer& out) = 0;
};

// An archive handle of the archive facade.
std::unique_ptr<PLQLCoverArchive> PLQLMakeCoverArchive();
// Test seam: archives come from factory (null restores the facade).
void PLQLSetCoverArchiveFactoryForTesting(std::unique_ptr<PLQLCoverArchive> (*factory)());

inline constexpr uint64_t kPLQLCoverEntryLimit = uint64_t(256) << 20;

struct PLQLCoverResult {
  long code = 0;       // 0 on success, else a PLQLErrorCode
  std::string text;    // the error's description
  std::string entryName;
};

// Names equal up to a run of ASCII digits of different values: the smaller number comes
// first in the system's name order whatever the language, so order is -1 or 1 and no
// collator is needed. False when anything else decides.
bool PLQLOrderedByNumber(std::string_view a, std::string_view b, int& order);

// Decodes the cover of the archive at path into image (box and mode as for the loader).
PLQLCoverResult PLQLDecodeCover(const std::wstring& path, uint32_t box, pellcore::ScaleMode mode,
                                pellcore::ImageData& image);
