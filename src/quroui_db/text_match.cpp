#include "quroui_db/text_match.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quroui::db {

namespace {

constexpr unsigned char fold_byte(unsigned char b) {
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
}

// Whether the `length` bytes at `text` equal `folded` once folded.
bool equal_folded(const unsigned char* text, const unsigned char* folded, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (fold_byte(text[i]) != folded[i]) return false;
  }
  return true;
}

#if defined(__SSE2__)
// The 16 bytes at `p`, their ASCII capitals made small.
inline __m128i fold_block(const unsigned char* p) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Bytes of 0x80 and above are negative as signed bytes, so they are
  // never taken for capitals.
  const __m128i capital = _mm_and_si128(_mm_cmpgt_epi8(block, _mm_set1_epi8('A' - 1)),
                                        _mm_cmplt_epi8(block, _mm_set1_epi8('Z' + 1)));
  return _mm_add_epi8(block, _mm_and_si128(capital, _mm_set1_epi8('a' - 'A')));
}
#endif

// The keyword as folded for one statement's run, kept with the text it was
// folded from so that a rebound keyword is never matched with the old one.
struct FoldedKeyword {
  std::string raw;
  std::string folded;
};

void delete_folded(void* p) { delete static_cast<FoldedKeyword*>(p); }

void contains_text_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* key_text = sqlite3_value_text(argv[1]);
  const int key_length = sqlite3_value_bytes(argv[1]);
  const auto* text = sqlite3_value_text(argv[0]);
  const int text_length = sqlite3_value_bytes(argv[0]);
  if (key_text == nullptr || text == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  const std::string_view raw(reinterpret_cast<const char*>(key_text),
                             static_cast<std::size_t>(key_length));
  // No exception may leave a function SQLite calls.
  std::string local;
  std::string_view folded;
  try {
    auto* cached = static_cast<FoldedKeyword*>(sqlite3_get_auxdata(ctx, 1));
    if (cached == nullptr || cached->raw != raw) {
      // SQLite owns the copy once handed over, and may free it at once.
      sqlite3_set_auxdata(ctx, 1, new FoldedKeyword{std::string(raw), fold_ascii(raw)},
                          &delete_folded);
      cached = static_cast<FoldedKeyword*>(sqlite3_get_auxdata(ctx, 1));
    }
    if (cached != nullptr) {
      folded = cached->folded;
    } else {
      local = fold_ascii(raw);
      folded = local;
    }
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  const bool found = contains_folded(
      std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(text_length)),
      folded);
  sqlite3_result_int(ctx, found ? 1 : 0);
}

}  // namespace

std::string fold_ascii(std::string_view keyword) {
  std::string out(keyword);
  for (char& ch : out) ch = static_cast<char>(fold_byte(static_cast<unsigned char>(ch)));
  return out;
}

bool contains_folded(std::string_view text, std::string_view folded_keyword) {
  const std::size_t m = folded_keyword.size();
  const std::size_t n = text.size();
  if (m == 0) return true;
  if (m > n) return false;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const auto* k = reinterpret_cast<const unsigned char*>(folded_keyword.data());
  const std::size_t last_start = n - m;  // the last position a match can start at
  std::size_t i = 0;
#if defined(__SSE2__)
  // Positions i..i+15 at once: their first and last bytes against the
  // keyword's, then the bytes between for each position where both agree.
  const __m128i first = _mm_set1_epi8(static_cast<char>(k[0]));
  const __m128i last = _mm_set1_epi8(static_cast<char>(k[m - 1]));
  for (; i + 15 <= last_start; i += 16) {
    const __m128i at_first = _mm_cmpeq_epi8(fold_block(t + i), first);
    const __m128i at_last = _mm_cmpeq_epi8(fold_block(t + i + m - 1), last);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(at_first, at_last)));
    while (mask != 0) {
      const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (m <= 2 || equal_folded(t + i + bit + 1, k + 1, m - 2)) return true;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last_start; ++i) {
    if (fold_byte(t[i]) == k[0] && fold_byte(t[i + m - 1]) == k[m - 1] &&
        (m <= 2 || equal_folded(t + i + 1, k + 1, m - 2))) {
      return true;
    }
  }
  return false;
}

int register_text_functions(sqlite3* db) {
  return sqlite3_create_function_v2(db, "contains_text", 2,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    &contains_text_sql, nullptr, nullptr, nullptr);
}

}  // namespace quroui::db
