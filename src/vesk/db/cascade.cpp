/*
 * Plans and carries out the deletion of records (files) from one table together with the records
 * in other tables that refer to them through the configured foreign keys. `build_cascade_plan`
 * walks references breadth-first: a scalar reference deletes the referring file and is followed
 * further, while a list reference only prunes that item from the list. `build_restrict_plan`
 * instead turns each direct reference into a violation message. `execute_cascade_plan` locks every
 * table the plan names and hands over to the locked variant. That variant journals each affected
 * file and the table checksums before writing pruned files, removing deleted ones and syncing
 * checksums.
 */
#include "vesk/db/cascade.hpp"

#include <fmt/format.h>
#include <deque>
#include <set>

#include "vesk/db/multi_table.hpp"
#include "vesk/table/checksums.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/text.hpp"
#include "vesk/table/txn.hpp"

#include <unistd.h>

#include <cerrno>
#include <map>

namespace vesk {

namespace {

// A missing or null value never matches; a list matches by item; anything else by display text.
bool references(const Value* v, const std::string& key) {
  if (!v || v->is_null()) return false;
  if (const List* items = v->get_if<List>()) {
    for (const auto& item : *items)
      if (item == key) return true;
    return false;
  }
  // Comparing display text lets a non-text value match a text key when their printed forms are
  // equal.
  return v->to_display_string() == key;
}

// Rows whose "path" is missing or not text yield null, and callers skip them.
const std::string* text_path(const Row& row) {
  const Value* p = row.get("path");
  return p ? p->get_if<std::string>() : nullptr;
}

// Only one matching pair is removed, and a lone quote character (size 1) is returned unchanged.
std::string_view strip_quotes(std::string_view s, char q) {
  if (s.size() >= 2 && s.front() == q && s.back() == q) return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

std::string primary_delete_text(const std::pair<std::string, std::string>& d) {
  return fmt::format("{}/{}", d.first, d.second);
}

// For example, a prune renders as "PRUNE notes/a.md remove 'x' from tags".
std::string cascade_action_text(const CascadeAction& a) {
  if (const auto* d = std::get_if<CascadeDelete>(&a)) return fmt::format("DELETE {}/{}", d->table, d->file);
  const auto& p = std::get<CascadePrune>(a);
  return fmt::format("PRUNE {}/{} remove '{}' from {}", p.table, p.file, p.value, p.field);
}

std::optional<std::string> resolve_fk_value(const std::string& table, const std::string& file,
                                            const std::string& column, const TableMap& tables) {
  // A "path" target column needs no lookup, since a record's path is its file name.
  if (column == "path") return file;
  auto t = tables.find(table);
  if (t == tables.end()) return std::nullopt;
  // The first row with a matching path decides the result; if that row lacks the column, nothing
  // can reference it.
  for (const auto& row : t->second.rows) {
    const std::string* p = text_path(row);
    if (!p || *p != file) continue;
    const Value* v = row.get(column);
    if (!v) return std::nullopt;
    return v->to_display_string();
  }
  return std::nullopt;
}

CascadePlan build_cascade_plan(const std::string& table, const std::vector<std::string>& files,
                               const DatabaseConfig& config, const TableMap& tables) {
  CascadePlan plan;
  // Holds every (table, file) already planned for deletion, so key cycles or two routes to one
  // file delete and expand it only once.
  std::set<std::pair<std::string, std::string>> visited;
  std::deque<std::pair<std::string, std::string>> queue;
  for (const auto& f : files) {
    plan.primary_deletes.emplace_back(table, f);
    visited.emplace(table, f);
    queue.emplace_back(table, f);
  }
  // With no loaded tables no references can be found, so only the primary deletes remain.
  if (tables.empty()) return plan;
  while (!queue.empty()) {
    auto [t, f] = queue.front();
    queue.pop_front();
    for (const auto& fk : config.foreign_keys) {
      if (fk.to_table != t) continue;
      auto from = tables.find(fk.from_table);
      if (from == tables.end()) continue;
      // Keys come from the in-memory tables, which still hold rows already planned for deletion,
      // so chains of deletes resolve.
      auto key = resolve_fk_value(t, f, fk.to_column, tables);
      if (!key) continue;
      for (const auto& row : from->second.rows) {
        const std::string* file = text_path(row);
        if (!file) continue;
        const Value* v = row.get(fk.from_column);
        if (!references(v, *key)) continue;
        // A list reference is pruned rather than deleted and is not queued, so its file is not
        // followed further. Prunes bypass `visited`, so one file may get several.
        if (v->get_if<List>()) {
          plan.actions.push_back(CascadePrune{fk.from_table, *file, fk.from_column, *key});
        } else if (visited.emplace(fk.from_table, *file).second) {
          plan.actions.push_back(CascadeDelete{fk.from_table, *file});
          queue.emplace_back(fk.from_table, *file);
        }
      }
    }
  }
  return plan;
}

CascadePlan build_restrict_plan(const std::string& table, const std::vector<std::string>& files,
                                const DatabaseConfig& config, const TableMap& tables) {
  CascadePlan plan;
  for (const auto& f : files) plan.primary_deletes.emplace_back(table, f);
  // Only direct references to the given table are checked, one message per referring row, and
  // nothing is followed further.
  for (const auto& f : files) {
    for (const auto& fk : config.foreign_keys) {
      if (fk.to_table != table) continue;
      auto from = tables.find(fk.from_table);
      if (from == tables.end()) continue;
      auto key = resolve_fk_value(table, f, fk.to_column, tables);
      if (!key) continue;
      for (const auto& row : from->second.rows) {
        if (!references(row.get(fk.from_column), *key)) continue;
        const std::string* p = text_path(row);
        plan.violations.push_back(fmt::format("{}/{} references {}/{} via {}.{}", fk.from_table, p ? *p : "",
                                              table, f, fk.from_table, fk.from_column));
      }
    }
  }
  return plan;
}

std::string execute_cascade_plan(const std::string& database_folder, const CascadePlan& plan) {
  // An empty plan returns before taking any lock.
  if (plan.primary_deletes.empty()) return "DELETE 0";
  std::set<std::string> names;
  for (const auto& [t, f] : plan.primary_deletes) names.insert(t);
  for (const auto& a : plan.actions) names.insert(std::visit([](const auto& x) { return x.table; }, a));
  std::vector<TableLock> locks;
  // The set yields table names in sorted order, so locks are always taken in one order; `locks`
  // keeps them held until the locked call returns.
  for (const auto& name : names) locks.push_back(lock_for_writing(join_path(database_folder, name)));
  return execute_cascade_plan_locked(database_folder, plan);
}

std::string execute_cascade_plan_locked(const std::string& database_folder, const CascadePlan& plan,
                                        const std::string& operation) {
  if (plan.primary_deletes.empty()) return "DELETE 0";
  auto folder_of = [&](const std::string& table) { return join_path(database_folder, table); };
  size_t deleted = 0, cascaded = 0, pruned = 0;
  run_multi_table_change(database_folder, operation, [&](MultiTableChange& change) {
    // Every file the plan touches is announced, with its content, in one journal write per table before
    // the first change.
    std::map<std::string, std::vector<JournalEntry>> entries;
    std::set<std::string> announced;
    auto announce = [&](const std::string& table, const std::string& file) {
      std::string path = join_path(folder_of(table), file);
      // Files already missing are not journaled, and `announced` stops a file reached by several
      // actions from being journaled twice.
      if (path_exists(path) && announced.insert(path).second)
        entries[table].push_back(JournalEntry::remove(path, read_text_file(path)));
    };
    for (const auto& [table, file] : plan.primary_deletes) announce(table, file);
    for (const auto& action : plan.actions)
      std::visit([&](const auto& a) { announce(a.table, a.file); }, action);
    for (auto& [table, list] : entries) {
      // The paths from `journaled_checksums` are recorded with their current content as
      // modifications, so the checksum sync below can be rolled back.
      for (const auto& path : journaled_checksums(folder_of(table)))
        list.push_back(JournalEntry::modify(path, read_text_file(path)));
      change.announce(folder_of(table), std::move(list));
    }

    // The changes are planned in memory first, in the plan's order (a file pruned and then deleted is only
    // deleted; one pruned twice has both items removed), then made together: every pruned file in one group
    // write, every deleted file removed with one sync of each folder.
    std::map<std::string, std::vector<std::string>> touched;
    std::set<std::string> gone;
    std::vector<std::string> deletions;
    std::map<std::string, std::string> pruned_text;
    std::vector<std::string> pruned_order;
    auto exists = [&](const std::string& path) {
      // A path counts as present if it is not yet removed in this plan and is either pruned in
      // memory or still on disk.
      return !gone.contains(path) && (pruned_text.contains(path) || path_exists(path));
    };
    auto remove_record = [&](const std::string& table, const std::string& file) {
      std::string path = join_path(folder_of(table), file);
      if (!exists(path)) return false;
      gone.insert(path);
      // Deleting after a prune drops the pending pruned text, so that file is removed and never
      // written.
      pruned_text.erase(path);
      deletions.push_back(path);
      touched[table].push_back(file);
      return true;
    };
    for (const auto& [table, file] : plan.primary_deletes)
      if (remove_record(table, file)) ++deleted;
    for (const auto& action : plan.actions) {
      if (const auto* d = std::get_if<CascadeDelete>(&action)) {
        if (remove_record(d->table, d->file)) ++cascaded;
        continue;
      }
      const auto& p = std::get<CascadePrune>(action);
      std::string path = join_path(folder_of(p.table), p.file);
      if (!exists(path)) continue;
      // Only the first prune reads from disk, and later prunes of the same file work on the
      // in-memory text. For example, pruning "a" and then "b" from tags [a, b] writes a file with
      // both items gone.
      auto [it, first] = pruned_text.try_emplace(path);
      if (first) {
        it->second = read_text_file(path);
        pruned_order.push_back(path);
      }
      it->second = prune_list_item(it->second, p.field, p.value);
      touched[p.table].push_back(p.file);
      ++pruned;
    }
    std::vector<FileWrite> writes;
    for (const auto& path : pruned_order)
      if (auto it = pruned_text.find(path); it != pruned_text.end())
        writes.push_back({path, std::move(it->second)});
    atomic_write_many(writes);
    remove_files(deletions);
    for (const auto& [table, files] : touched) sync_checksums(folder_of(table), files);
  });

  std::string text = fmt::format("DELETE {}", deleted);
  // For example, 1 deleted, 2 cascaded and 3 pruned give "DELETE 1 (cascade: 2 deleted, 3 list
  // refs pruned)".
  if (cascaded || pruned) {
    text += " (cascade:";
    if (cascaded) text += fmt::format(" {} deleted", cascaded);
    if (cascaded && pruned) text += ",";
    if (pruned) text += fmt::format(" {} list refs pruned", pruned);
    text += ")";
  }
  return text;
}

std::string prune_list_item(std::string_view text, const std::string& field, const std::string& value) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    // Stripping '\r' here means CRLF input comes back with plain '\n' line endings.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string out;
  bool found = false, in_list = false, done = false;
  bool first = true;
  auto emit = [&](std::string_view line) {
    if (!first) out += '\n';
    out += line;
    first = false;
  };
  for (std::string_view line : lines) {
    if (!done && !found) {
      std::string_view body = trim_start(line);
      // Only the first line that starts with exactly "field:" after leading whitespace is treated
      // as the field.
      if (body.size() > field.size() && body.starts_with(field) && body[field.size()] == ':') {
        found = true;
        // A field counts as a list only when nothing follows the colon; an inline value ends the
        // search and leaves the text unchanged.
        in_list = trim(body.substr(field.size() + 1)).empty();
        done = !in_list;
      }
      emit(line);
      continue;
    }
    if (in_list) {
      std::string_view item = trim(line);
      // The list ends at the first line that does not begin with "- " after trimming, including a
      // blank line. That line is kept, and nothing after it is removed.
      if (item.starts_with("- ")) {
        // Double quotes and then single quotes are stripped, so `- "a"` and `- 'a'` both match
        // "a".
        std::string_view v = strip_quotes(strip_quotes(trim(item.substr(2)), '"'), '\'');
        // Every matching item is dropped, not just the first.
        if (v != value) emit(line);
        continue;
      }
      in_list = false;
      done = true;
    }
    emit(line);
  }
  // The split loop stops without recording an empty last line, so a trailing newline is restored
  // here.
  if (text.ends_with('\n')) out += '\n';
  return out;
}

}  // namespace vesk
