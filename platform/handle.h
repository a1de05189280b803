#pragma once

#include <utility>

namespace kalo::platform {

// An owned operating-system handle: a file descriptor here, a HANDLE on
// Windows. Move-only; closes what it holds when it goes.
class Handle {
 public:
#ifdef _WIN32
  using Native = void*;  // HANDLE
  static constexpr Native kNone = nullptr;
#else
  using Native = int;  // file descriptor
  static constexpr Native kNone = -1;
#endif

  Handle() noexcept = default;
  explicit Handle(Native native) noexcept : native_(native) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : native_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      native_ = other.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool valid() const noexcept { return native_ != kNone; }
  explicit operator bool() const noexcept { return valid(); }
  // The handle itself, still owned by this object.
  Native native() const noexcept { return native_; }
  // Gives up ownership without closing.
  Native release() noexcept { return std::exchange(native_, kNone); }
  // Closes the handle now (nothing when there is none).
  void reset() noexcept;

 private:
  Native native_ = kNone;
};

}  // namespace kalo::platform
