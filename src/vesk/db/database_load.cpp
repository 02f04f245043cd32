#include "vesk/db/database_load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>
#include <string_view>
#include <type_traits>

#include "vesk/db/foreign_keys.hpp"
#include "vesk/db/views.hpp"
#include "vesk/format/schema.hpp"
#include "vesk/query/columns.hpp"
#include "vesk/sql/parser.hpp"
#include "vesk/sql/tokenizer.hpp"
#include "vesk/table/loader.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

namespace {

ValidationError view_finding(const ViewDef& view, std::string message) {
  return ValidationError{SCHEMA_FILE, ErrorType::ViewError, std::move(message), view.name, std::nullopt};
}


// Each view in config order, each able to read the ones before it, entered into `tables`.
void views_into(const DatabaseConfig& config, TableMap& tables, DatabaseCache::Derived& out) {
  for (const ViewDef& view : config.views) {
    if (tables.contains(view.name)) {
      out.view_findings.push_back(
          view_finding(view, fmt::format("View '{}' conflicts with existing table name", view.name)));
      continue;
    }
    try {
      auto [it, fresh] = tables.emplace(view.name, materialize_view(view, tables));
      out.views.emplace_back(view.name, it->second);
    } catch (const Error& e) {
      out.view_findings.push_back(view_finding(view, fmt::format("View '{}': {}", view.name, e.what())));
    }
  }
}

}  // namespace

std::vector<std::string> table_folders(const std::string& folder) {
  std::vector<std::string> names = list_dir(folder);
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::string path = join_path(folder, name);
    if (is_directory(path) && path_exists(join_path(path, SCHEMA_FILE))) out.push_back(std::move(path));
  }
  return out;
}

void add_views(const DatabaseConfig& config, TableMap& tables, std::vector<ValidationError>& findings) {
  DatabaseCache::Derived d;
  views_into(config, tables, d);
  findings.insert(findings.end(), d.view_findings.begin(), d.view_findings.end());
}

namespace {

// Foreign-key findings, then the views.
void derive(DatabaseLoad& db, DatabaseCache::Derived& out) {
  out.fk_findings = validate_foreign_keys(db.config, db.tables);
  views_into(db.config, db.tables, out);
}

void append_derived(DatabaseLoad& db, const DatabaseCache::Derived& d, bool views_entered) {
  db.findings.insert(db.findings.end(), d.fk_findings.begin(), d.fk_findings.end());
  if (!views_entered)
    for (const auto& [name, table] : d.views) db.tables.emplace(name, table);
  db.findings.insert(db.findings.end(), d.view_findings.begin(), d.view_findings.end());
}

// The names a statement reads from: each name right after FROM or JOIN.
void tables_named(std::string_view sql, std::set<std::string>& out) {
  std::vector<sql::Token> tokens = sql::tokenize(sql);
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    const sql::Token& t = tokens[i];
    if (t.kind == sql::TokenKind::Keyword && (t.value == "FROM" || t.value == "JOIN") &&
        tokens[i + 1].kind == sql::TokenKind::Ident)
      out.insert(tokens[i + 1].value);
  }
}

// A view reading the clock gives another answer tomorrow over the same tables.
bool reads_clock(const DatabaseConfig& config) {
  for (const ViewDef& view : config.views) {
    std::string upper = view.query;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.find("CURRENT_") != std::string::npos) return true;
  }
  return false;
}

// The config, read and parsed again only when its file changed (a stat while it stays the same).
const DatabaseConfig& cached_config(const std::string& folder, DatabaseCache& cache) {
  if (!cache.config_file.refresh(join_path(folder, SCHEMA_FILE)) && cache.config) return *cache.config;
  cache.config.reset();
  ++cache.config_generation;
  // A missing or unreadable file is load_database_config's to report in its own words.
  cache.config = cache.config_file.text() ? database_config_from_text(*cache.config_file.text(), folder)
                                          : load_database_config(folder);
  return *cache.config;
}

// Enters a loaded table into the catalog (a later folder declaring the same table name wins) and its
// findings into the load's.
template <class Load>
void add_table(DatabaseLoad& db, Load&& t) {
  db.findings.insert(db.findings.end(), t.findings.begin(), t.findings.end());
  std::string name = t.schema.table;
  if constexpr (std::is_const_v<std::remove_reference_t<Load>>)
    db.tables.insert_or_assign(std::move(name), LoadedTable{t.schema, t.rows});
  else
    db.tables.insert_or_assign(std::move(name), LoadedTable{std::move(t.schema), std::move(t.rows)});
}

}  // namespace

