/*
 * Saves and loads a cache, one file per table folder, of parsed rows and validation findings, so
 * that a load can take rows from one memory-mapped file instead of parsing every record again.
 * write_disk_cache serialises entries with Writer into a header, a key, a table of row shapes and
 * length-prefixed entries, then renames a private temporary file into place. read_disk_cache maps
 * the file as a DiskImage, checks magic, format, length, hash and key, and decodes the entries in
 * parallel with Reader. Under a projection, rows keep only some columns and also keep their
 * encoded cells inside the image; decode_rows completes them later, after checking that the image
 * is unchanged. Any failure gives an empty result, false or no save, never an error.
 */
#include "vesk/table/disk_cache.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <fmt/format.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>

#include "vesk/util/fs.hpp"
#include "vesk/util/parallel.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

namespace {

// Bumped whenever the layout below changes; the build identity covers every change of how files are parsed.
constexpr uint32_t FORMAT = 3;
// Every cache file starts with these eight bytes; a file that does not is ignored.
constexpr char MAGIC[8] = {'V', 'E', 'S', 'K', 'R', 'O', 'W', 'S'};
// magic, format, payload length, payload hash
constexpr size_t HEADER = 8 + 4 + 8 + 8;

// What tells this build of the engine from any other: the size, time and inode of the binary holding this
// code. A rebuilt or reinstalled engine may parse differently, so its caches are not taken. Empty when the
// binary cannot be found, which turns the cache off.
const std::string& build_identity() {
  // Computed once per process. dladdr names the executable or shared object that contains
  // build_identity itself, and the text joins its path, size, modification time, inode and device.
  static const std::string identity = [] {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&build_identity), &info) || !info.dli_fname) return std::string();
    struct stat st{};
    if (stat(info.dli_fname, &st) != 0) return std::string();
    return fmt::format("{}:{}:{}.{}:{}:{}", info.dli_fname, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                       st.st_ino, st.st_dev);
  }();
  return identity;
}

// Everything besides a record file's bytes that decides what row or findings it gives.
std::string key_of(const std::string& folder, std::string_view schema_text) {
  // Format, build identity, file size limit, schema hash and folder, separated by line feeds. A
  // change in any of them makes the stored key differ, and the cache is skipped.
  return fmt::format("{}\n{}\n{}\n{:016x}", FORMAT, build_identity(), max_file_bytes(),
                     XXH64(schema_text.data(), schema_text.size(), 0)) +
         "\n" + folder;
}

std::string real_folder(const std::string& folder) {
  // realpath resolves links, so two spellings of one folder share a cache file. When it fails,
  // absolute_path is used instead. The buffer realpath allocates is released with free.
  char* real = realpath(folder.c_str(), nullptr);
  if (!real) return absolute_path(folder);
  std::string out(real);
  free(real);
  return out;
}

// Appends to `out`. Numbers are copied as they lie in memory, so a file is only readable by a
// process with the same layout; the build identity in the key keeps other builds out.
class Writer {
 public:
  std::string out;

  void byte(uint8_t b) { out.push_back(static_cast<char>(b)); }
  // Seven bits per byte, lowest first, with the high bit set while more follow: 300 (0x12C)
  // becomes 0xAC 0x02.
  void varint(uint64_t v) {
    while (v >= 0x80) {
      byte(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    byte(static_cast<uint8_t>(v));
  }
  template <class T>
  void raw(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void text(std::string_view s) {
    varint(s.size());
    out.append(s);
  }
  // A kind byte, then the payload. Null has nothing after its kind byte, a List is a count of
  // texts, and a Dict recurses into its values.
  void value(const Value& v) {
    byte(static_cast<uint8_t>(v.kind()));
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            text(x);
          } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
            raw(x);
          } else if constexpr (std::is_same_v<T, bool>) {
            byte(x ? 1 : 0);
          } else if constexpr (std::is_same_v<T, Date>) {
            date(x);
          } else if constexpr (std::is_same_v<T, DateTime>) {
            date(x.date);
            // The order and widths of these fields must match what Reader::value reads and the
            // byte counts in skip_value.
            raw(x.hour), raw(x.minute), raw(x.second), raw(x.nanosecond), raw(x.separator);
            raw(x.has_seconds), raw(x.fraction_digits), raw(static_cast<uint8_t>(x.zone)),
                raw(x.offset_minutes);
          } else if constexpr (std::is_same_v<T, List>) {
            varint(x.size());
            for (const auto& item : x) text(item);
          } else if constexpr (std::is_same_v<T, Dict>) {
            varint(x.size());
            for (size_t i = 0; i < x.size(); ++i) {
              text(x.key(i));
              value(x.value(i));
            }
          }
        },
        v.v);
  }
  // Three 4-byte fields, the 12 bytes DATE_BYTES counts.
  void date(const Date& d) { raw(d.year), raw(d.month), raw(d.day); }
};

