/*
 * Turns result rows into text in one of five formats: an aligned table, CSV, indented JSON, JSON
 * lines or a Markdown pipe table. format_results settles the column list and answers the no-rows
 * and no-columns cases before the table code runs, so that code can count on at least one row and
 * one column. The table measures each header and cell with a Measure, fits the widths to an
 * explicit cap or to the terminal, cuts each text to its width and pads it, right-aligning columns
 * whose first-row value is a number. CSV and JSON cells go through csv_value and value_to_json,
 * which are also exported.
 */
#include "vesk/query/format.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "vesk/util/text.hpp"

namespace vesk {

namespace {

constexpr size_t DEFAULT_TERMINAL_WIDTH = 120;
constexpr size_t MIN_SCALED_WIDTH = 4;

// Counts code points by counting every byte that is not a UTF-8 continuation byte (10xxxxxx); "é"
// is the two bytes C3 A9 and counts as one.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The first `n` characters of `s`.
std::string_view char_prefix(std::string_view s, size_t n) {
  // Each decode_utf8 step passes one whole character, so the cut never splits a multi-byte
  // sequence; a text shorter than n comes back whole.
  size_t pos = 0;
  while (pos < s.size() && n > 0) {
    decode_utf8(s, pos);
    --n;
  }
  return s.substr(0, pos);
}

std::string one_line(std::string_view text) {
  std::string s(text);
  // Line breaks become spaces before trimming, so a multi-line value fills one table row and its
  // measured width matches what is printed.
  std::replace(s.begin(), s.end(), '\n', ' ');
  return std::string(trim(s));
}

std::optional<size_t> columns_from_env() {
  const char* env = std::getenv("COLUMNS");
  if (!env) return std::nullopt;
  std::string_view s(env);
  // Takes an optional leading plus and at most 18 digits, which keeps v below 10^18 and clear of
  // size_t overflow; an empty value, any other character or zero leaves COLUMNS ignored.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 18) return std::nullopt;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v > 0 ? std::optional<size_t>(v) : std::nullopt;
}

size_t terminal_width() {
  if (auto env = columns_from_env()) return *env;
  // COLUMNS wins; otherwise the first of stderr, stdout and stdin that reports a non-zero width
  // decides, so output piped away from stdout can still fit the terminal on stderr, and 120 is the
  // last resort.
  for (int fd : {STDERR_FILENO, STDOUT_FILENO, STDIN_FILENO}) {
    struct winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  }
  return DEFAULT_TERMINAL_WIDTH;
}

void fit_widths(std::vector<size_t>& widths, size_t max_width) {
  // A positive max_width is a plain cap on each column; the terminal is not consulted.
  if (max_width > 0) {
    for (auto& w : widths) w = std::min(w, max_width);
    return;
  }
  size_t total = terminal_width();
  // widths is never empty here, since format_results returns before the table when there are no
  // columns, so size() - 1 cannot wrap; two spaces separate each pair of columns.
  size_t separators = 2 * (widths.size() - 1);
  size_t available = total > separators ? total - separators : 0;
  size_t sum = 0;
  for (auto w : widths) sum += w;
  if (sum <= available) return;
  // Each column shrinks in proportion, rounded down, but not below 4: widths 30 and 10 on a
  // 30-column terminal give available 28 and sum 40, hence 21 and 7.
  for (auto& w : widths) {
    double scaled =
        std::floor(static_cast<double>(w) * static_cast<double>(available) / static_cast<double>(sum));
    w = std::max(MIN_SCALED_WIDTH, static_cast<size_t>(scaled));
  }
  // Raising narrow columns to the minimum can overshoot again; one character at a time comes off
  // until the total fits or every column sits at 4, when the table stays wider than the terminal.
  while (true) {
    sum = 0;
    for (auto w : widths) sum += w;
    if (sum <= available) return;
    // The widest column above the minimum gives up one character; the right-most among equals.
    size_t pick = widths.size();
    for (size_t i = 0; i < widths.size(); ++i)
      if (widths[i] > MIN_SCALED_WIDTH && (pick == widths.size() || widths[i] >= widths[pick])) pick = i;
    if (pick == widths.size()) return;
    --widths[pick];
  }
}

// How a table measures its texts: characters (the stored format, fixed for every caller), or terminal cells
// for output to a terminal, where a CJK character or an emoji takes two and a combining accent none.
struct Measure {
  TableWidths unit;
  size_t operator()(std::string_view text) const {
    return unit == TableWidths::Cells ? display_width(text) : char_count(text);
  }
  std::string fit(std::string_view text, size_t max) const {
    if (unit == TableWidths::Characters) return truncate_str(text, max);
    std::string s = one_line(text);
    if (display_width(s) <= max) return s;
    std::string out(display_prefix(s, max > 3 ? max - 3 : 0));
    return out + "...";
  }
};

void pad(std::string& out, std::string_view cell, size_t n, size_t width, bool right) {
  // n is the caller's measure of cell, so the fill counts characters or terminal cells alike; a
  // cell already at or past width gets no fill.
  size_t fill = width > n ? width - n : 0;
  if (right) out.append(fill, ' ');
  out += cell;
  if (!right) out.append(fill, ' ');
}

std::string format_table(const std::vector<Row>& rows, const std::vector<std::string>& columns,
                         size_t max_width, Measure measure) {
  size_t ncols = columns.size();
  std::vector<std::vector<std::string>> cells(rows.size(), std::vector<std::string>(ncols));
  std::vector<size_t> widths(ncols);
  for (size_t c = 0; c < ncols; ++c) widths[c] = measure(columns[c]);
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < ncols; ++c) {
      const Value* v = rows[r].get(columns[c]);
      // A column absent from a row shows as an empty cell; every cell is flattened to one line
      // before it is measured.
      cells[r][c] = v ? one_line(v->to_display_string()) : std::string();
      widths[c] = std::max(widths[c], measure(cells[r][c]));
    }
  }
  fit_widths(widths, max_width);

