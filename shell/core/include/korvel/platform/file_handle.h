#pragma once
// An owned operating-system file handle: a descriptor on POSIX, a HANDLE on
// Windows. Move-only; closes what it holds when it is destroyed or reset.

#include <cstdint>
#include <utility>

namespace korvel {

class FileHandle {
 public:
  // Wide enough for an int descriptor and for a HANDLE. -1 is invalid on
  // both (INVALID_HANDLE_VALUE is (HANDLE)-1).
  using Native = std::intptr_t;
  static constexpr Native kInvalid = -1;

  FileHandle() = default;
  explicit FileHandle(Native native) : native_(native) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept : native_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~FileHandle() { reset(); }

  bool valid() const { return native_ != kInvalid; }
  explicit operator bool() const { return valid(); }
  Native get() const { return native_; }

  // Gives up ownership without closing.
  Native release() { return std::exchange(native_, kInvalid); }

  // Closes the held handle (if any) and takes `native` instead.
  void reset(Native native = kInvalid) {
    Native old = std::exchange(native_, native);
    if (old != kInvalid) close_native(old);
  }

  // Closes a raw handle; errors are ignored (there is nothing left to do
  // with a handle that failed to close).
  static void close_native(Native native);

 private:
  Native native_ = kInvalid;
};

}  // namespace korvel