// Reads what Writer wrote; any read past the end or any value out of range throws Bad.
class Reader {
 public:
  // Thrown on any malformed input. The callers catch it and discard the cache rather than report
  // it.
  struct Bad {};
  Reader(const char* p, const char* end) : p_(p), end_(end) {}

  bool done() const { return p_ == end_; }
  uint8_t byte() {
    need(1);
    return static_cast<uint8_t>(*p_++);
  }
  // At most ten bytes are read (shifts 0 through 63). A longer run of continuation bits is
  // malformed.
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = byte();
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    throw Bad{};
  }
  template <class T>
  T raw() {
    need(sizeof(T));
    T v;
    std::memcpy(&v, p_, sizeof v);
    p_ += sizeof v;
    return v;
  }
  std::string text() {
    uint64_t n = varint();
    // The length is checked against the bytes left before the string is built, so a corrupt length
    // cannot cause a huge allocation.
    need(n);
    std::string s(p_, n);
    p_ += n;
    return s;
  }
  // Skips `n` bytes, returning where they start.
  const char* skip(uint64_t n) {
    need(n);
    const char* at = p_;
    p_ += n;
    return at;
  }
  Value value(int depth = 0) {
    // Bounds recursion through nested Dicts on corrupt input.
    if (depth > 64) throw Bad{};
    switch (static_cast<Value::Kind>(byte())) {
      case Value::Kind::Null:
        return Value();
      case Value::Kind::String:
        return Value(text());
      case Value::Kind::Int:
        return Value(raw<int64_t>());
      case Value::Kind::Float:
        return Value(raw<double>());
      case Value::Kind::Bool:
        return Value(byte() != 0);
      case Value::Kind::Date:
        return Value(date());
      case Value::Kind::DateTime: {
        DateTime dt;
        dt.date = date();
        dt.hour = raw<uint8_t>(), dt.minute = raw<uint8_t>(), dt.second = raw<uint8_t>();
        dt.nanosecond = raw<uint32_t>(), dt.separator = raw<char>();
        dt.has_seconds = raw<uint8_t>() != 0, dt.fraction_digits = raw<uint8_t>();
        uint8_t zone = raw<uint8_t>();
        if (zone > static_cast<uint8_t>(Zone::Offset)) throw Bad{};
        dt.zone = static_cast<Zone>(zone);
        dt.offset_minutes = raw<int16_t>();
        return Value(dt);
      }
      case Value::Kind::List: {
        // count() has already checked that at least that many bytes remain, so the list's size is
        // bounded by the file's size.
        List items(count());
        for (auto& item : items) item = text();
        return Value(std::move(items));
      }
      case Value::Kind::Dict: {
        Dict d;
        for (uint64_t n = count(); n > 0; --n) {
          std::string key = text();
          d.set(std::move(key), value(depth + 1));
        }
        return Value(std::move(d));
      }
    }
    // A kind byte outside the enumeration leaves the switch.
    throw Bad{};
  }
  // Walks over a value as value() reads it, checking it alike, without building it.
  void skip_value(int depth = 0) {
    if (depth > 64) throw Bad{};
    switch (static_cast<Value::Kind>(byte())) {
      case Value::Kind::Null:
        return;
      case Value::Kind::String:
        skip(varint());
        return;
      case Value::Kind::Int:
      case Value::Kind::Float:
        skip(8);
        return;
      case Value::Kind::Bool:
        skip(1);
        return;
      case Value::Kind::Date:
        skip(DATE_BYTES);
        return;
      case Value::Kind::DateTime: {
        // 12 date bytes, 3 one-byte time fields, 4 for nanoseconds, then separator, has_seconds
        // and fraction_digits: 21 bytes. Then the zone byte is checked and the 2-byte offset
        // skipped.
        skip(DATE_BYTES + 3 + 4 + 1 + 1 + 1);
        if (byte() > static_cast<uint8_t>(Zone::Offset)) throw Bad{};
        skip(2);
        return;
      }
      case Value::Kind::List:
        for (uint64_t n = count(); n > 0; --n) skip(varint());
        return;
      case Value::Kind::Dict:
        for (uint64_t n = count(); n > 0; --n) {
          skip(varint());
          skip_value(depth + 1);
        }
        return;
    }
    throw Bad{};
  }
  const char* pos() const { return p_; }
  // A number of items that follow, each at least a byte long.
  uint64_t count() {
    uint64_t n = varint();
    need(n);
    return n;
  }

 private:
  void need(uint64_t n) const {
    // The comparison is done in unsigned bytes remaining, so a huge `n` never forms a pointer past
    // the end.
    if (n > static_cast<uint64_t>(end_ - p_)) throw Bad{};
  }
  Date date() {
    Date d;
    d.year = raw<int32_t>(), d.month = raw<uint32_t>(), d.day = raw<uint32_t>();
    return d;
  }

  static constexpr uint64_t DATE_BYTES = 4 + 4 + 4;

  const char* p_;
  const char* end_;
};

