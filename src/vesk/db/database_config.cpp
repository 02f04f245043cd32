/*
 * Reads a database folder's config file (SCHEMA_FILE) into a DatabaseConfig and writes edits back
 * to it. split_config finds the frontmatter block, and every function here uses it directly or
 * through the record parser. is_database_dir only checks for "type: database" and turns any
 * failure into false. load_database_config and database_config_from_text feed the parser into
 * database_config_from_parsed, which checks the config and throws DatabaseConfig errors.
 * edited_config_text parses the YAML, lets a callback change the tree, and rebuilds the text while
 * keeping the BOM and everything after the closing marker; save_database_config uses it to replace
 * only the views.
 */
#include "vesk/db/database_config.hpp"

#include <fmt/format.h>

#include "vesk/format/frontmatter.hpp"
#include "vesk/util/error.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/format/schema.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/text.hpp"
#include "vesk/format/yaml.hpp"

namespace vesk {

namespace {

Error config_error(std::string msg) {
  return Error(ErrorKind::DatabaseConfig, std::move(msg));
}

// Both views point into the caller's text, so they are valid only while that text lives.
struct FrontmatterSplit {
  std::string_view yaml;
  std::string_view rest;  // everything after the closing "---"
};

// The config's frontmatter split by the one frontmatter rule (LF or CRLF lines); `has_open` tells a file
// with no block from one whose block is not closed.
std::optional<FrontmatterSplit> split_config(std::string_view text, bool& has_open) {
  // This is computed separately from find_frontmatter so callers can tell a missing block from an
  // unclosed one; edited_config_text reports the two differently.
  has_open = opens_frontmatter(split_lines(text));
  std::optional<FrontmatterSpan> span = find_frontmatter(text);
  if (!span) return std::nullopt;
  std::string_view closing = text.substr(span->close_begin);
  // The rest starts just past the first "---" at or after close_begin, so the closing marker is
  // dropped and whatever follows it on that line, including its line break, is kept.
  return FrontmatterSplit{text.substr(span->yaml_begin, span->yaml_end - span->yaml_begin),
                          closing.substr(closing.find("---") + 3)};
}

}  // namespace

bool is_database_dir(const std::string& folder) {
  try {
    std::string text = read_file(join_path(folder, SCHEMA_FILE));
    // Invalid UTF-8 is rejected before any YAML parsing.
    if (!is_valid_utf8(text)) return false;
    bool has_open;
    auto split = split_config(text, has_open);
    if (!split) return false;
    YamlNode doc = read_yaml(split->yaml);
    const YamlNode* type = doc.untag().is_mapping() ? doc.get("type") : nullptr;
    const std::string* t = type ? type->as_string() : nullptr;
    return t && *t == "database";
  } catch (const std::exception&) {
    return false;
  }
}

DatabaseConfig load_database_config(const std::string& folder) {
  std::string path = join_path(folder, SCHEMA_FILE);
  // A missing file gets its own config error rather than whatever the read would have thrown.
  if (!path_exists(path)) throw config_error(fmt::format("No {} in {}", SCHEMA_FILE, folder));
  return database_config_from_parsed(parse_file(path, folder, false));
}

DatabaseConfig database_config_from_text(std::string_view text, const std::string& folder) {
  std::string path = join_path(folder, SCHEMA_FILE);
  // The text is parsed as if it were the config file in `folder`; nothing is read from disk.
  return database_config_from_parsed(parse_file_content(text, relative_path(path, folder), false));
}

DatabaseConfig database_config_from_parsed(const ParsedFile& parsed) {
  if (!parsed.parse_errors.empty())
    throw config_error(fmt::format("Cannot parse {}: {}", SCHEMA_FILE, join(parsed.parse_errors, "; ")));
  // Untagging lets a tagged mapping count as the frontmatter.
  const YamlNode& f = parsed.raw_frontmatter.untag();
  if (!f.is_mapping()) throw config_error(fmt::format("{}: frontmatter must be a mapping", SCHEMA_FILE));
  const YamlNode* type = f.get("type");
  const std::string* type_s = type ? type->as_string() : nullptr;
  if (!type_s || *type_s != "database")
    throw config_error(fmt::format("{}: frontmatter must have 'type: database'", SCHEMA_FILE));
  const YamlNode* name = f.get("name");
  const std::string* name_s = name ? name->as_string() : nullptr;
  if (!name_s) throw config_error(fmt::format("{}: frontmatter must have 'name' as a string", SCHEMA_FILE));

  DatabaseConfig config;
  config.name = *name_s;

  // A missing foreign_keys entry, or one that is not a sequence, is ignored, but every item in it
  // must be a mapping.
  if (const YamlNode* fks = f.get("foreign_keys"); fks && fks->untag().is_sequence()) {
    for (const auto& item : fks->untag().children) {
      const YamlNode& m = item.untag();
      if (!m.is_mapping())
        throw config_error(fmt::format("{}: each foreign_key must be a mapping", SCHEMA_FILE));
      auto text_of = [&](const char* key) {
        const YamlNode* v = m.get(key);
        const std::string* s = v ? v->as_string() : nullptr;
        // A missing or non-string value becomes empty, which then fails the '.' check below.
        return s ? *s : std::string();
      };
      std::string from = text_of("from"), to = text_of("to");
      // Both sides split at the first '.': "orders.customer.id" gives table "orders" and column
      // "customer.id".
      size_t fd = from.find('.'), td = to.find('.');
      if (fd == std::string::npos || td == std::string::npos)
        throw config_error(
            fmt::format("{}: foreign_key 'from' and 'to' must be 'table.column' format", SCHEMA_FILE));
      config.foreign_keys.push_back(
          ForeignKey{from.substr(0, fd), from.substr(fd + 1), to.substr(0, td), to.substr(td + 1)});
    }
  }

  if (const YamlNode* views = f.get("views"); views && views->untag().is_sequence()) {
    for (const auto& item : views->untag().children) {
      const YamlNode& m = item.untag();
      if (!m.is_mapping())
        throw config_error(
            fmt::format("{}: each view must be a mapping with 'name' and 'query'", SCHEMA_FILE));
      const YamlNode* vn = m.get("name");
      const std::string* vn_s = vn ? vn->as_string() : nullptr;
      if (!vn_s) throw config_error(fmt::format("{}: each view must have a 'name' string", SCHEMA_FILE));
      const YamlNode* q = m.get("query");
      const std::string* q_s = q ? q->as_string() : nullptr;
      if (!q_s)
        throw config_error(fmt::format("{}: view '{}' must have a 'query' string", SCHEMA_FILE, *vn_s));
      config.views.push_back(ViewDef{*vn_s, *q_s});
    }
  }

  // Unlike the lists above, a sync entry that is present but not a mapping is an error. A
  // non-string ssh_key is silently dropped.
  if (const YamlNode* sync = f.get("sync")) {
    const YamlNode& m = sync->untag();
    if (!m.is_mapping())
      throw config_error(
          fmt::format("{}: 'sync' must be a mapping with 'remote_host' and 'remote_path'", SCHEMA_FILE));
    const YamlNode* host = m.get("remote_host");
    const std::string* host_s = host ? host->as_string() : nullptr;
    if (!host_s) throw config_error(fmt::format("{}: sync must have 'remote_host' as a string", SCHEMA_FILE));
    const YamlNode* rpath = m.get("remote_path");
    const std::string* rpath_s = rpath ? rpath->as_string() : nullptr;
    if (!rpath_s)
      throw config_error(fmt::format("{}: sync must have 'remote_path' as a string", SCHEMA_FILE));
    SyncConfig sc{*host_s, *rpath_s, std::nullopt};
    if (const YamlNode* key = m.get("ssh_key"))
      if (const std::string* k = key->as_string()) sc.ssh_key = *k;
    config.sync = std::move(sc);
  }
  return config;
}

std::string edited_config_text(std::string_view text,
                               const std::function<void(YamlNode& frontmatter)>& edit) {
  bool has_open;
  auto split = split_config(text, has_open);
  // A file with no opening marker fails with "No frontmatter found"; one whose block never closes
  // fails with "Malformed frontmatter".
  if (!has_open) throw config_error("No frontmatter found");
  if (!split) throw config_error("Malformed frontmatter");
  YamlNode doc;
  try {
    doc = read_yaml(split->yaml);
  } catch (const YamlError& e) {
    throw config_error(fmt::format("YAML parse error: {}", e.what()));
  }
  // The root is checked without untagging here, so a tagged top-level mapping is refused, even
  // though database_config_from_parsed accepts one.
  if (!doc.is_mapping()) throw config_error("Frontmatter is not a mapping");
  edit(doc);
  std::string yaml;
  try {
    yaml = write_yaml(doc);
  } catch (const YamlError& e) {
    throw config_error(fmt::format("YAML serialize error: {}", e.what()));
  }
  // The opening marker is always written as "---\n", whatever line ending the file used; the BOM
  // and the text after the closing marker are kept as they were.
  return std::string(bom_of(text)) + "---\n" + yaml + "---" + std::string(split->rest);
}

void save_database_config(const std::string& folder, const DatabaseConfig& config) {
  std::string path = join_path(folder, SCHEMA_FILE);
  std::string text = read_file(path);
  // Only the views key is set or removed, but the whole block is written again through write_yaml.
  atomic_write(path, edited_config_text(text, [&](YamlNode& doc) {
                 // An empty view list removes the key instead of writing an empty sequence.
                 if (config.views.empty()) {
                   doc.remove("views");
                   return;
                 }
                 YamlNode views = YamlNode::sequence();
                 for (const auto& v : config.views) {
                   YamlNode m = YamlNode::mapping();
                   m.set("name", YamlNode::string(v.name));
                   m.set("query", YamlNode::string(v.query));
                   views.children.push_back(std::move(m));
                 }
                 doc.set("views", std::move(views));
               }));
}

}  // namespace vesk
