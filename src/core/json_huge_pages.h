#pragma once
// Huge pages under the JSON parser's index of a large document. simdjson
// indexes a document in an array of four bytes for each of its bytes,
// filled from the front as the first stage reads: at 100,000 certificates
// some 27 MB of it, faulted in 4 KiB at a time. Why it pays, with the
// benchmark figures: bench/README.md.

namespace grelk::core {

// Makes every simdjson parser made from now on ask for huge pages under
// the index of a document of 4 MiB or more (advice only); parsing is
// otherwise the best implementation this processor has. Once a process:
// later calls do nothing.
void use_huge_pages_for_json_indexes();

}  // namespace grelk::core
