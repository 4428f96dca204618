#pragma once

// A shared library the server opens when it is first used instead of
// linking it: every linked library is mapped and relocated before `main`,
// together with everything it brings along, and so delays the first answer
// of every start.
//
// QUROUI_FORWARD(library, name, arity) defines the C function `name`, with
// the signature its header declares, as a call of the library's own, so the
// code that calls it stays as it is and the library is not linked. The
// arity is checked: a count that does not match the header's declaration
// declares a second C function of that name, which does not compile.

#include <boost/preprocessor/repetition/enum.hpp>
#include <boost/preprocessor/repetition/enum_params.hpp>
#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <tuple>

namespace base {

class SharedLibrary {
 public:
  explicit SharedLibrary(const char* soname) noexcept : soname_(soname) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Opens the library once (it is never closed); the error names the
  // library and says why it could not be opened.
  std::expected<void, std::string> open();

  // The address of the function `name` in the opened library; null when the
  // library is not open or lacks it.
  void* find(const char* name);

  // The address of the function `name`. Callers open the library first and
  // handle its error; a library or function missing here is a broken
  // installation, and ends the process with a message naming it.
  void* symbol(const char* name);

 private:
  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

namespace detail {

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R(A...)> {
  using Result = R;
  template <std::size_t I>
  using Arg = std::tuple_element_t<I, std::tuple<A...>>;
};

}  // namespace detail
}  // namespace base

#define QUROUI_FORWARD_PARAM(z, i, name) \
  ::base::detail::Signature<decltype(::name)>::template Arg<i> a##i

#define QUROUI_FORWARD(library, name, arity)                                               \
  extern "C" ::base::detail::Signature<decltype(::name)>::Result name(                     \
      BOOST_PP_ENUM(arity, QUROUI_FORWARD_PARAM, name)) {                                  \
    static const auto real = reinterpret_cast<decltype(&::name)>((library).symbol(#name)); \
    return real(BOOST_PP_ENUM_PARAMS(arity, a));                                           \
  }
