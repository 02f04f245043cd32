// The check of a whole database folder, for linters and the command line: its config, every table folder,
// the foreign keys and the views, as findings with paths relative to the database folder.
#pragma once

#include <string>
#include <vector>

#include "vesk/format/model.hpp"

namespace vesk {

// Reads everything once without changing a file. The order: config findings, then each table folder's
// (folders in name order), then foreign-key findings, then view findings. A config or schema file that
// cannot be loaded is a finding; only a folder that cannot be listed is an error (Io).
std::vector<Finding> database_findings(const std::string& folder);

// The findings of a database folder or of a table folder, whichever `folder` is. Throws SchemaNotFound
// for a folder that is neither.
std::vector<Finding> folder_findings(const std::string& folder);

}  // namespace vesk
