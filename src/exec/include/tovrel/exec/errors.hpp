#pragma once
// Failure values of the concurrency layer's waits and sends.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tovrel::exec {

// The failure of starting something of the platform layer (a thread, a
// runtime): the operating system's text, or ours with it.
struct Error {
  std::string message;

  const std::string& to_string() const noexcept { return message; }
  bool operator==(const Error&) const = default;
};

// Why a receive gave no value.
enum class RecvError : std::uint8_t {
  Empty,    // try_recv: nothing there yet
  Closed,   // every sender is gone (and the queue is drained), or the one-shot's sender was dropped
  Timeout,  // the deadline passed first
  Cancelled,  // the cancellation token fired first
};

// Why a send did not deliver; the value is handed back in SendError.
enum class SendFailure : std::uint8_t {
  Full,       // try_send on a full bounded channel
  Closed,     // every receiver is gone or the channel was closed
  Timeout,    // the deadline passed while the channel stayed full
  Cancelled,  // the cancellation token fired while the channel stayed full
};

// Why a permit (or a lock) was not granted.
enum class AcquireError : std::uint8_t {
  NoPermits,  // try_acquire / try_lock: none free now
  Closed,     // the semaphore was closed
  Timeout,
  Cancelled,
};

template <class T>
struct SendError {
  SendFailure kind;
  T value;  // the value that was not delivered
};

constexpr std::string_view to_string(RecvError e) noexcept {
  switch (e) {
    case RecvError::Empty:
      return "channel empty";
    case RecvError::Closed:
      return "channel closed";
    case RecvError::Timeout:
      return "timed out";
    case RecvError::Cancelled:
      return "cancelled";
  }
  return "unknown receive error";
}

constexpr std::string_view to_string(SendFailure e) noexcept {
  switch (e) {
    case SendFailure::Full:
      return "channel full";
    case SendFailure::Closed:
      return "channel closed";
    case SendFailure::Timeout:
      return "timed out";
    case SendFailure::Cancelled:
      return "cancelled";
  }
  return "unknown send error";
}

constexpr std::string_view to_string(AcquireError e) noexcept {
  switch (e) {
    case AcquireError::NoPermits:
      return "no permits available";
    case AcquireError::Closed:
      return "semaphore closed";
    case AcquireError::Timeout:
      return "timed out";
    case AcquireError::Cancelled:
      return "cancelled";
  }
  return "unknown acquire error";
}

}  // namespace tovrel::exec
