// Forced into every C++ source of the ThreadSanitizer build (see NORV_TSAN in CMakeLists.txt).
//
// libprotobuf comes uninstrumented from the distribution. Its map_field.h gives MapFieldBase two
// more members when __SANITIZE_THREAD__ is set, which g++ sets under -fsanitize=thread: the
// generated code of an instrumented build would lay out every map field differently from the
// library that reaches it by reflection (GetRepeatedMessage on a map field then clears a
// repeated field at the wrong offset and crashes). The header is included here once, with the
// macro hidden, so that both sides use the library's layout; its include guard keeps that layout
// for every later include.
//
// The C++ library's configuration is read first, while the macro is still set, so that its own
// ThreadSanitizer support (_GLIBCXX_TSAN) stays on.

#include <cstddef>

#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
