/*
 * Opens libarchive at run time, fills a table of its functions, and decompresses gzip data in
 * memory through that table. LoadArchiveLib must succeed before any function pointer is used;
 * Gunzip calls it itself and passes on the loader's reason when it fails.
 */
#include "base/archive.hpp"

#include "base/dynlib.hpp"

namespace tovrani::base {

using dynlib::Sym;

// The static initialiser runs once, even with several threads calling, and its outcome is kept:
// after a failure, later calls return null with the same reason and do not try again.
const ArchiveLib* LoadArchiveLib(std::string* why) {
  // Static so that the reason outlives the one attempt that wrote it.
  static std::string error;
  static const ArchiveLib* lib = []() -> const ArchiveLib* {
    void* h = dynlib::Open("libarchive.so.13", error);
    if (h == nullptr) return nullptr;
    auto* l = new ArchiveLib();  // lives as long as the process, as the library does
    bool ok = true;
    // Sym stands left of && so that it runs even after an earlier lookup has failed. Each name
    // must match the pointer it fills, whose type comes from the header's declaration.
    ok = Sym(h, "archive_read_new", l->read_new) && ok;
    ok = Sym(h, "archive_read_free", l->read_free) && ok;
    ok = Sym(h, "archive_error_string", l->error_string) && ok;
    ok = Sym(h, "archive_read_support_format_zip", l->read_support_format_zip) && ok;
    ok = Sym(h, "archive_read_support_format_tar", l->read_support_format_tar) && ok;
    ok = Sym(h, "archive_read_support_filter_gzip", l->read_support_filter_gzip) && ok;
    ok = Sym(h, "archive_read_open_fd", l->read_open_fd) && ok;
    ok = Sym(h, "archive_read_open_filename", l->read_open_filename) && ok;
    ok = Sym(h, "archive_read_support_format_raw", l->read_support_format_raw) && ok;
    ok = Sym(h, "archive_read_open_memory", l->read_open_memory) && ok;
    ok = Sym(h, "archive_read_next_header", l->read_next_header) && ok;
    ok = Sym(h, "archive_read_data", l->read_data) && ok;
    ok = Sym(h, "archive_read_data_block", l->read_data_block) && ok;
    ok = Sym(h, "archive_entry_pathname", l->entry_pathname) && ok;
    ok = Sym(h, "archive_entry_filetype", l->entry_filetype) && ok;
    ok = Sym(h, "archive_entry_symlink", l->entry_symlink) && ok;
    ok = Sym(h, "archive_entry_hardlink", l->entry_hardlink) && ok;
    ok = Sym(h, "archive_entry_perm", l->entry_perm) && ok;
    ok = Sym(h, "archive_entry_size", l->entry_size) && ok;
    ok = Sym(h, "archive_entry_size_is_set", l->entry_size_is_set) && ok;
    ok = Sym(h, "archive_write_new", l->write_new) && ok;
    ok = Sym(h, "archive_write_free", l->write_free) && ok;
    ok = Sym(h, "archive_write_set_format_zip", l->write_set_format_zip) && ok;
    ok = Sym(h, "archive_write_set_format_option", l->write_set_format_option) && ok;
    ok = Sym(h, "archive_write_zip_set_compression_deflate", l->write_zip_set_compression_deflate) && ok;
    ok = Sym(h, "archive_write_zip_set_compression_store", l->write_zip_set_compression_store) && ok;
    ok = Sym(h, "archive_write_set_bytes_per_block", l->write_set_bytes_per_block) && ok;
    ok = Sym(h, "archive_write_set_bytes_in_last_block", l->write_set_bytes_in_last_block) && ok;
    ok = Sym(h, "archive_write_open", l->write_open) && ok;
    ok = Sym(h, "archive_write_header", l->write_header) && ok;
    ok = Sym(h, "archive_write_data", l->write_data) && ok;
    ok = Sym(h, "archive_write_finish_entry", l->write_finish_entry) && ok;
    ok = Sym(h, "archive_write_close", l->write_close) && ok;
    ok = Sym(h, "archive_entry_new", l->entry_new) && ok;
    ok = Sym(h, "archive_entry_free", l->entry_free) && ok;
    ok = Sym(h, "archive_entry_copy_stat", l->entry_copy_stat) && ok;
    ok = Sym(h, "archive_entry_set_pathname_utf8", l->entry_set_pathname_utf8) && ok;
    // All or nothing: one missing function rejects the whole table, so callers need not test
    // single pointers.
    if (!ok) {
      error = "libarchive.so.13 lacks a function this program uses";
      delete l;
      return nullptr;
    }
    return l;
  }();
  // The reason is written only on failure, so why keeps its old value on success.
  if (!lib && why) *why = error;
  return lib;
}

Result<std::string> Gunzip(std::string_view gz, std::size_t max) {
  // The raw reader passes anything that is not compressed through unchanged: ask for gzip's magic.
  if (gz.size() < 2 || gz[0] != '\x1f' || gz[1] != '\x8b') return Fail("gunzip: not a gzip stream");
  std::string why;
  const ArchiveLib* lib = LoadArchiveLib(&why);
  if (!lib) return Fail(why);
  struct archive* a = lib->read_new();
  if (!a) return Fail("gunzip: out of memory");
  // Releases the reader on every return below, including the error ones.
  struct Free {
    const ArchiveLib* lib;
    struct archive* a;
    ~Free() { lib->read_free(a); }
  } free_it{lib, a};
  // Only a gzip stream around raw bytes: anything else fails to open.
  if (lib->read_support_filter_gzip(a) != ARCHIVE_OK || lib->read_support_format_raw(a) != ARCHIVE_OK ||
      lib->read_open_memory(a, gz.data(), gz.size()) != ARCHIVE_OK) {
    // The library may have no message, so the pointer is tested before it is formatted.
    return Failf("gunzip: {}", lib->error_string(a) ? lib->error_string(a) : "not a gzip stream");
  }
  // The raw format presents the decompressed stream as a single entry, whose header must be read
  // before its data.
  struct archive_entry* entry = nullptr;
  if (lib->read_next_header(a, &entry) != ARCHIVE_OK) return Fail("gunzip: not a gzip stream");
  std::string out;
  char buf[65536];
  for (;;) {
    // A negative count is an error, zero is the end of the data, and a positive count is the
    // number of bytes placed in buf.
    la_ssize_t n = lib->read_data(a, buf, sizeof buf);
    if (n < 0) return Failf("gunzip: {}", lib->error_string(a) ? lib->error_string(a) : "broken stream");
    if (n == 0) break;
    // Tested before appending, so out never grows past max, while exactly max bytes are accepted.
    // With max 100000 and 65536 bytes held, 34464 more fit and 34465 fail.
    if (out.size() + static_cast<std::size_t>(n) > max) return Fail("gunzip: larger than allowed");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tovrani::base