// Entry flags.
constexpr uint8_t HAS_ROW = 1, HAS_HASH = 2, MARKED = 4;
// Finding flags: the path is the record's own (rebuilt from the folder as the reader names it), a field,
// a line.
constexpr uint8_t OWN_PATH = 1, HAS_FIELD = 2, HAS_LINE = 4;

// A finding with exactly this path is stored as a flag only, and its path is rebuilt from whatever
// folder the reader passes.
std::string own_path(const std::string& folder, const std::string& name) {
  return utf8_lossy(join_path(folder, name));
}

// Layout: name, the eight FileTime fields, a flags byte, a shape id and cells when there is a row,
// the hash when present, then a count and the findings.
void write_entry(Writer& w, const std::string& folder, const TableCache::Entry& e,
                 std::map<const RowShape*, size_t>& shapes) {
  w.text(e.name);
  const FileTime& t = *e.time;
  w.raw(t.seconds), w.raw(t.nanoseconds), w.raw(t.size), w.raw(t.device), w.raw(t.inode);
  w.raw(t.change_seconds), w.raw(t.change_nanoseconds), w.raw(t.links);
  w.byte((e.row ? HAS_ROW : 0) | (e.hash ? HAS_HASH : 0) | (e.marked ? MARKED : 0));
  if (e.encoded) {
    // A row held in part is written back as it was read.
    w.varint(shapes.at(e.encoded->image->shapes[e.encoded->shape].get()));
    w.out.append(e.encoded->cells);
  } else if (e.row) {
    w.varint(shapes.at(e.row->shape().get()));
    for (size_t k = 0; k < e.row->shape()->size(); ++k) w.value(e.row->value(k));
  }
  if (e.hash) w.text(*e.hash);
  w.varint(e.findings.size());
  // The record's own path is built only when there are findings to compare it with.
  std::string own = e.findings.empty() ? std::string() : own_path(folder, e.name);
  for (const ValidationError& f : e.findings) {
    bool is_own = f.file_path == own;
    w.byte((is_own ? OWN_PATH : 0) | (f.field ? HAS_FIELD : 0) | (f.line_number ? HAS_LINE : 0));
    if (!is_own) w.text(f.file_path);
    w.byte(static_cast<uint8_t>(f.error_type));
    w.text(f.message);
    if (f.field) w.text(*f.field);
    if (f.line_number) w.raw(*f.line_number);
  }
}

// What a projection keeps of one shape of an image: the slots it decodes, under a shape of their own.
struct Cut {
  std::shared_ptr<RowShape> shape;
  // One flag per slot of the full shape; `whole` stays true only when every slot is kept.
  std::vector<bool> keep;
  bool whole = true;
};

