// audit.log, which a restored backup brings along: the whole file as the
// logger reads it when it opens (torn last lines, blank lines, UTF-8), and
// each line as an entry. An entry that reads must write back to a line that
// reads as the same entry.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/audit/audit_entry.h"
#include "core/audit/audit_logger.h"
#include "fuzz/support.h"

using namespace grelk;

namespace {

// The file the logger reads, in a directory of the process removed when it
// exits.
std::filesystem::path g_directory;

const std::filesystem::path& log_path() {
  static const std::filesystem::path path = [] {
    char directory[] = "/tmp/grelk-fuzz-audit-XXXXXX";
    if (::mkdtemp(directory) == nullptr) fuzz::fail("no temporary directory");
    g_directory = directory;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(g_directory, ignored);
    });
    return g_directory / "audit.log";
  }();
  return path;
}

void check_entry(std::string_view line) {
  auto entry = core::AuditEntry::from_json(line);
  if (!entry) return;
  (void)entry->compute_hash();
  auto written = entry->to_json();
  if (!written) return;
  auto again = core::AuditEntry::from_json(*written);
  if (!again) fuzz::fail("a written entry does not read back: " + again.error().message());
  if (!(*again == *entry)) fuzz::fail("a written entry reads back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    check_entry(text.substr(start, end - start));
    start = end + 1;
  }

  FILE* file = std::fopen(log_path().c_str(), "wb");
  if (file == nullptr) fuzz::fail("cannot write the log");
  if (size > 0 && std::fwrite(data, 1, size, file) != size) fuzz::fail("cannot write the log");
  std::fclose(file);
  (void)core::AuditLogger::read_last_entry(log_path());
  return 0;
}
