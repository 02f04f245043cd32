// Fuzz target: the record writer's round trip. A row of fuzzed values, each of its field's declared kind,
// plus undeclared keys and a created stamp, serialises to frontmatter that reads back to the same values.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>

#include "fuzz_check.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/format/record_writer.hpp"
#include "vesk/util/text.hpp"

using namespace vesk;

namespace {

// The modified stamp handed to the writer, expected back as the text under the modified key.
constexpr const char* NOW = "2024-05-01T13:45:07";

const Schema& schema() {
  // Built on the first call and shared by every run: one field of each FieldType, none required
  // and none with an enum, plus one section so its name counts as reserved.
  static const Schema s = [] {
    Schema out;
    out.table = "t";
    for (auto [name, type] : std::initializer_list<std::pair<const char*, FieldType>>{
             {"title", FieldType::String},
             {"count", FieldType::Int},
             {"ratio", FieldType::Float},
             {"flag", FieldType::Bool},
             {"when", FieldType::Date},
             {"at", FieldType::DateTime},
             {"tags", FieldType::StringArray},
             {"meta", FieldType::Dict},
         })
      out.frontmatter.set(name, FieldDef{type, false, std::nullopt});
    out.sections.set("Summary", SectionDef{});
    return out;
  }();
  return s;
}

// Texts reach the writer from Python strings, so they are UTF-8.
std::string text(FuzzedDataProvider& in) {
  return utf8_lossy(in.ConsumeRandomLengthString(64));
}

Date date(FuzzedDataProvider& in) {
  Date d{in.ConsumeIntegralInRange<int32_t>(1, 9999), in.ConsumeIntegralInRange<uint32_t>(1, 12),
         in.ConsumeIntegralInRange<uint32_t>(1, 31)};
  // Month and day are drawn independently; a pair that is no real date, such as day 31 of a 30-day
  // month, falls back to day 28, which every month has.
  if (!is_valid_date(d.year, d.month, d.day)) d.day = 28;
  return d;
}

DateTime date_time(FuzzedDataProvider& in) {
  return DateTime{date(in), in.ConsumeIntegralInRange<uint8_t>(0, 23), in.ConsumeIntegralInRange<uint8_t>(0, 59),
                  in.ConsumeIntegralInRange<uint8_t>(0, 59), 0};
}

// Non-finite floats are written as "NaN", "inf" and "-inf", which read back as texts: only finite ones
// take part in the round trip.
double finite(FuzzedDataProvider& in) {
  double v = in.ConsumeFloatingPoint<double>();
  return std::isfinite(v) ? v : 0.0;
}

List list(FuzzedDataProvider& in) {
  // Zero to three items, each a short UTF-8 text, so empty lists are written too.
  List out(in.ConsumeIntegralInRange<size_t>(0, 3));
  for (auto& item : out) item = text(in);
  return out;
}

// A value of any kind but a dict, as undeclared keys and the entries of a dict field hold them.
Value scalar_or_list(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return Value();
    case 1:
      return Value(in.ConsumeIntegral<int64_t>());
    case 2:
      return Value(finite(in));
    case 3:
      return Value(in.ConsumeBool());
    case 4:
      return Value(list(in));
    case 5:
      return Value(date(in));
    case 6:
      return Value(date_time(in));
    default:
      return Value(text(in));
  }
}

Value field_value(FieldType type, FuzzedDataProvider& in) {
  // A draw of 0 in 0..7 gives null whatever the declared kind, so nulls in typed fields are
  // written too.
  if (in.ConsumeIntegralInRange(0, 7) == 0) return Value();
  switch (type) {
    case FieldType::String:
      return Value(text(in));
    case FieldType::Int:
      return Value(in.ConsumeIntegral<int64_t>());
    case FieldType::Float:
      return Value(finite(in));
    case FieldType::Bool:
      return Value(in.ConsumeBool());
    case FieldType::Date:
      return Value(date(in));
    case FieldType::DateTime:
      return Value(date_time(in));
    case FieldType::StringArray:
      return Value(list(in));
    case FieldType::Dict: {
      Dict d;
      // Fuzzed keys may repeat; the dict is complete before it is copied into expected, so
      // whatever set does with a repeated key is what the comparison expects.
      for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 3); n > 0; --n) d.set(text(in), scalar_or_list(in));
      return Value(std::move(d));
    }
  }
  return Value();
}

// Names an undeclared key must not take: the two stamps, h1, path, and every declared field or
// section name.
bool reserved(const std::string& key) {
  return key == "created" || key == "modified" || key == "h1" || key == "path" ||
         schema().frontmatter.contains(key) || schema().sections.contains(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Row row;
  Row expected;
  // One fuzzed bool includes or skips each declared field; expected gets its own copy before the
  // value moves into the row.
  for (const auto& [name, def] : schema().frontmatter) {
    if (!in.ConsumeBool()) continue;
    Value v = field_value(def.field_type, in);
    expected.set(name, v);
    row.set(name, std::move(v));
  }
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 3); n > 0; --n) {
    std::string key = text(in);
    // Skipping reserved and used keys keeps expected free of duplicates, so its size counts
    // exactly the keys written.
    if (reserved(key) || row.contains(key)) continue;
    Value v = scalar_or_list(in);
    expected.set(key, v);
    row.set(key, std::move(v));
  }
  std::string created = text(in);

  // A bare H1 after the frontmatter makes the text a whole record for parse_text.
  std::string record = serialize_frontmatter(row, schema(), created, NOW) + "# T\n";
  ParsedFile parsed = parse_text(record, "r.md", false);
  fuzz::check(parsed.parse_errors.empty(), "the written frontmatter parses", record);
  const YamlNode& fm = parsed.raw_frontmatter;
  // Expected plus the created and modified stamps; a duplicated or dropped key changes the count.
  fuzz::check(fm.is_mapping() && fm.keys.size() == expected.size() + 2, "every key is written once", record);
  for (size_t i = 0; i < fm.keys.size(); ++i) {
    const std::string* key = fm.keys[i].as_string();
    fuzz::check(key != nullptr, "keys read back as texts");
    if (*key == "created" || *key == "modified") {
      const std::string* stamp = fm.children[i].as_string();
      fuzz::check(stamp && *stamp == (*key == "created" ? created : std::string(NOW)), "stamps read back");
      continue;
    }
    const FieldDef* def = schema().frontmatter.get(*key);
    const Value* want = expected.get(*key);
    fuzz::check(want != nullptr, "no key appears that was not written");
    // Declared keys read back through their field's type, undeclared ones with none, so each value
    // is compared as the kind it was generated as.
    Value got = yaml_to_value(fm.children[i], def ? std::optional(def->field_type) : std::nullopt);
    fuzz::check(got == *want, "every value reads back as itself",
                record + "key " + *key + ": " + got.to_display_string() + " instead of " + want->to_display_string());
  }
  return 0;
}