std::vector<Cut> cuts_of(const DiskImage& image, const Projection& columns) {
  std::vector<Cut> cuts;
  cuts.reserve(image.shapes.size());
  for (const auto& full : image.shapes) {
    Cut cut;
    if (!columns) {
      cut.shape = full;
      cut.keep.assign(full->size(), true);
    } else {
      cut.shape = std::make_shared<RowShape>();
      for (size_t k = 0; k < full->size(); ++k) {
        const std::string& name = full->name(k);
        // "path" is always kept. Other names are compared lower-cased, so a slot "Amount" is kept
        // when the projection holds "amount".
        bool keep = name == "path" || columns->contains(to_lower(name));
        cut.keep.push_back(keep);
        cut.whole = cut.whole && keep;
        // Slots at or past visible() are added as hidden, keeping their visible or hidden standing
        // in the cut shape.
        if (keep) cut.shape->add(name, k >= full->visible());
      }
      // A cut that keeps everything reuses the full shape, so its rows need no encoded cells.
      if (cut.whole) cut.shape = full;
    }
    cuts.push_back(std::move(cut));
  }
  return cuts;
}

// The cells of one row under `cut`.
Row decode_row(Reader& r, const Cut& cut) {
  std::vector<Value> values;
  values.reserve(cut.shape->size());
  // Values carry no length of their own, so every slot is walked in order and skipped slots are
  // still checked.
  for (bool keep : cut.keep) {
    if (keep)
      values.push_back(r.value());
    else
      r.skip_value();
  }
  return Row(cut.shape, std::move(values));
}

TableCache::Entry read_entry(Reader& r, const std::string& folder,
                             const std::shared_ptr<const DiskImage>& image, const std::vector<Cut>& cuts) {
  TableCache::Entry e;
  e.name = r.text();
  FileTime t;
  t.seconds = r.raw<int64_t>(), t.nanoseconds = r.raw<int64_t>(), t.size = r.raw<int64_t>();
  t.device = r.raw<uint64_t>(), t.inode = r.raw<uint64_t>();
  t.change_seconds = r.raw<int64_t>(), t.change_nanoseconds = r.raw<int64_t>();
  t.links = r.raw<uint64_t>();
  e.time = t;
  // Only settled entries are ever written, so every entry read back is settled.
  e.settled = true;
  uint8_t flags = r.byte();
  if (flags & HAS_ROW) {
    uint64_t s = r.varint();
    // A shape id past the shape table rejects the file.
    if (s >= cuts.size()) throw Reader::Bad{};
    const char* cells = r.pos();
    e.row = decode_row(r, cuts[s]);
    // For a partial row, the entry keeps its full cells as a view into the mapped file, together
    // with the shared image that keeps the mapping alive, so decode_rows can read the rest later.
    if (!cuts[s].whole)
      e.encoded = EncodedRow{image, static_cast<uint32_t>(s),
                             std::string_view(cells, static_cast<size_t>(r.pos() - cells))};
  }
  if (flags & HAS_HASH) e.hash = r.text();
  e.marked = (flags & MARKED) != 0;
  for (uint64_t n = r.count(); n > 0; --n) {
    ValidationError f;
    uint8_t ff = r.byte();
    f.file_path = (ff & OWN_PATH) ? own_path(folder, e.name) : r.text();
    uint8_t type = r.byte();
    // An error type past the last enumerator rejects the file.
    if (type > static_cast<uint8_t>(ErrorType::UnreadSubfolder)) throw Reader::Bad{};
    f.error_type = static_cast<ErrorType>(type);
    f.message = r.text();
    if (ff & HAS_FIELD) f.field = r.text();
    if (ff & HAS_LINE) f.line_number = r.raw<uint64_t>();
    e.findings.push_back(std::move(f));
  }
  return e;
}

// Loops over partial writes and retries when interrupted. A zero-length write or any other error
// returns false.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t k = ::write(fd, bytes.data(), bytes.size());
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(k));
  }
  return true;
}

// mkdir -p with the folders it makes private to the user.
bool make_folders(const std::string& dir) {
  // Recursion stops at the root, whose parent is itself. EEXIST counts as success, since another
  // process may create the folder between the check and mkdir.
  if (is_directory(dir)) return true;
  std::string parent = parent_path(dir);
  if (parent != dir && !make_folders(parent)) return false;
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// The temporary files of saves cut short (a killed process) are removed once they are an hour old, long
// after any save still running would have renamed its own.
void remove_stale_temporaries(const std::string& dir) {
  // lstat does not follow links, so only regular files named *.tmp are removed, and only after an
  // hour: a file last modified at 10:00:00 goes at the first save after 11:00:00.
  struct timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  for (const std::string& name : list_dir(dir)) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".tmp") != 0) continue;
    std::string path = join_path(dir, name);
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtim.tv_sec + 3600 < now.tv_sec)
      unlink(path.c_str());
  }
}

}  // namespace

