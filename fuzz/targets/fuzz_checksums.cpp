// Fuzz target: a checksum file's text through parse_checksums, which answers none for anything malformed;
// what it reads serialises to text that reads back the same.
#include "fuzz_check.hpp"
#include "vesk/table/checksums.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<ChecksumFile> read = parse_checksums(fuzz::as_text(data, size));
  if (!read) return 0;
  std::optional<ChecksumFile> back = parse_checksums(serialize_checksums(*read));
  fuzz::check(back && back->algorithm == read->algorithm && back->files == read->files,
              "a checksum file reads back as itself");
  return 0;
}