  std::vector<std::string> headers(ncols);
  std::vector<size_t> final_widths(ncols, 0);
  for (size_t c = 0; c < ncols; ++c) {
    // Headers are cut to the fitted width like any cell, ending in "..." when too long.
    headers[c] = measure.fit(columns[c], widths[c]);
    // Final widths come from the texts as cut: with a cap of 2, a long text becomes "...", three
    // wide, and the column widens to 3 so the rows stay aligned.
    final_widths[c] = measure(headers[c]);
  }
  for (auto& row : cells) {
    for (size_t c = 0; c < ncols; ++c) {
      row[c] = measure.fit(row[c], widths[c]);
      final_widths[c] = std::max(final_widths[c], measure(row[c]));
    }
  }
  std::vector<bool> right(ncols, false);
  for (size_t c = 0; c < ncols; ++c) {
    // Alignment follows the first row only, which exists because format_results answers "No
    // results." first; later rows of another kind in that column keep this alignment.
    const Value* v = rows[0].get(columns[c]);
    right[c] = v && (v->kind() == Value::Kind::Int || v->kind() == Value::Kind::Float);
  }

  std::string out;
  for (size_t c = 0; c < ncols; ++c) {
    if (c) out += "  ";
    pad(out, headers[c], measure(headers[c]), final_widths[c], false);
  }
  out += '\n';
  for (size_t c = 0; c < ncols; ++c) {
    if (c) out += "  ";
    out.append(final_widths[c], '-');
  }
  for (const auto& row : cells) {
    out += '\n';
    for (size_t c = 0; c < ncols; ++c) {
      if (c) out += "  ";
      pad(out, row[c], measure(row[c]), final_widths[c], right[c]);
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// RFC 4180: a field holding a separator, a quote or a line break is quoted, inner quotes doubled.
std::string csv_field(std::string text) {
  // A field with none of the four characters is returned as is; a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string format_csv(const std::vector<Row>& rows, const std::vector<std::string>& columns) {
  std::string out;
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c) out += ',';
    // Header names are quoted by the same rule as values.
    out += csv_field(columns[c]);
  }
  out += '\n';
  for (const auto& row : rows) {
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c) out += ',';
      const Value* v = row.get(columns[c]);
      // An absent column leaves the field empty, as does NULL through csv_value; every line, the
      // last included, ends in a line break.
      if (v) out += csv_value(*v);
    }
    out += '\n';
  }
  return out;
}

std::string format_json(const std::vector<Row>& rows, const std::vector<std::string>& columns) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& row : rows) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& c : columns) {
      const Value* v = row.get(c);
      // A column a row lacks is written as null, so every object has the same members.
      object[c] = v ? value_to_json(*v) : nlohmann::json(nullptr);
    }
    array.push_back(std::move(object));
  }
  try {
    // dump throws on a string that is not valid UTF-8; the whole output is then empty rather than
    // partial.
    return array.dump(2);
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

// One object per line, compact, members in name order like the JSON format; no line for no rows.
std::string format_jsonl(const std::vector<Row>& rows, const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& row : rows) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& c : columns) {
      const Value* v = row.get(c);
      object[c] = v ? value_to_json(*v) : nlohmann::json(nullptr);
    }
    try {
      out += object.dump();
    } catch (const nlohmann::json::exception&) {
      // One row that fails to dump empties the whole output, not just its own line.
      return "";
    }
    out += '\n';
  }
  return out;
}