// Maps the file only when it is a regular file owned by the effective user, not writable by group
// or others, and at least HEADER bytes long. Otherwise data_ stays null and the image reads as
// empty. The descriptor is owned either way and closed by the destructor.
DiskImage::DiskImage(int fd) : fd_(fd) {
  struct stat st{};
  if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 022) || st.st_size < static_cast<off_t>(HEADER))
    return;
  void* at = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd_, 0);
  if (at == MAP_FAILED) return;
  data_ = static_cast<const char*>(at);
  size_ = static_cast<size_t>(st.st_size);
}

DiskImage::~DiskImage() {
  if (data_) munmap(const_cast<char*>(data_), size_);
  if (fd_ >= 0) close(fd_);
}

// The size is compared with the size mapped, and the payload is rehashed against the hash
// read_disk_cache stored. Entries still held encoded are decoded only while this matches.
bool DiskImage::intact() const {
  struct stat st{};
  return data_ && fstat(fd_, &st) == 0 && st.st_size == static_cast<off_t>(size_) &&
         XXH3_64bits(data_ + HEADER, size_ - HEADER) == hash;
}

std::string default_cache_dir() {
  // The engine's own variable first, then XDG_CACHE_HOME when it is an absolute path, then
  // ~/.cache/vesk. Empty turns the cache off.
  if (const char* dir = std::getenv(CACHE_DIR_VARIABLE)) return dir;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return join_path(xdg, "vesk");
  if (const char* home = std::getenv("HOME"); home && *home)
    return join_path(join_path(home, ".cache"), "vesk");
  return {};
}

std::string disk_cache_path(const std::string& cache_dir, const std::string& folder) {
  std::string real = real_folder(folder);
  // cache_dir/rows-3/<XXH64 of the real folder, 16 hex digits>.cache. A new FORMAT gets a new
  // subfolder.
  return join_path(join_path(cache_dir, fmt::format("rows-{}", FORMAT)),
                   fmt::format("{:016x}.cache", XXH64(real.data(), real.size(), 0)));
}

