#pragma once

#include <locale.h>

namespace quroui::runtime {

// While it lives, libarchive takes the entry names of archives read on this
// thread as UTF-8, whatever the process's locale. The server keeps the C
// locale, in which libarchive cannot convert a name the archive marks as
// UTF-8 (as `git archive` and Python's zipfile mark every name outside
// ASCII) and gives no name at all. Under it, such a name reads as UTF-8
// (composed to NFC, as libarchive composes every Unicode name it reads),
// and an unmarked name as its own bytes. Make it before the archive is
// opened and keep it until the archive is freed (libarchive settles the
// names' charset on first use); the thread's locale is back afterwards.
// Where the system has no C.UTF-8 locale it changes nothing.
class Utf8ArchiveNames {
 public:
  Utf8ArchiveNames();
  ~Utf8ArchiveNames();
  Utf8ArchiveNames(const Utf8ArchiveNames&) = delete;
  Utf8ArchiveNames& operator=(const Utf8ArchiveNames&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace quroui::runtime
