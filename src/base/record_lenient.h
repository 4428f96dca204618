// Lenient members for records read from peers that evolve faster than we do
// (agents speaking a protocol that gains variants and fields over time):
//
//   Lenient<T>   a value that falls back to T's default when it cannot be
//                read (an unknown enumeration value, a wrong type); written
//                as T.
//   ItemList<T>  a list whose unreadable items are skipped rather than
//                failing the whole record; a value that is not an array reads
//                as the empty list. Written as the array of its items.
//
//   struct ToolCall {
//     base::Lenient<ToolKind> kind;               // "brand_new_kind" -> default
//     base::ItemList<ToolCallContent> content;    // unknown item types dropped
//   };
//
// A member read leniently never reports an error, so the record around it
// fails only for its strict members.
#pragma once

#include <utility>
#include <vector>

#include "base/record.h"

namespace base {

template <class T>
struct Lenient {
  T value{};

  friend bool operator==(const Lenient&, const Lenient&) = default;
};

template <class T>
struct ItemList {
  std::vector<T> items;

  bool empty() const { return items.empty(); }
  friend bool operator==(const ItemList&, const ItemList&) = default;
};

template <class T>
struct Codec<Lenient<T>> {
  static bool read(const Json& v, Lenient<T>& out, ReadContext&) {
    // A context of its own: the failure of this value is not the record's.
    ReadContext own;
    T value{};
    out.value = Codec<T>::read(v, value, own) ? std::move(value) : T{};
    return true;
  }
  template <class W>
  static void write(const Lenient<T>& v, W& w) {
    Codec<T>::write(v.value, w);
  }
  static std::string expecting() { return Codec<T>::expecting(); }
};

template <class T>
struct Codec<ItemList<T>> {
  static bool read(const Json& v, ItemList<T>& out, ReadContext&) {
    out.items.clear();
    if (!v.is_array()) return true;
    out.items.reserve(v.size());
    for (const Json& item : v) {
      ReadContext own;
      T value{};
      if (Codec<T>::read(item, value, own)) out.items.push_back(std::move(value));
    }
    return true;
  }
  template <class W>
  static void write(const ItemList<T>& v, W& w) {
    w.begin_array();
    for (const auto& item : v.items) Codec<T>::write(item, w);
    w.end_array();
  }
  static std::string expecting() { return "a sequence"; }
};

}  // namespace base
