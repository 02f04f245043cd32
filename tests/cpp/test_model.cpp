/*
 * Tests the value model of the format layer: parsing of field type names, the display text of
 * Value, equality and partial ordering across value kinds, conversion of YAML nodes to values
 * under an optional type hint, validation error text, and Row. Row is tested both with a small
 * fixed case and with a long seeded run of random edits checked against a plain vector model.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "vesk/format/model.hpp"
#include "vesk/format/yaml.hpp"

using namespace vesk;

namespace {

Date date(int y, unsigned m, unsigned d) {
  return Date{y, m, d};
}
// The time parts are narrowed to uint8_t to match the DateTime fields, and nanoseconds default to
// zero.
DateTime datetime(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, unsigned ns = 0) {
  return DateTime{Date{y, mo, d}, static_cast<uint8_t>(h), static_cast<uint8_t>(mi), static_cast<uint8_t>(s), ns};
}

}  // namespace

TEST(FieldType, FromStrIsExactAndCaseSensitive) {
  EXPECT_EQ(field_type_from_str("string[]"), FieldType::StringArray);
  EXPECT_EQ(field_type_from_str("datetime"), FieldType::DateTime);
  // A case or spacing difference, or an unknown name, gives an empty optional.
  for (const char* bad : {"String", " int", "integer", "", "list"})
    EXPECT_FALSE(field_type_from_str(bad)) << bad;
  EXPECT_EQ(field_type_names(), "string, int, float, bool, date, datetime, string[], dict");
}

TEST(ValueDisplay, TableOfCases) {
  Dict inner;
  inner.set("x", Value(1));
  inner.set("y", Value("b"));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value v;
    std::string text;
  } cases[] = {
      {Value(), ""},
      {Value("héllo"), "héllo"},
      {Value(int64_t{-42}), "-42"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(2.0), "2"},
      {Value(-0.0), "-0"},
      {Value(1.5), "1.5"},
      {Value(0.1), "0.1"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(1e20), "100000000000000000000"},
      {Value(1.5e-7), "0.00000015"},
      {Value(123456.789), "123456.789"},
      {Value(5e-324), "0." + std::string(323, '0') + "5"},
      {Value(nan), "NaN"},
      {Value(inf), "inf"},
      {Value(-inf), "-inf"},
      {Value(true), "true"},
      {Value(date(2024, 3, 5)), "2024-03-05"},
      {Value(datetime(2024, 3, 5, 14, 7, 9, 250000000)), "2024-03-05T14:07:09"},
      {Value(List{"a", "b"}), "a, b"},
      {Value(List{}), ""},
      {Value(inner), "{x: 1, y: b}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.to_display_string(), c.text);
}

TEST(ValueEquality, NeverCrossesKinds) {
  // An int and a float are never equal, even with the same number.
  EXPECT_FALSE(Value(1) == Value(1.0));
  EXPECT_TRUE(Value() == Value());
  double nan = std::nan("");
  // NaN is unequal to itself, as in IEEE comparison.
  EXPECT_FALSE(Value(nan) == Value(nan));
  EXPECT_FALSE(Value(date(2024, 1, 15)) == Value(datetime(2024, 1, 15, 0, 0, 0)));
  Dict a, b;
  a.set("x", Value(1));
  a.set("y", Value(2));
  b.set("y", Value(2));
  b.set("x", Value(1));
  // Dicts compare by content, so the order of set calls does not matter; lists do depend on order.
  EXPECT_TRUE(Value(a) == Value(b));
  // Setting an existing key replaces its value.
  b.set("x", Value(3));
  EXPECT_FALSE(Value(a) == Value(b));
  EXPECT_FALSE(Value(List{"a", "b"}) == Value(List{"b", "a"}));
}

TEST(ValueOrdering, TableOfCases) {
  using O = std::partial_ordering;
  double nan = std::nan("");
  struct Case {
    Value a, b;
    O expected;
  } cases[] = {
      {Value("abc"), Value("abd"), O::less},
      {Value("é"), Value("z"), O::greater},  // bytes, not code points or locale
      {Value(2), Value(10), O::less},
      {Value(2), Value(2.5), O::less},
      {Value(3.0), Value(3), O::equivalent},
      {Value(nan), Value(1), O::unordered},
      {Value(1.0), Value(nan), O::unordered},
      {Value(false), Value(true), O::less},
      {Value(date(2024, 1, 15)), Value(date(2024, 2, 1)), O::less},
      {Value(date(2024, 1, 15)), Value(datetime(2024, 1, 15, 0, 0, 0)), O::equivalent},
      {Value(date(2024, 1, 15)), Value(datetime(2024, 1, 15, 0, 0, 0, 1)), O::less},
      {Value(datetime(2024, 1, 15, 0, 0, 1)), Value(date(2024, 1, 15)), O::greater},
      {Value(datetime(2024, 1, 15, 10, 30, 0, 250000000)), Value(datetime(2024, 1, 15, 10, 30, 0)),
       O::greater},
      {Value(), Value("a"), O::less},
      {Value(), Value(""), O::equivalent},
      {Value("10"), Value(9), O::less},
      {Value("abc"), Value(5), O::greater},
      {Value(true), Value("true"), O::equivalent},
      {Value(List{"a"}), Value("a"), O::equivalent},
  };
  for (const auto& c : cases)
    EXPECT_EQ(partial_cmp(c.a, c.b), c.expected)
        << c.a.to_display_string() << " vs " << c.b.to_display_string();
}

TEST(YamlToValue, HintsDecideOnlyWhereTheyMay) {
  auto conv = [](const char* yaml, std::optional<FieldType> hint) {
    return yaml_to_value(read_yaml(yaml).children.at(0), hint);
  };
  // An impossible calendar date stays text even with a Date hint.
  EXPECT_EQ(conv("v: 2024-02-30", FieldType::Date), Value("2024-02-30"));
  EXPECT_EQ(conv("v: 2024-01-15", FieldType::Date), Value(date(2024, 1, 15)));
  // Without a hint the core schema decides: a bare date is a date, a quoted one text.
  EXPECT_EQ(conv("v: 2024-01-15", std::nullopt), Value(date(2024, 1, 15)));
  EXPECT_EQ(conv("v: '2024-01-15'", std::nullopt), Value("2024-01-15"));
  // A time-zone offset still yields a DateTime.
  EXPECT_EQ(conv("v: 2024-01-15 10:30+02:00", std::nullopt).kind(), Value::Kind::DateTime);
  EXPECT_EQ(conv("v: 2024-01-15T10:30:00.250", FieldType::DateTime),
            Value(datetime(2024, 1, 15, 10, 30, 0, 250000000)));
  EXPECT_EQ(conv("v: 2024-01-15T10:30:00Z", FieldType::DateTime), Value(datetime(2024, 1, 15, 10, 30, 0, 0)));
  // "Z" is accepted only directly after the time; with a space before it the value stays text.
  EXPECT_EQ(conv("v: 2024-01-15T10:30:00 Z", FieldType::DateTime), Value("2024-01-15T10:30:00 Z"));
  // A date alone does not satisfy a DateTime hint.
  EXPECT_EQ(conv("v: 2024-01-15", FieldType::DateTime), Value("2024-01-15"));
  // The Float hint turns int 3 into 3.0, which still displays as "3".
  Value three = conv("v: 3", FieldType::Float);
  EXPECT_EQ(three, Value(3.0));
  EXPECT_EQ(three.to_display_string(), "3");
  // A String hint does not turn a number into text.
  EXPECT_EQ(conv("v: 3", FieldType::String), Value(3));
  // A StringArray hint keeps only the string items, including a tagged one.
  EXPECT_EQ(conv("v: [a, 1, true, b, !t c]", FieldType::StringArray), Value(List{"a", "b", "c"}));
  // Without a hint, every item becomes its text, including a nested map.
  EXPECT_EQ(conv("v: [a, 1, true, {k: v}]", std::nullopt), Value(List{"a", "1", "true", "{k: v}"}));
  // A quoted number is not parsed under an Int hint, and null stays null.
  EXPECT_EQ(conv("v: '12'", FieldType::Int), Value("12"));
  EXPECT_EQ(conv("v: ~", FieldType::Int), Value());

  Value d = conv("v: {x: 1, y: {a: b}, 3: z, x: 2}", FieldType::Dict);
  const Dict* dict = d.get_if<Dict>();
  ASSERT_NE(dict, nullptr);
  ASSERT_EQ(dict->size(), 3u);
  EXPECT_EQ(dict->key(0), "x");
  // A repeated key keeps the first position but takes the later value.
  EXPECT_EQ(dict->value(0), Value(2));  // repeated key: first position, later value
  EXPECT_EQ(dict->value(1).kind(), Value::Kind::Dict);
  EXPECT_EQ(dict->key(2), "3");  // a key that is not text by its YAML text

  EXPECT_EQ(conv("v: {a: 1}", std::nullopt).kind(), Value::Kind::Dict);
  EXPECT_EQ(conv("v: !custom x", FieldType::String).kind(), Value::Kind::String);
}

TEST(ValidationErrorDisplay, WithAndWithoutLine) {
  ValidationError e{"a.md", ErrorType::UnknownSection, "M", std::nullopt, std::nullopt};
  EXPECT_EQ(e.to_string(), "a.md: M");
  e.line_number = 12;
  EXPECT_EQ(e.to_string(), "a.md:12: M");
  EXPECT_EQ(error_type_code(ErrorType::ViewError), "view_error");
  EXPECT_EQ(error_type_code(ErrorType::ParseError), "parse_error");
}

// A copy of a Row is an independent value. Setting an existing key keeps its position, so x stays
// first in b.
TEST(Row, CopiesAreIndependentValues) {
  Row a;
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.begin(), a.end());
  a.set("x", Value(1));
  a.set("y", Value("b"));
  Row b = a;
  b.set("x", Value(2));
  b.set("z", Value(true));
  *b.get_mut("y") = Value("changed");
  Row c = a;
  EXPECT_TRUE(c.erase("x"));
  EXPECT_FALSE(c.erase("missing"));
  // get_mut gives nullptr for a missing name, and erase reports whether the name was present.
  EXPECT_EQ(c.get_mut("missing"), nullptr);

  auto cells = [](const Row& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r) out.push_back(k + "=" + v.to_display_string());
    return out;
  };
  EXPECT_EQ(cells(a), (std::vector<std::string>{"x=1", "y=b"}));
  EXPECT_EQ(cells(b), (std::vector<std::string>{"x=2", "y=changed", "z=true"}));
  EXPECT_EQ(cells(c), (std::vector<std::string>{"y=b"}));
}

// Rows wide enough to be looked up through the shape's hash table, edited through every operation while
// other rows share their shape and cells, must keep agreeing with a plain list of (name, value, hidden).
TEST(Row, SharedShapesAndWideRowsAgreeWithAPlainList) {
  // One expected cell. Model order is visible cells first, then hidden ones.
  struct Cell {
    std::string name;
    int value;
    bool hidden;
  };
  using Model = std::vector<Cell>;
  // Visible iteration and hidden() must each match the model's order, and get must find cells of
  // both kinds.
  auto check = [](const Row& row, const Model& model, int step) {
    std::vector<std::string> visible, hidden, expect_visible, expect_hidden;
    for (const auto& [k, v] : row) visible.push_back(k + "=" + v.to_display_string());
    for (const auto& [k, v] : row.hidden()) hidden.push_back(k + "=" + v.to_display_string());
    for (const Cell& c : model)
      (c.hidden ? expect_hidden : expect_visible).push_back(c.name + "=" + std::to_string(c.value));
    ASSERT_EQ(visible, expect_visible) << "step " << step;
    ASSERT_EQ(hidden, expect_hidden) << "step " << step;
    for (const Cell& c : model) ASSERT_EQ(*row.get(c.name), Value(c.value)) << c.name << " step " << step;
    ASSERT_EQ(row.get("absent"), nullptr);
  };
  auto find = [](Model& m, const std::string& name) {
    return std::find_if(m.begin(), m.end(), [&](const Cell& c) { return c.name == name; });
  };

  // A fixed seed makes the sequence, and so any failure, the same on every run.
  uint64_t seed = 7;
  auto next = [&seed](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The sequence is a 64-bit linear congruential step, and the high bits are reduced modulo n.
    return static_cast<size_t>((seed >> 33) % n);
  };
  ShapePool pool;
  std::vector<Row> rows(4);
  std::vector<Model> models(4);
  for (int step = 0; step < 4000; ++step) {
    size_t r = next(rows.size());
    Row& row = rows[r];
    Model& model = models[r];
    // 40 names let rows grow wide, and repeats exercise updates and erases.
    std::string name = "col" + std::to_string(next(40));
    int value = step;
    // Six choices with set taking two makes set the most common operation.
    switch (next(6)) {
      case 0:
      case 1: {  // set: a hidden cell becomes the last visible one
        row.set(name, Value(value));
        auto it = find(model, name);
        // A visible cell is updated in place. A hidden or missing one is removed and inserted just
        // before the first hidden cell.
        if (it != model.end() && !it->hidden) {
          it->value = value;
        } else {
          if (it != model.end()) model.erase(it);
          auto first_hidden = std::find_if(model.begin(), model.end(), [](const Cell& c) { return c.hidden; });
          model.insert(first_hidden, Cell{name, value, false});
        }
        break;
      }
      case 2:
        row.set_hidden(name, Value(value));
        // The model expects set_hidden to leave any existing cell, visible or hidden, with its old
        // value and place.
        if (find(model, name) == model.end()) model.push_back(Cell{name, value, true});
        break;
      case 3: {
        auto it = find(model, name);
        // erase must report success for hidden cells as well as visible ones.
        ASSERT_EQ(row.erase(name), it != model.end());
        if (it != model.end()) model.erase(it);
        break;
      }
      case 4: {  // another row takes a copy, sharing cells and shape
        size_t to = next(rows.size());
        rows[to] = row;
        models[to] = model;
        break;
      }
      case 5:
        // The model is unchanged, so sharing a row's shape through the pool must not alter what
        // the row holds.
        pool.share(row);
        break;
    }
    // Every row is checked after each step, since a copy shares cells and shape with its source
    // and an edit to one must not show up in the other.
    for (size_t i = 0; i < rows.size(); ++i) check(rows[i], models[i], step);
  }
}
