// A fixed list of values of distinct or repeated types, for the declarations
// of the record toolkit and the row mapper: what they need of std::tuple
// (construct once, visit every element in order, count them) without its
// constructors, whose constraint checks the compiler works out again for
// every declaration that a header defines, used or not. A FieldList is an
// aggregate, so building one instantiates nothing but the list itself.
#pragma once

#include <cstddef>
#include <utility>

namespace base {

template <std::size_t I, class T>
struct FieldListLeaf {
  T value;
};

template <class Indices, class... T>
struct FieldListImpl;
template <std::size_t... I, class... T>
struct FieldListImpl<std::index_sequence<I...>, T...> : FieldListLeaf<I, T>... {};

template <class... T>
struct FieldList : FieldListImpl<std::index_sequence_for<T...>, T...> {
  static constexpr std::size_t kSize = sizeof...(T);
};

namespace detail {
template <std::size_t... I, class... T>
constexpr FieldList<T...> make_field_list(std::index_sequence<I...>, const T&... values) {
  return FieldList<T...>{{FieldListLeaf<I, T>{values}...}};
}
template <class F, std::size_t... I, class... T>
constexpr decltype(auto) apply_field_list(F&& f,
                                          const FieldListImpl<std::index_sequence<I...>, T...>& l) {
  return std::forward<F>(f)(static_cast<const FieldListLeaf<I, T>&>(l).value...);
}
}  // namespace detail

template <class... T>
constexpr FieldList<T...> make_field_list(const T&... values) {
  return detail::make_field_list(std::index_sequence_for<T...>{}, values...);
}

// Calls f(element...) with every element of `list`, in order.
template <class F, class... T>
constexpr decltype(auto) apply_fields(F&& f, const FieldList<T...>& list) {
  return detail::apply_field_list(std::forward<F>(f), list);
}

}  // namespace base