std::vector<TableCache::Entry> read_disk_cache(const std::string& cache_dir, const std::string& folder,
                                               std::string_view schema_text, const Projection& columns) {
  if (cache_dir.empty() || build_identity().empty()) return {};
  try {
    // O_NOFOLLOW refuses a link in place of the file. A failed open passes -1, which DiskImage
    // treats as empty.
    auto image = std::make_shared<DiskImage>(
        open(disk_cache_path(cache_dir, folder).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (image->empty() || std::memcmp(image->data(), MAGIC, sizeof MAGIC) != 0) return {};
    const char* start = image->data();
    // Format, payload length and payload hash, read between the magic and the header's end.
    Reader head(start + sizeof MAGIC, start + HEADER);
    if (head.raw<uint32_t>() != FORMAT) return {};
    uint64_t length = head.raw<uint64_t>();
    uint64_t hash = head.raw<uint64_t>();
    // The stored length must equal the mapped payload, so a file cut short or extended is rejected
    // before hashing.
    if (length != image->size() - HEADER) return {};
    const char* payload = start + HEADER;
    if (XXH3_64bits(payload, length) != hash) return {};
    // Kept so that intact() can later recheck the same bytes.
    image->hash = hash;

    Reader r(payload, payload + length);
    // A file of another build, schema, size limit or folder sharing this file name is ignored.
    if (r.text() != key_of(real_folder(folder), schema_text)) return {};
    std::vector<std::shared_ptr<RowShape>>& shapes = image->shapes;
    // Each shape is stored as a visible count, a hidden count, then the names; a repeated name
    // rejects the file.
    shapes.resize(r.count());
    for (auto& shape : shapes) {
      shape = std::make_shared<RowShape>();
      uint64_t visible = r.count(), hidden = r.count();
      for (uint64_t k = 0; k < visible + hidden; ++k) {
        std::string name = r.text();
        if (shape->find(name) != RowShape::NPOS) throw Reader::Bad{};
        shape->add(std::move(name), k >= visible);
      }
    }
    // Each entry is prefixed by its length, so that they are decoded in parallel.
    std::vector<std::pair<const char*, uint64_t>> spans(r.count());
    // Each entry is a 4-byte length and its bytes. skip() checks the bounds, so the parallel
    // decoders get spans that lie inside the payload.
    for (auto& span : spans) {
      uint64_t n = r.raw<uint32_t>();
      span = {r.skip(n), n};
    }
    // Trailing bytes after the last entry reject the file.
    if (!r.done()) return {};
    std::vector<Cut> cuts = cuts_of(*image, columns);
    std::atomic<bool> bad = false;
    // The workers record failures in an atomic flag, so no exception crosses parallel_map.
    std::vector<TableCache::Entry> entries =
        parallel_map(spans, [&](const std::pair<const char*, uint64_t>& span) {
          try {
            Reader er(span.first, span.first + span.second);
            TableCache::Entry e = read_entry(er, folder, image, cuts);
            if (!er.done()) bad = true;
            return e;
          } catch (const Reader::Bad&) {
            bad = true;
            return TableCache::Entry{};
          }
        });
    // One bad entry discards the whole cache. The names must then be strictly ascending, so a
    // duplicate name also discards it.
    if (bad) return {};
    // The names must come in the load's order, which matches them against the folder's listing.
    for (size_t i = 1; i < entries.size(); ++i)
      if (!(entries[i - 1].name < entries[i].name)) return {};
    return entries;
  } catch (...) {
    // Anything else thrown, such as a failed allocation, also just means no cache.
    return {};
  }
}

bool decode_rows(std::vector<TableCache::Entry>& entries, const Projection& columns) {
  // Indexes of the entries still holding encoded cells.
  std::vector<size_t> held;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].encoded) held.push_back(i);
  // Each image's cuts, made once: a cache holds rows of one image unless it was cleared in between.
  std::map<const DiskImage*, std::vector<Cut>> cuts;
  for (size_t i : held) {
    const DiskImage* image = entries[i].encoded->image.get();
    if (cuts.contains(image)) continue;
    // A changed image returns false before any row is touched.
    if (!image->intact()) return false;
    // The cuts use the projection given here, which may keep more columns than the one used when
    // loading.
    cuts.emplace(image, cuts_of(*image, columns));
  }
  std::atomic<bool> bad = false;
  parallel_map(held, [&](size_t i) {
    TableCache::Entry& e = entries[i];
    const std::vector<Cut>& image_cuts = cuts.at(e.encoded->image.get());
    try {
      Reader r(e.encoded->cells.data(), e.encoded->cells.data() + e.encoded->cells.size());
      const Cut& cut = image_cuts.at(e.encoded->shape);
      Row row = decode_row(r, cut);
      // Bytes left over mean the cells do not match their shape.
      if (!r.done()) throw Reader::Bad{};
      e.row = std::move(row);
      // The cells are kept when this projection still drops columns.
      if (cut.whole) e.encoded.reset();
    } catch (...) {
      bad = true;
    }
    // The result is unused; parallel_map is used only to run the work on every core.
    return 0;
  });
  return !bad;
}