DatabaseLoad load_database(const std::string& folder, bool tables_locked) {
  DatabaseLoad db{load_database_config(folder), {}, {}};
  for (const std::string& path : table_folders(folder))
    add_table(db, tables_locked ? load_table_locked(path, nullptr) : load_table(path));
  DatabaseCache::Derived d;
  derive(db, d);
  append_derived(db, d, true);
  return db;
}

namespace {

// What every table must hold for a reader of `columns`: those, the columns of every foreign key, and those
// each view reads; none once a view reads every column. A view that does not parse reads nothing: its
// finding does not depend on the rows.
Projection with_derived_columns(const DatabaseConfig& config, const Projection& columns) {
  if (!columns) return std::nullopt;
  std::set<std::string> out = *columns;
  for (const ForeignKey& fk : config.foreign_keys) {
    out.insert(to_lower(fk.from_column));
    out.insert(to_lower(fk.to_column));
  }
  for (const ViewDef& view : config.views) {
    std::optional<sql::Statement> st;
    try {
      st = sql::parse_query(view.query);
    } catch (const Error&) {
      continue;
    }
    const auto* q = st->get_if<sql::SelectQuery>();
    Projection read = q ? names_read_anywhere(*q) : std::nullopt;
    if (!read) return std::nullopt;
    out.merge(*read);
  }
  return out;
}

std::shared_ptr<const DatabaseLoad> shared_load(const std::string& folder, DatabaseCache& cache,
                                                const Projection& asked) {
  const DatabaseConfig& config = cached_config(folder, cache);
  Projection columns = with_derived_columns(config, asked);
  cache.left_out.clear();
  DatabaseCache::Derived fresh;
  fresh.config_generation = cache.config_generation;
  std::vector<std::shared_ptr<const TableLoad>> loads;
  for (const std::string& path : table_folders(folder)) {
    TableCache& table = cache.tables[path];
    table.watch.share(cache.watcher);
    table.disk_dir = cache.disk_dir;
    loads.push_back(load_table_shared(path, table, columns));
    cache.left_out.push_back(left_out_of(path, *loads.back()));
    fresh.generations.emplace_back(path, table.generation);
  }
  std::erase_if(cache.tables, [&](const auto& entry) {
    return std::none_of(fresh.generations.begin(), fresh.generations.end(),
                        [&](const auto& g) { return g.first == entry.first; });
  });
  bool same = cache.derived && cache.derived->config_generation == fresh.config_generation &&
              cache.derived->generations == fresh.generations && !reads_clock(config);
  // Nothing moved: the catalog handed out last time is the answer, not a copy of it.
  if (same && cache.last) return cache.last;
  DatabaseLoad db{config, {}, {}};
  for (const auto& t : loads) {
    add_table(db, *t);
    db.partial = db.partial || t->columns.has_value();
  }
  if (same) {
    append_derived(db, *cache.derived, false);
  } else {
    cache.derived.reset();
    derive(db, fresh);
    // A view's error names and suggests from every column its tables hold: judged over whole rows.
    if (db.partial && !fresh.view_findings.empty()) return shared_load(folder, cache, std::nullopt);
    append_derived(db, fresh, true);
    cache.derived = std::move(fresh);
  }
  cache.last = std::make_shared<const DatabaseLoad>(std::move(db));
  return cache.last;
}

}  // namespace

std::shared_ptr<const DatabaseLoad> load_database_shared(const std::string& folder, DatabaseCache& cache,
                                                         const Projection& columns) {
  std::lock_guard lock(cache.mutex);
  return shared_load(folder, cache, columns);
}

DatabaseLoad load_database(const std::string& folder, DatabaseCache& cache) {
  return *load_database_shared(folder, cache);
}

std::vector<LeftOut> left_out_by(const std::string& sql, const DatabaseConfig& config,
                                 const std::vector<LeftOut>& tables) {
  std::set<std::string> names;
  tables_named(sql, names);
  // Views may read views: follow them until no new name turns up (each view is expanded once).
  std::set<std::string> expanded;
  for (bool grew = true; grew;) {
    grew = false;
    for (const ViewDef& view : config.views) {
      if (!names.contains(view.name) || !expanded.insert(view.name).second) continue;
      tables_named(view.query, names);
      grew = true;
    }
  }
  std::vector<LeftOut> out;
  for (const LeftOut& t : tables)
    if (names.contains(t.table) && !t.empty()) out.push_back(t);
  return out;
}

}  // namespace vesk
