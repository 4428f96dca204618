#include "quroui_runtime/archive_names.h"

namespace quroui::runtime {
namespace {

// Only the character type changes (libarchive asks nl_langinfo(CODESET));
// every other category stays the C locale's. Made once, never freed.
locale_t utf8_ctype() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

Utf8ArchiveNames::Utf8ArchiveNames() {
  if (const locale_t utf8 = utf8_ctype(); utf8 != static_cast<locale_t>(0)) {
    previous_ = ::uselocale(utf8);
  }
}

Utf8ArchiveNames::~Utf8ArchiveNames() {
  if (previous_ != static_cast<locale_t>(0)) ::uselocale(previous_);
}

}  // namespace quroui::runtime