void write_disk_cache(const std::string& cache_dir, const std::string& folder, std::string_view schema_text,
                      const std::vector<TableCache::Entry>& entries) {
  if (cache_dir.empty() || build_identity().empty()) return;
  try {
    Writer w;
    // Zero bytes reserved for the header, which is filled in once the payload hash is known.
    w.out.resize(HEADER);
    w.text(key_of(real_folder(folder), schema_text));
    std::map<const RowShape*, size_t> shape_ids;
    std::vector<const TableCache::Entry*> kept;
    std::set<const DiskImage*> images;
    for (const auto& e : entries) {
      // Entries without a file time or not settled are not saved.
      if (!e.time || !e.settled) continue;
      kept.push_back(&e);
      // Each image is checked once. A changed one stops the save, since the cells copied from it
      // would no longer be those that were checked.
      if (e.encoded && images.insert(e.encoded->image.get()).second && !e.encoded->image->intact()) return;
      // Ids in first-seen order: emplace takes the size before inserting, so the first shape gets
      // 0 and the next 1, while a repeated shape keeps its id.
      if (e.encoded)
        shape_ids.emplace(e.encoded->image->shapes[e.encoded->shape].get(), shape_ids.size());
      else if (e.row && e.row->shape())
        shape_ids.emplace(e.row->shape().get(), shape_ids.size());
      if (e.row && !e.row->shape()) return;  // a row of no cells is never loaded; do not guess
    }
    // Turns the map around, so that the shapes are written in id order.
    std::vector<const RowShape*> shapes(shape_ids.size());
    for (const auto& [shape, id] : shape_ids) shapes[id] = shape;
    w.varint(shapes.size());
    for (const RowShape* shape : shapes) {
      w.varint(shape->visible());
      w.varint(shape->hidden());
      for (size_t k = 0; k < shape->size(); ++k) w.text(shape->name(k));
    }
    w.varint(kept.size());
    // The entries are written in runs on every core (most of a save is copying their texts), each entry
    // prefixed by its length, filled in once it is written.
    std::vector<std::span<const TableCache::Entry* const>> runs;
    // Entries per run: for 1000 entries and 8 cores, 1000 / 32 + 1 = 32, which gives 32 runs, the
    // last of 8.
    size_t run = std::max<size_t>(1, kept.size() / (available_cores() * 4) + 1);
    for (size_t at = 0; at < kept.size(); at += run)
      runs.push_back(std::span(kept).subspan(at, std::min(run, kept.size() - at)));
    std::atomic<bool> too_long = false;
    std::vector<std::string> written = parallel_map(
        runs,
        [&](std::span<const TableCache::Entry* const> part) {
          Writer rw;
          // Room for about what the files hold, so that the texts are copied once.
          size_t room = 0;
          // The file's size plus 256 bytes per entry.
          for (const TableCache::Entry* e : part) room += static_cast<size_t>(e->time->size) + 256;
          rw.out.reserve(room);
          for (const TableCache::Entry* e : part) {
            size_t at = rw.out.size();
            // A length placeholder, patched once the entry's size is known.
            rw.raw(uint32_t{0});
            write_entry(rw, folder, *e, shape_ids);
            uint64_t length = rw.out.size() - at - 4;
            // A length that does not fit 32 bits cannot be stored, and the save is abandoned.
            if (length > UINT32_MAX) too_long = true;
            auto n = static_cast<uint32_t>(length);
            std::memcpy(rw.out.data() + at, &n, 4);
          }
          return std::move(rw.out);
        },
        1);
    if (too_long) return;
    uint64_t length = w.out.size() - HEADER;
    // Hashing the pieces in order gives the same value read_disk_cache computes over the whole
    // payload in one call.
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), XXH3_freeState);
    if (!state) return;
    XXH3_64bits_reset(state.get());
    XXH3_64bits_update(state.get(), w.out.data() + HEADER, w.out.size() - HEADER);
    for (const std::string& part : written) {
      length += part.size();
      XXH3_64bits_update(state.get(), part.data(), part.size());
    }
    uint64_t hash = XXH3_64bits_digest(state.get());
    // Offsets 0, 8, 12 and 20 follow the HEADER layout of 8 + 4 + 8 + 8 bytes.
    std::memcpy(w.out.data(), MAGIC, sizeof MAGIC);
    std::memcpy(w.out.data() + 8, &FORMAT, 4);
    std::memcpy(w.out.data() + 12, &length, 8);
    std::memcpy(w.out.data() + 20, &hash, 8);

    std::string path = disk_cache_path(cache_dir, folder);
    if (!make_folders(parent_path(path))) return;
    std::random_device random;
    // The name is path.pid.random.tmp, and O_EXCL means two savers never write the same temporary
    // file.
    std::string temp = fmt::format("{}.{}.{:08x}.tmp", path, getpid(), random());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    bool ok = write_all(fd, w.out);
    for (const std::string& part : written) ok = ok && write_all(fd, part);
    // A failed close also counts as a failed write.
    ok = close(fd) == 0 && ok;
    // rename replaces the cache file in one step, so a reader opens either the old file or the new
    // one whole.
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
    // Every save also clears stale temporaries left beside the cache file.
    remove_stale_temporaries(parent_path(path));
  } catch (...) {
  }
}

}  // namespace vesk
