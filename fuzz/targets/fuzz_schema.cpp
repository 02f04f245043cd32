// Fuzz target: a table's schema file through the record parser and the schema reader, which fails only
// with the parser's Parse error or a SchemaInvalid error.
#include "fuzz_check.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/format/schema.hpp"
#include "vesk/util/error.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    schema_from_parsed(parse_file_content(fuzz::as_text(data, size), "t/_vesk.md", false), "t/_vesk.md");
  } catch (const Error& e) {
    fuzz::check(e.kind() == ErrorKind::Parse || e.kind() == ErrorKind::SchemaInvalid,
                "a bad schema is a Parse or SchemaInvalid error");
  }
  return 0;
}
