/*
 * Supplies the table for the QueryInterface tests, pairing a maker for each adapter object with
 * the interface names it must answer.
 */
#include "tests/tq/sevenzip/adapter_cases_testutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include "tq/sevenzip/in_streams.h"

using namespace tq::sz;

void PrintTo(const AdapterCase& c, std::ostream* os) { *os << c.name; }

std::vector<AdapterCase> AdapterCases() {
  // Static because the makers run after this function has returned and use the bytes and the log
  // without capturing them.
  static const uint8_t bytes[3] = {1, 2, 3};
  static SourceLog log;
  const std::vector<std::string> inStream = {"IUnknown", "ISequentialInStream", "IInStream"};
  std::vector<std::string> sized = inStream;
  sized.push_back("IStreamGetSize");
  return {
      {"InFileStream", [] { return static_cast<IInStream*>(InFileStream::open_memory(bytes, 3)); },
       sized},
      {"SourceStream",
       [] {
         // An empty source that needs no fixture file.
         int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
         struct stat st;
         fstat(fd, &st);
         return static_cast<IInStream*>(SourceStream::make(fd, st, "/dev/null", 0, nullptr, 0, &log));
       },
       sized},
      {"MemInStream", [] { return static_cast<IInStream*>(MemInStream::make("abc")); }, inStream},
  };
}
