#pragma once
// Builds ZIP and gzip-compressed tar fixtures with libarchive, hostile entries included
// (names that climb out, absolute names, links pointing out).
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace tovrani::testing {

struct ArchiveEntry {
  enum Kind { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  std::string content;  // file bytes, or the link target
  Kind kind = kFile;
  int mode = 0644;
};

// The archive's bytes; zip selects ZIP, else tar.gz.
inline std::string MakeArchive(const std::vector<ArchiveEntry>& entries, bool zip) {
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  std::vector<char> buf(16 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    switch (e.kind) {
      case ArchiveEntry::kFile:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::kDir: archive_entry_set_filetype(en, AE_IFDIR); break;
      case ArchiveEntry::kSymlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.content.c_str());
        break;
      case ArchiveEntry::kHardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.content.c_str());
        break;
    }
    archive_entry_set_perm(en, static_cast<mode_t>(e.mode));
    archive_write_header(a, en);
    if (e.kind == ArchiveEntry::kFile && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

}  // namespace tovrani::testing
