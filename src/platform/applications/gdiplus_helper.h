#pragma once
// norv::util::gdiplus_helper: PNG bytes of an icon or of an image file, through GDI+.
//
// Each conversion initialises COM on the calling thread (a single-threaded apartment, unless the
// thread is already in another, which is then left as it was), starts GDI+ for its own duration
// and finds the PNG encoder afresh; conversions share no state. Failures are logged at error
// level and leave `bytes` unchanged. Any thread.

#include <memory>
#include <string>

#include "foundation/threading/non_copyable.h"
#include "win/gdiplus.h"
#include "win/icons.h"

namespace norv::util::gdiplus_helper {

// A GDI+ image loaded from a file, owned by whoever holds this object. Like GDI+'s own image
// class, it exists also when the file did not load: `status` then says why, and saving fails.
class image : norv::util::non_copyable {
 public:
  explicit image(const std::wstring& path);
  ~image();

  win::GpImage* native() const { return native_; }
  win::GpStatus status() const { return status_; }

 private:
  win::GpImage* native_ = nullptr;
  win::GpStatus status_ = win::GenericError;
};

// The icon's colour image as PNG bytes (its alpha channel kept); true when `bytes` were filled.
// The icon stays the caller's.
bool get_png_from_hicon(win::HICON icon, std::string& bytes);

// The image file's content as PNG bytes; true when `bytes` were filled.
bool get_png_from_file_path(const std::wstring& path, std::string& bytes);

// The image of the file, or null (logged) when no image object could be made.
std::unique_ptr<image> load_image(const std::wstring& path);

}  // namespace norv::util::gdiplus_helper
