// Schema evolution at the text level: renaming, dropping and merging fields in record files and in the
// table's schema file. The record editors never parse a record into values; they edit its lines and keep
// every byte they do not change. A file that does not change is not written.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

// One H2 section of a record file: its heading line and the index one past its last line.
struct SectionSpan {
  std::string name;  // heading text, trimmed (and normalised when asked)
  size_t start = 0;
  size_t end = 0;
};

// The H2 sections of a file's lines in file order, skipping the frontmatter and code fences.
std::vector<SectionSpan> find_sections(const std::vector<std::string_view>& lines, bool normalize);

// A record's text with its first H2 section named `name` holding `section_text` (trimmed): the heading line
// stays, an empty line follows it, then the text, and one empty line before a following heading. A record
// without the section gets it appended at the end. Every byte outside the section's text is kept; the lines
// written end as the file's first line does (LF or CRLF).
std::string set_section_text(std::string_view text, std::string_view name, std::string_view section_text,
                             bool normalize);

// Each text editor returns a record's text with the change made, or none when the change leaves it as it
// is; they never fail and are safe to call from several threads.
std::optional<std::string> rename_frontmatter_key(std::string_view text, std::string_view old_key,
                                                  std::string_view new_key);
std::optional<std::string> drop_frontmatter_key(std::string_view text, std::string_view key);
std::optional<std::string> rename_section(std::string_view text, std::string_view old_name,
                                          std::string_view new_name, bool normalize);
std::optional<std::string> drop_section(std::string_view text, std::string_view name, bool normalize);
std::optional<std::string> merge_sections(std::string_view text, const std::vector<std::string>& sources,
                                          std::string_view target, bool normalize);

// The same applied to one file, through `atomic_write`. Each returns true when it changed (and so rewrote)
// the file; only reading or writing fails (Io).
bool rename_frontmatter_key_in_file(const std::string& path, std::string_view old_key,
                                    std::string_view new_key);
bool drop_frontmatter_key_in_file(const std::string& path, std::string_view key);
bool rename_section_in_file(const std::string& path, std::string_view old_name, std::string_view new_name,
                            bool normalize);
bool drop_section_in_file(const std::string& path, std::string_view name, bool normalize);
bool merge_sections_in_file(const std::string& path, const std::vector<std::string>& sources,
                            std::string_view target, bool normalize);

// The declaration changes `update_schema` applies, each optional.
struct SchemaChanges {
  std::optional<std::pair<std::string, std::string>> rename_frontmatter;  // old, new
  std::optional<std::string> drop_frontmatter;
  std::optional<std::pair<std::string, std::string>> rename_section;  // old, new
  std::optional<std::string> drop_section;
  std::optional<std::pair<std::vector<std::string>, std::string>> merge_sections;  // sources, target
};

// Rewrites the schema file's frontmatter with the changes applied; a file without a complete frontmatter
// block is left alone. Fails (Other) without writing when the frontmatter is not a YAML mapping, malformed
// YAML included.
void update_schema(const std::string& schema_path, const SchemaChanges& changes);

// Whether a field lives in the frontmatter or is a section.
enum class FieldPlace { Frontmatter, Section };

// Refuses, with an Other error naming the name and the reason, a field or section name that the editors
// could not write as one frontmatter key or one H2 heading reading back as exactly that name: empty, a line
// break or other control character, white space at either end, ": ", " #", a leading "-", "#", "[" or "{",
// or (for a key) anything YAML reads otherwise, (for a heading) anything the heading reader turns into
// another name.
void check_field_name(std::string_view name, FieldPlace place, bool normalize);

// One schema-evolution change in the two shapes a multi-file transaction applies: an edit of each record's
// text (one of the text editors above: all records are edited, then written together) and a step run on
// the schema file.
using RecordEdit = std::function<std::optional<std::string>(std::string_view text)>;
using SchemaStep = std::function<void(const std::string& schema_path)>;
struct MigrationSteps {
  RecordEdit record_edit;
  SchemaStep schema_step;
};

MigrationSteps rename_field_steps(FieldPlace place, std::string old_name, std::string new_name,
                                  bool normalize);
MigrationSteps drop_field_steps(FieldPlace place, std::string name, bool normalize);
MigrationSteps merge_fields_steps(std::vector<std::string> sources, std::string target, bool normalize);

}  // namespace vesk
