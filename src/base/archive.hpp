#pragma once
// libarchive, opened with the first archive read rather than at start: it brings libxml2, ICU
// and the compression libraries, which most commands never use.
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovrani::base {

// The functions of the library this program uses, named without their "archive_" prefix.
struct ArchiveLib {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_read_support_format_zip) read_support_format_zip = nullptr;
  decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
  decltype(&::archive_read_open_fd) read_open_fd = nullptr;
  decltype(&::archive_read_open_filename) read_open_filename = nullptr;
  decltype(&::archive_read_support_format_raw) read_support_format_raw = nullptr;
  decltype(&::archive_read_open_memory) read_open_memory = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_read_data_block) read_data_block = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_perm) entry_perm = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
  // Writing (folder downloads as zip archives).
  decltype(&::archive_write_new) write_new = nullptr;
  decltype(&::archive_write_free) write_free = nullptr;
  decltype(&::archive_write_set_format_zip) write_set_format_zip = nullptr;
  decltype(&::archive_write_set_format_option) write_set_format_option = nullptr;
  decltype(&::archive_write_zip_set_compression_deflate) write_zip_set_compression_deflate = nullptr;
  decltype(&::archive_write_zip_set_compression_store) write_zip_set_compression_store = nullptr;
  decltype(&::archive_write_set_bytes_per_block) write_set_bytes_per_block = nullptr;
  decltype(&::archive_write_set_bytes_in_last_block) write_set_bytes_in_last_block = nullptr;
  decltype(&::archive_write_open) write_open = nullptr;
  decltype(&::archive_write_header) write_header = nullptr;
  decltype(&::archive_write_data) write_data = nullptr;
  decltype(&::archive_write_finish_entry) write_finish_entry = nullptr;
  decltype(&::archive_write_close) write_close = nullptr;
  decltype(&::archive_entry_new) entry_new = nullptr;
  decltype(&::archive_entry_free) entry_free = nullptr;
  decltype(&::archive_entry_copy_stat) entry_copy_stat = nullptr;
  decltype(&::archive_entry_set_pathname_utf8) entry_set_pathname_utf8 = nullptr;
};

// The library, opened once per process; null, with the loader's reason in why, when it cannot be.
const ArchiveLib* LoadArchiveLib(std::string* why = nullptr);

// The gzip stream decompressed whole; an error when it is not gzip, is broken, or would pass max
// bytes.
Result<std::string> Gunzip(std::string_view gz, std::size_t max);

}  // namespace tovrani::base