// A cell of a Markdown pipe table: one line, with the pipe escaped so it cannot open a new cell.
std::string markdown_cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A pipe becomes \| so it stays text, a line feed becomes <br> and a carriage return is
    // dropped, so a cell never ends its row early.
    if (c == '|')
      out += "\\|";
    else if (c == '\n')
      out += "<br>";
    else if (c != '\r')
      out += c;
  }
  return out;
}

// A pipe table; numbers are right-aligned by the first row, as in the plain table. Without rows it is the
// header alone, so that an empty result still names its columns.
std::string format_markdown(const std::vector<Row>& rows, const std::vector<std::string>& columns) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on " " + text.
  std::string out = "|";
  auto cell = [&out](std::string_view text) {
    out += ' ';
    out += markdown_cell(text);
    out += " |";
  };
  for (const auto& c : columns) cell(c);
  out += "\n|";
  for (const auto& c : columns) {
    // The alignment row is written even with no rows; each column is then left-aligned, as there
    // is no first value to test.
    const Value* first = rows.empty() ? nullptr : rows.front().get(c);
    bool right = first && (first->kind() == Value::Kind::Int || first->kind() == Value::Kind::Float);
    out += right ? " ---: |" : " --- |";
  }
  out += '\n';
  for (const auto& row : rows) {
    out += "|";
    for (const auto& c : columns) {
      const Value* v = row.get(c);
      cell(v ? v->to_display_string() : std::string());
    }
    out += '\n';
  }
  return out;
}

}  // namespace

std::string truncate_str(std::string_view text, size_t max) {
  std::string s = one_line(text);
  // "abcdefgh" with max 6 has 8 characters, so 3 are kept: "abc..."; a max of 3 or less keeps none
  // and gives "..." alone.
  if (char_count(s) <= max) return s;
  std::string out(char_prefix(s, max > 3 ? max - 3 : 0));
  return out + "...";
}

nlohmann::json value_to_json(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::String:
      return *v.get_if<std::string>();
    case Value::Kind::Int:
      return *v.get_if<int64_t>();
    case Value::Kind::Float: {
      double d = *v.get_if<double>();
      // JSON has no NaN or infinity, so a non-finite float becomes null.
      return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
    }
    case Value::Kind::Bool:
      return *v.get_if<bool>();
    case Value::Kind::Date:
    case Value::Kind::DateTime:
      // Dates and datetimes are written as their display text, since JSON has no date type.
      return v.to_display_string();
    case Value::Kind::List:
      return *v.get_if<List>();
    case Value::Kind::Dict: {
      // nlohmann's default object is ordered by key, which is the order we emit.
      nlohmann::json object = nlohmann::json::object();
      const Dict& d = *v.get_if<Dict>();
      // Nested values go through the same conversion, so a float inside a dict also turns
      // non-finite into null.
      for (size_t i = 0; i < d.size(); ++i) object[d.key(i)] = value_to_json(d.value(i));
      return object;
    }
  }
  return nullptr;
}

std::string csv_value(const Value& v) {
  std::string text;
  switch (v.kind()) {
    case Value::Kind::Null:
      break;
    case Value::Kind::List: {
      const List& l = *v.get_if<List>();
      for (size_t i = 0; i < l.size(); ++i) {
        // List items are joined with semicolons, and the joined text is then quoted by csv_field
        // when it holds a comma, quote or line break.
        if (i) text += ';';
        text += l[i];
      }
      break;
    }
    case Value::Kind::Dict:
      try {
        // A dict becomes its compact JSON text; if dumping throws, the field is left empty.
        text = value_to_json(v).dump();
      } catch (const nlohmann::json::exception&) {
        text.clear();
      }
      break;
    default:
      text = v.to_display_string();
  }
  return csv_field(std::move(text));
}

std::string format_results(const std::vector<Row>& rows,
                           const std::optional<std::vector<std::string>>& columns, std::string_view format,
                           size_t max_width, TableWidths widths) {
  std::vector<std::string> cols;
  if (columns) {
    cols = *columns;
  } else {
    // Without a column list, the columns are every key found in any row, each once, in the order
    // first met.
    std::unordered_set<std::string> seen;
    for (const auto& row : rows)
      for (const auto& [k, v] : row)
        if (seen.insert(k).second) cols.push_back(k);
  }
  // The two line formats say "no rows" in their own terms.
  if (format == "jsonl") return format_jsonl(rows, cols);
  if (format == "markdown") return format_markdown(rows, cols);
  // CSV and JSON answer no rows with the same message as the table, not a header line or an empty
  // array.
  if (rows.empty()) return "No results.";
  if (format == "csv") return format_csv(rows, cols);
  if (format == "json") return format_json(rows, cols);
  // Rows with no keys at all give no columns, and the table code needs at least one.
  if (cols.empty()) return "No results.";
  return format_table(rows, cols, max_width, Measure{widths});
}

}  // namespace vesk
