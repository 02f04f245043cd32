/*
 * Tests the per-table checksum file inside temporary folders. Covered are the hash text, the exact
 * JSON layout serialize_checksums writes, and how regenerate, load, update, remove and sync read
 * and rewrite the file. The tests fix which names count as records and that a failed regeneration
 * leaves the old file as it was. They also check that any malformed file loads as absent, and that
 * writes leave no temporary file behind.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.hpp"
#include "vesk/table/checksums.hpp"
#include "vesk/util/error.hpp"

using namespace vesk;
using vesk::testing::TempDir;

TEST(Checksums, HashTextIsSixteenLowercaseHexDigits) {
  // Fixed outputs pin both the hash function and its text form.
  EXPECT_EQ(content_hash(""), "ef46db3751d8e999");
  EXPECT_EQ(content_hash("abc"), "44bc2cf5ad770999");
  // A hash below 2^60 keeps its leading zero.
  std::string small;
  // Hashes numbered probe texts until one starts with '0'. The width check then shows the text is
  // zero-padded rather than trimmed.
  for (int i = 0; small.empty(); ++i) {
    std::string h = content_hash("probe " + std::to_string(i));
    if (h[0] == '0') small = h;
  }
  EXPECT_EQ(small.size(), 16u);
}

TEST(Checksums, SerializedLayoutIsExact) {
  ChecksumFile c;
  // An empty files map stays on the same line as its key.
  EXPECT_EQ(serialize_checksums(c), "{\n  \"algorithm\": \"xxhash64\",\n  \"files\": {}\n}");
  c.files["b.md"] = "00000000000000bb";
  c.files["a.md"] = "00000000000000aa";
  // Keys come out in byte order, so "é.md" follows the ASCII names, and the name is written as is
  // rather than escaped.
  c.files["é.md"] = "0000000000000001";
  EXPECT_EQ(serialize_checksums(c),
            "{\n  \"algorithm\": \"xxhash64\",\n  \"files\": {\n    \"a.md\": \"00000000000000aa\",\n"
            "    \"b.md\": \"00000000000000bb\",\n    \"é.md\": \"0000000000000001\"\n  }\n}");
}

TEST(Checksums, RegenerateHashesRecordFilesOnlyAndDropsOldEntries) {
  TempDir dir;
  dir.write("b.md", "bee");
  dir.write("a.md", "ay");
  dir.write(".hidden.md", "");
  // Of these names, only lowercase ".md" files other than "_vesk.md" are records, and a hidden one
  // counts too, giving 3. The stale "gone.md" entry is dropped, not carried over.
  for (const char* not_record : {"_vesk.md", "notes.MD", "readme.txt"}) dir.write(not_record, "x");
  dir.write(CHECKSUMS_FILE, R"({"algorithm": "xxhash64", "files": {"gone.md": "0000000000000000"}})");

  EXPECT_EQ(regenerate_checksums(dir.str()), 3u);
  auto loaded = load_checksums(dir.str());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->algorithm, "xxhash64");
  std::map<std::string, std::string> expected{
      {".hidden.md", content_hash("")}, {"a.md", content_hash("ay")}, {"b.md", content_hash("bee")}};
  EXPECT_EQ(loaded->files, expected);
  // The file on disk matches a fresh serialization of what it loads as.
  EXPECT_EQ(dir.read(CHECKSUMS_FILE), serialize_checksums(*loaded));

  TempDir empty;
  EXPECT_EQ(regenerate_checksums(empty.str()), 0u);
  // An empty folder still gets a checksum file, holding an empty map.
  EXPECT_EQ(empty.read(CHECKSUMS_FILE), serialize_checksums(ChecksumFile{}));
}

TEST(Checksums, RegenerateFailsWithoutSavingWhenARecordCannotBeRead) {
  TempDir dir;
  dir.write("a.md", "ay");
  // The dangling link is listed like a record but cannot be read. Regeneration throws an Io error
  // before writing, so the old text survives.
  std::filesystem::create_symlink(dir.file("nowhere"), dir.file("gone.md"));  // as if removed after listing
  dir.write(CHECKSUMS_FILE, "old");
  try {
    regenerate_checksums(dir.str());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
  }
  EXPECT_EQ(dir.read(CHECKSUMS_FILE), "old");
  // A folder that does not exist also throws.
  EXPECT_THROW(regenerate_checksums(dir.file("missing")), Error);
}

TEST(Checksums, MalformedFilesReadAsAbsent) {
  TempDir dir;
  EXPECT_FALSE(load_checksums(dir.str()));
  // Rejected in turn: empty text, non-JSON, a non-object, a missing key, a wrongly typed key or
  // entry, and truncated JSON.
  for (const char* text :
       {"", "not json", "[]", "{\"algorithm\": \"xxhash64\"}", "{\"files\": {}}",
        "{\"algorithm\": 1, \"files\": {}}", "{\"algorithm\": \"x\", \"files\": []}",
        "{\"algorithm\": \"x\", \"files\": {\"a.md\": 5}}", "{\"algorithm\": \"x\", \"files\": {}"}) {
    dir.write(CHECKSUMS_FILE, text);
    EXPECT_FALSE(load_checksums(dir.str())) << text;
  }
  // Loading does not check the algorithm name or the hash text, and an extra key is ignored.
  dir.write(CHECKSUMS_FILE, R"({"algorithm": "other", "files": {"a.md": "zz"}, "extra": true})");
  auto c = load_checksums(dir.str());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->algorithm, "other");
  EXPECT_EQ(c->files.at("a.md"), "zz");
}

TEST(Checksums, UpdateAndRemove) {
  TempDir dir;
  // Removing from a table without a checksum file, or with a corrupt one, leaves it as it is.
  remove_checksum(dir.str(), "a.md");
  EXPECT_FALSE(std::filesystem::exists(dir.file(CHECKSUMS_FILE)));
  dir.write(CHECKSUMS_FILE, "{corrupt");
  remove_checksum(dir.str(), "a.md");
  EXPECT_EQ(dir.read(CHECKSUMS_FILE), "{corrupt");

  // Updating creates the file when absent, and a second update of a.md replaces its entry.
  update_checksum(dir.str(), "b.md", "bee");
  update_checksum(dir.str(), "a.md", "ay");
  update_checksum(dir.str(), "a.md", "ay2");
  auto c = load_checksums(dir.str());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->files, (std::map<std::string, std::string>{{"a.md", content_hash("ay2")},
                                                          {"b.md", content_hash("bee")}}));

  remove_checksum(dir.str(), "a.md");
  // Removing a name that was never listed changes nothing.
  remove_checksum(dir.str(), "never-listed.md");
  c = load_checksums(dir.str());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->files, (std::map<std::string, std::string>{{"b.md", content_hash("bee")}}));
  // No temporary file is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.str())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Checksums, SyncHashesWhatIsOnDiskForgetsWhatIsGoneAndNeverCreatesTheFile) {
  TempDir dir;
  dir.write("a.md", "ay");
  // Without an existing file, sync writes nothing and journals nothing.
  sync_checksums(dir.str(), {"a.md"});
  EXPECT_FALSE(std::filesystem::exists(dir.file(CHECKSUMS_FILE)));
  EXPECT_TRUE(journaled_checksums(dir.str()).empty());

  save_checksums(dir.str(),
                 ChecksumFile{CHECKSUM_ALGORITHM, {{"a.md", "stale"}, {"gone.md", "x"}, {"c.md", "c"}}});
  // a.md is rehashed from disk, gone.md is dropped because the file is missing, new.md is not
  // added, and c.md, which was not named, keeps its hand-written value.
  sync_checksums(dir.str(), {"a.md", "gone.md", "new.md"});
  auto c = load_checksums(dir.str());
  ASSERT_TRUE(c);
  // Names not given stay as they were, hand edits among them.
  EXPECT_EQ(c->files, (std::map<std::string, std::string>{{"a.md", content_hash("ay")}, {"c.md", "c"}}));
  // After a sync that rewrote the file, journaled_checksums reports its path; before, with no
  // file, it was empty.
  EXPECT_EQ(journaled_checksums(dir.str()), std::vector<std::string>{dir.file(CHECKSUMS_FILE)});
}
