#include "vesk/table/loader.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <exception>
#include <iterator>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "vesk/table/checksums.hpp"
#include "vesk/table/disk_cache.hpp"
#include "vesk/table/record_files.hpp"
#include "vesk/util/cancel.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/parallel.hpp"
#include "vesk/util/text.hpp"
#include "vesk/table/txn.hpp"
#include "vesk/table/validator.hpp"

namespace vesk {

namespace {

// Whether the checksums disown a row read from bytes of this hash: the file is not listed, or listed with
// another hash.
bool disowned(const ChecksumFile& checksums, const std::string& stored, const std::string& hash) {
  auto listed = checksums.files.find(stored);
  return listed == checksums.files.end() || listed->second != hash;
}

template <class Parsed>
Row build_row(Parsed&& parsed, const Schema& schema, ShapePool* pool);

// One record file read: the cache entry it makes.
TableCache::Entry load_record(const Folder& dir, const std::string& name, const Schema& schema,
                              const ChecksumFile* checksums, ShapePool& shapes, int64_t clock) {
  check_cancelled();
  TableCache::Entry out;
  out.name = name;
  // The stored path of folder/name relative to the folder is the name itself.
  std::string stored = utf8_lossy(name);
  std::string bytes;
  ParsedFile parsed;
  // A file that vanished or turned unreadable after the listing is a finding like any unreadable file.
  auto failed = [&](const Error& e) {
    const Error& err = e.kind() == ErrorKind::Parse ? e : unreadable_record(stored, e.message());
    out.findings.push_back(ValidationError{utf8_lossy(join_path(dir.path(), name)), ErrorType::ParseError,
                                           err.what(), std::nullopt, std::nullopt});
    return out;
  };
  try {
    bytes = dir.read_entry(name, &out.time);
  } catch (const Error& e) {
    // With no time to go by, the file is read again at the next load.
    out.time.reset();
    return failed(e);
  }
  out.settled = out.time && time_settled(*out.time, clock);
  try {
    parsed = parse_file_content(bytes, stored, schema.rules.normalize_numbered_headings);
  } catch (const Error& e) {
    return failed(e);
  }
  out.findings = validate_file(parsed, schema);
  if (!out.findings.empty()) return out;
  out.row = build_row(std::move(parsed), schema, &shapes);
  if (checksums) {
    // The hash is taken over the very bytes the row came from, so a change racing the load cannot pair
    // one version's row with another version's verdict.
    out.hash = content_hash(bytes);
    out.marked = disowned(*checksums, stored, *out.hash);
    if (out.marked) {
      out.row->set(MODIFIED_EXTERNALLY, Value(true));
      shapes.share(*out.row);
    }
  }
  return out;
}

// Lists the folder while `work` runs on this thread; the listing is done inline when no thread is to be had.
template <class Work>
std::vector<DirEntry> list_beside(const Folder& dir, Work&& work) {
  std::vector<DirEntry> listing;
  std::exception_ptr failure;
  std::optional<std::jthread> lister;
  try {
    lister.emplace([&] {
      try {
        listing = dir.entries();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    listing = dir.entries();
  }
  work();
  lister.reset();  // joins
  if (failure) std::rethrow_exception(failure);
  return listing;
}

// A string[] value as note apps write it: a scalar is a one-item list, an empty string an empty list, and
// every scalar item reads as its text.
Value note_app_list(const YamlNode& node) {
  const YamlNode& u = node.untag();
  if (u.is_null()) return Value();
  List items;
  if (auto text = scalar_text(u)) {
    if (!text->empty()) items.push_back(std::move(*text));
  } else {
    for (const YamlNode& item : u.children)
      if (auto t = scalar_text(item)) items.push_back(std::move(*t));
  }
  return Value(std::move(items));
}

// The cells of a row being built, named by views into the parsed file and the schema, before the row gets
// its shape: a name set again keeps its place and takes the new value, as Row::set does. Hidden cells are
// added last.
class RowDraft {
 public:
  explicit RowDraft(size_t cells) {
    names_.reserve(cells);
    values_.reserve(cells);
  }

  bool contains(std::string_view name) const { return find(name) != NONE; }
  void set(std::string_view name, Value value) {
    if (size_t at = find(name); at != NONE)
      values_[at] = std::move(value);
    else
      add(name, std::move(value));
  }
  void set_hidden(std::string_view name, Value value) {
    if (contains(name)) return;
    add(name, std::move(value));
    ++hidden_;
  }

  // The row, its shape taken from the pool (rows built alike share one) or made for it alone.
  Row finish(ShapePool* pool) && {
    std::shared_ptr<RowShape> shape =
        pool ? pool->shape(names_, hidden_)
             : std::make_shared<RowShape>(std::vector<std::string>(names_.begin(), names_.end()), hidden_);
    return Row(std::move(shape), std::move(values_));
  }

 private:
  static constexpr size_t NONE = static_cast<size_t>(-1);
  // Up to this many cells a scan beats hashing (a frontmatter may hold thousands of keys).
  static constexpr size_t SCAN_LIMIT = 16;

  size_t find(std::string_view name) const {
    if (index_.empty()) {
      for (size_t i = 0; i < names_.size(); ++i)
        if (same_name(names_[i], name)) return i;
      return NONE;
    }
    auto it = index_.find(name);
    return it == index_.end() ? NONE : it->second;
  }
  void add(std::string_view name, Value value) {
    names_.push_back(name);
    values_.push_back(std::move(value));
    if (names_.size() == SCAN_LIMIT + 1)
      for (size_t i = 0; i < names_.size(); ++i) index_.emplace(names_[i], i);
    else if (names_.size() > SCAN_LIMIT)
      index_.emplace(name, names_.size() - 1);
  }

  std::vector<std::string_view> names_;
  std::vector<Value> values_;
  size_t hidden_ = 0;
  std::unordered_map<std::string_view, size_t> index_;
};

// The body of to_row; a parsed file that is given up lends its texts to the row instead of copying them.
template <class Parsed>
Row build_row(Parsed&& parsed, const Schema& schema, ShapePool* pool) {
  constexpr bool owned = !std::is_lvalue_reference_v<Parsed>;
  auto take = [](auto& text) -> Value {
    if constexpr (owned)
      return Value(std::move(text));
    else
      return Value(text);
  };
  // Nodes reached through const accessors (tags looked through) are still the given-up file's own.
  auto value_of = [](const YamlNode& node, std::optional<FieldType> hint) -> Value {
    if constexpr (owned)
      return yaml_to_value(std::move(const_cast<YamlNode&>(node)), hint);
    else
      return yaml_to_value(node, hint);
  };
  const YamlNode& fm = parsed.raw_frontmatter.untag();
  // Room for exactly the cells below, so that the row is built in one allocation and kept as it is.
  bool intro = schema.intro_column && !parsed.intro.empty();
  RowDraft row(1 + (fm.is_mapping() ? fm.keys.size() : 0) + parsed.sections.size() + (intro ? 1 : 0) +
               (parsed.h1 ? 1 : 0));
  row.set("path", take(parsed.path));
  if (fm.is_mapping()) {
    for (size_t i = 0; i < fm.keys.size(); ++i) {
      const std::string* key = fm.keys[i].as_string();
      if (!key) continue;
      std::optional<FieldType> hint;
      if (const FieldDef* def = schema.frontmatter.get(*key)) {
        hint = def->field_type;
      } else if (*key == "created" || *key == "modified") {
        // Read once: the stamp's value, or else whatever the text gives as a datetime field.
        if (std::optional<Value> stamp = stamp_value(fm.children[i])) {
          row.set(*key, std::move(*stamp));
          continue;
        }
        hint = FieldType::DateTime;
      }
      if (hint == FieldType::StringArray && schema.rules.note_app_lists)
        row.set(*key, note_app_list(fm.children[i]));
      else
        row.set(*key, value_of(fm.children[i], hint));
    }
  }
  for (auto& s : parsed.sections) row.set(s.normalized_heading, take(s.body));
  if (intro && !row.contains(*schema.intro_column))
    row.set(*schema.intro_column, take(parsed.intro));
  if (parsed.h1) {
    // A field or section named like the title column keeps the name.
    if (!schema.h1_column)
      row.set_hidden(H1_COLUMN, take(*parsed.h1));
    else if (!row.contains(H1_COLUMN))
      row.set(H1_COLUMN, take(*parsed.h1));
  }
  return std::move(row).finish(pool);
}

}  // namespace

Row to_row(const ParsedFile& parsed, const Schema& schema) {
  return build_row(parsed, schema, nullptr);
}
Row to_row(ParsedFile&& parsed, const Schema& schema) {
  return build_row(std::move(parsed), schema, nullptr);
}

namespace {

constexpr size_t NONE = static_cast<size_t>(-1);

// The findings about the folder itself: subfolders holding records that a table not reading them leaves.
std::vector<ValidationError> unread_findings(const Folder& dir, const std::vector<DirEntry>& listing,
                                             size_t& unread) {
  std::vector<ValidationError> out;
  for (const auto& [sub, count] : unread_subfolders(dir, listing)) {
    unread += count;
    out.push_back(ValidationError{
        sub + "/", ErrorType::UnreadSubfolder,
        fmt::format("Subfolder '{}' holds {} record file(s) this table does not read; 'recursive: true' in "
                    "{} reads them",
                    sub, count, SCHEMA_FILE),
        std::nullopt, std::nullopt});
  }
  return out;
}

// For each name (sorted), the index of the entry of that name among `entries` (sorted alike), or NONE.
std::vector<size_t> match_names(const std::vector<std::string>& names,
                                const std::vector<TableCache::Entry>& entries) {
  std::vector<size_t> from(names.size(), NONE);
  size_t j = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    while (j < entries.size() && entries[j].name < names[i]) ++j;
    if (j < entries.size() && entries[j].name == names[i]) from[i] = j++;
  }
  return from;
}

// The entries whose files a quiet load must still look at (see TableWatch::must_stat), in order. After a
// quiet load only those looked at can have changed.
void note_doubtful(TableCache& c, bool quiet) {
  std::vector<size_t> was = std::move(c.doubtful);
  c.doubtful.clear();
  auto note = [&](size_t k) {
    const TableCache::Entry& e = c.records[k];
    if (c.watch.must_stat(e.name, e.time, e.settled)) c.doubtful.push_back(k);
  };
  if (quiet)
    std::for_each(was.begin(), was.end(), note);
  else
    for (size_t k = 0; k < c.records.size(); ++k) note(k);
}

// The rows and findings of the entries, in file order; the rows moved out of entries about to be dropped.
void gather_records(std::vector<TableCache::Entry>& entries, bool take, std::vector<Row>& rows,
                    std::vector<ValidationError>& findings) {
  size_t n = 0;
  for (const auto& e : entries) n += e.row.has_value();
  rows.reserve(n);
  for (auto& e : entries) {
    findings.insert(findings.end(), e.findings.begin(), e.findings.end());
    if (!e.row) continue;
    if (take)
      rows.push_back(std::move(*e.row));
    else
      rows.push_back(*e.row);
  }
}

// Whether every name matched the entry at its own position.
bool each_in_place(const std::vector<size_t>& from) {
  for (size_t i = 0; i < from.size(); ++i)
    if (from[i] != i) return false;
  return true;
}

bool same_row(const Row& a, const Row& b) {
  if (!a.shape() || !b.shape()) return a.shape() == b.shape();
  if (a.shape() != b.shape() && !(*a.shape() == *b.shape())) return false;
  for (size_t k = 0; k < a.shape()->size(); ++k)
    if (!(a.value(k) == b.value(k))) return false;
  return true;
}

// Whether a file read again gave what its entry held: if so, nothing derived from the rows is stale.
bool same_outcome(const TableCache::Entry& a, const TableCache::Entry& b) {
  if (a.row.has_value() != b.row.has_value() || a.findings != b.findings) return false;
  return !a.row || same_row(*a.row, *b.row);
}

}  // namespace

bool covers(const Projection& held, const Projection& wanted) {
  if (!held) return true;
  if (!wanted) return false;
  return std::includes(held->begin(), held->end(), wanted->begin(), wanted->end());
}

LoadedRecords load_md_files(const std::string& folder, const Schema& schema, TableCache* cache, bool gather,
                            const Projection& columns) {
  // Without a cache the load is the first one of a fresh cache, whose rows are then handed out.
  TableCache scratch;
  TableCache& c = cache ? *cache : scratch;
  // Taken before any file is looked at: what the times are judged by (time_settled).
  int64_t clock = file_clock_now();
  Folder dir(folder);
  std::vector<TableCache::Entry>& old = c.records;
  // A new handle starts from the entries a load in another process saved; below, each is checked against
  // its file like any entry of this cache.
  const std::optional<std::string>& schema_text = c.schema.file.text();
  bool on_disk = cache && !c.disk_dir.empty() && schema_text;
  if (on_disk && !c.disk_taken) {
    c.disk_taken = true;
    if (old.empty()) {
      old = read_disk_cache(c.disk_dir, folder, *schema_text, columns);
      bool part = std::any_of(old.begin(), old.end(), [](const TableCache::Entry& e) { return e.encoded; });
      c.projection = part ? columns : std::nullopt;
    }
  }
  // Rows taken in fewer columns than these are decoded again, in all the columns asked for so far.
  bool widened = !covers(c.projection, columns);
  if (widened) {
    Projection wider;
    if (columns) {
      wider = *c.projection;
      wider->insert(columns->begin(), columns->end());
    }
    if (!decode_rows(old, wider)) old.clear();  // every file is parsed instead
    c.projection = std::move(wider);
  }
  // Change notifications: a quiet load takes the folder's entries as the last load found them, and looks
  // again only at the files a notification may miss (see TableWatch). Asked first, before the folder is
  // looked at, so that nothing after this is missed.
  bool quiet = cache && c.watch.quiet(folder) && !old.empty();
  c.last_quiet = quiet;

  bool checksums_changed = false;
  try {
    if (c.checksums_file.refresh(join_path(folder, CHECKSUMS_FILE))) {
      checksums_changed = true;
      c.checksums = c.checksums_file.text() ? parse_checksums(*c.checksums_file.text()) : std::nullopt;
    }
  } catch (...) {
    c.checksums_file = WatchedFile{};
    throw;
  }
  const ChecksumFile* listed = c.checksums ? &*c.checksums : nullptr;

  // The times of the files read before, taken beside the listing (on a large folder they are most of the
  // work of an unchanged load).
  std::vector<std::optional<FileTime>> times;
  auto stat_old = [&] {
    std::vector<size_t> positions(old.size());
    for (size_t k = 0; k < positions.size(); ++k) positions[k] = k;
    times = parallel_map(positions, [&](size_t k) { return dir.entry_modification_time(old[k].name); });
  };
  std::vector<DirEntry> listing;
  try {
    if (quiet) {
      listing = std::move(c.listing);
      if (checksums_changed)
        stat_old();
      else
        times = parallel_map(c.doubtful, [&](size_t k) { return dir.entry_modification_time(old[k].name); });
    } else if (old.empty()) {
      listing = dir.entries();
    } else if (schema.recursive) {
      listing = dir.entries();
      stat_old();
    } else {
      listing = list_beside(dir, stat_old);
    }
  } catch (...) {
    // The new checksums were not applied to the rows: the next load applies them again.
    c.checksums_file = WatchedFile{};
    throw;
  }

  // While the folder lists exactly what it listed before, the records are the ones before, in order: no
  // sorting, no matching of names.
  bool same_names = !old.empty() && (quiet || (!schema.recursive && listing == c.listing));
  std::vector<std::string> names;
  std::vector<size_t> from;
  RecordWalk walk;
  if (!same_names) {
    names = record_file_names(dir, listing, schema.recursive, &walk);
    from = match_names(names, old);
  }
  size_t n = same_names ? old.size() : names.size();
  auto name_at = [&](size_t i) -> const std::string& { return same_names ? old[i].name : names[i]; };
  auto old_at = [&](size_t i) { return same_names ? i : from[i]; };

  // A file is read when it is new, when its time changed or was not settled when read, and when changed
  // checksums cannot be applied to its row from its hash (none kept, or a mark to take off: the file may
  // hold a key of that name itself).
  // A quiet load looks only at the files a notification may miss (`doubtful`, in order).
  bool only_doubtful = quiet && !checksums_changed;
  std::vector<size_t> to_read;
  std::vector<size_t> to_mark;
  for (size_t j = 0, count = only_doubtful ? c.doubtful.size() : n; j < count; ++j) {
    size_t i = only_doubtful ? c.doubtful[j] : j;
    size_t k = old_at(i);
    if (k == NONE) {
      to_read.push_back(i);
      continue;
    }
    const TableCache::Entry& e = old[k];
    const std::optional<FileTime>& time = times[only_doubtful ? j : k];
    if (!e.time || !e.settled || !time || *time != *e.time) {
      to_read.push_back(i);
      continue;
    }
    if (!checksums_changed || !e.row) continue;
    bool mark = listed && (!e.hash || disowned(*listed, utf8_lossy(e.name), *e.hash));
    if (mark == e.marked) continue;
    // A row held in part keeps its cells as saved, mark included, for the next save: it is read again.
    if (e.marked || !e.hash || e.encoded)
      to_read.push_back(i);
    else
      to_mark.push_back(i);
  }

  ShapePool shapes;
  std::vector<TableCache::Entry> read;
  try {
    read = parallel_map(
        to_read, [&](size_t i) { return load_record(dir, name_at(i), schema, listed, shapes, clock); });
  } catch (...) {
    c.checksums_file = WatchedFile{};
    throw;
  }

  size_t settled_read = static_cast<size_t>(
      std::count_if(read.begin(), read.end(), [](const TableCache::Entry& e) { return e.settled; }));

  // From here on nothing fails: the entries are brought up to date.
  bool changed = widened || (!same_names &&
                             (n != old.size() || std::find(from.begin(), from.end(), NONE) != from.end()));
  for (size_t i : to_mark) {
    TableCache::Entry& e = old[old_at(i)];
    e.row->set(MODIFIED_EXTERNALLY, Value(true));
    shapes.share(*e.row);
    e.marked = true;
    changed = true;
  }
  auto compare = [&](const TableCache::Entry& fresh, size_t i) {
    size_t k = old_at(i);
    if (k == NONE || !same_outcome(old[k], fresh)) changed = true;
  };
  // A new handle's names, matched against the entries it took, mostly come in the very same order.
  bool in_place = same_names || (n == old.size() && each_in_place(from));
  if (in_place) {
    for (size_t r = 0; r < to_read.size(); ++r) {
      compare(read[r], to_read[r]);
      old[to_read[r]] = std::move(read[r]);
    }
  } else if (to_read.size() == n) {
    // Every file was read (a first load): the entries are the ones just made, in order.
    old = std::move(read);
  } else {
    std::vector<TableCache::Entry> fresh;
    fresh.reserve(n);
    size_t r = 0;
    for (size_t i = 0; i < n; ++i) {
      if (r < to_read.size() && to_read[r] == i) {
        compare(read[r], i);
        fresh.push_back(std::move(read[r++]));
      } else {
        fresh.push_back(std::move(old[from[i]]));
      }
    }
    old = std::move(fresh);
  }
  LoadedRecords out;
  out.records = n;
  std::vector<ValidationError> folder_findings;
  if (!schema.recursive) folder_findings = unread_findings(dir, listing, out.unread);
  c.listing = schema.recursive ? std::vector<DirEntry>{} : std::move(listing);
  if (folder_findings != c.folder_findings) {
    changed = true;
    c.folder_findings = folder_findings;
  }
  c.files_read = to_read.size();
  if (changed) ++c.generation;
  if (cache) {
    c.watch.loaded(folder, same_names ? nullptr : &walk);
    note_doubtful(c, quiet);
  }
  if (on_disk) {
    // Saving rewrites every entry, so a few files read again (an edit between queries) wait until there
    // are enough of them to be worth it; until then only a new handle parses them again. A file read too
    // soon after its change cannot be saved yet (time_settled) and does not count.
    c.disk_unsaved += settled_read + to_mark.size();
    if (c.disk_unsaved > 0 && c.disk_unsaved * 32 >= n && !c.hold_saves) {
      write_disk_cache(c.disk_dir, folder, *schema_text, old);
      c.disk_unsaved = 0;
    }
  }

  if (gather) gather_records(old, cache == nullptr, out.rows, out.findings);
  out.findings.insert(out.findings.end(), folder_findings.begin(), folder_findings.end());
  return out;
}

bool WatchedSchema::refresh(const std::string& folder) {
  if (!file.refresh(join_path(folder, SCHEMA_FILE)) && schema) return false;
  schema.reset();
  // A missing or unreadable file is load_schema's to report in its own words.
  schema = file.text() ? schema_from_text(*file.text(), folder) : load_schema(folder);
  return true;
}

namespace {

// The cache's schema brought up to date; a changed one drops every entry, since every row is typed by it.
const Schema& refreshed_schema(const std::string& folder, TableCache* cache) {
  bool schema_changed = true;
  try {
    schema_changed = cache->schema.refresh(folder);
  } catch (...) {
    cache->clear();
    throw;
  }
  if (schema_changed) {
    // Every row is typed by the schema.
    uint64_t generation = cache->generation;
    WatchedSchema schema = std::move(cache->schema);
    cache->clear();
    cache->schema = std::move(schema);
    cache->generation = generation + 1;
  }
  return *cache->schema.schema;
}

}  // namespace

std::shared_ptr<const TableLoad> load_table_locked_shared(const std::string& folder, TableCache& cache,
                                                          const Projection& columns) {
  const Schema& schema = refreshed_schema(folder, &cache);
  LoadedRecords records = load_md_files(folder, schema, &cache, false, columns);
  if (cache.shared && cache.shared_generation == cache.generation) return cache.shared;
  TableLoad load{schema, {}, {}, records.records, records.unread, cache.projection};
  gather_records(cache.records, false, load.rows, load.findings);
  load.findings.insert(load.findings.end(), records.findings.begin(), records.findings.end());
  cache.shared = std::make_shared<const TableLoad>(std::move(load));
  cache.shared_generation = cache.generation;
  return cache.shared;
}

TableLoad load_table_locked(const std::string& folder, TableCache* cache) {
  if (!cache) {
    Schema schema = load_schema(folder);
    LoadedRecords records = load_md_files(folder, schema, nullptr);
    return TableLoad{std::move(schema), std::move(records.rows), std::move(records.findings), records.records,
                     records.unread};
  }
  const Schema& schema = refreshed_schema(folder, cache);
  LoadedRecords records = load_md_files(folder, schema, cache);
  return TableLoad{schema, std::move(records.rows), std::move(records.findings), records.records,
                   records.unread};
}

size_t LeftOut::count() const {
  // Findings come grouped by file, in file order.
  size_t n = 0;
  const std::string* last = nullptr;
  for (const ValidationError& f : findings) {
    if (f.error_type == ErrorType::UnreadSubfolder || (last && *last == f.file_path)) continue;
    last = &f.file_path;
    ++n;
  }
  return n;
}

std::string LeftOut::message() const {
  std::vector<std::string> parts;
  if (size_t n = count())
    parts.push_back(change ? fmt::format("{} of {} records in {} {} findings and {} not considered by this "
                                         "change",
                                         n, records, table, n == 1 ? "has" : "have", n == 1 ? "was" : "were")
                           : fmt::format("{} of {} records in {} {} findings and {} not in the result", n,
                                         records, table, n == 1 ? "has" : "have", n == 1 ? "is" : "are"));
  if (unread)
    parts.push_back(
        fmt::format("{} record(s) in subfolders of {} are not read ('recursive: true' in its {} "
                    "reads them)",
                    unread, table, SCHEMA_FILE));
  return join(parts, "; ");
}

LeftOut left_out_of(const std::string& folder, const TableLoad& load) {
  return LeftOut{load.schema.table, folder, load.records, load.findings, load.unread};
}

TableLoad load_table(const std::string& folder) {
  return read_unchanged(folder, [&] { return load_table_locked(folder, nullptr); });
}

TableLoad load_table_cached(const std::string& folder, TableCache& cache) {
  return read_unchanged(folder, [&] { return load_table_locked(folder, &cache); });
}

std::shared_ptr<const TableLoad> load_table_shared(const std::string& folder, TableCache& cache,
                                                   const Projection& columns) {
  return read_unchanged(folder, [&] { return load_table_locked_shared(folder, cache, columns); });
}

}  // namespace vesk
