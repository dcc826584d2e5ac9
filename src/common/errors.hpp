#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace vantoria {

// The failure kinds the system reports. Each maps one-to-one onto the Python exception of
// the same name (see python_name) and, in the HTTP layer, onto a status.
enum class ErrorKind {
  Value,
  Type,
  Runtime,
  Key,
  Index,
  Attribute,
  NotFound,
  Timeout,
  Overflow,
  NotImplemented,
  OS,
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  // An error raised by outside code (a host script's object) keeps its own class name.
  Error(ErrorKind kind, const std::string& message, std::string foreign_name)
      : std::runtime_error(message), kind_(kind), foreign_name_(std::move(foreign_name)) {}
  ErrorKind kind() const noexcept { return kind_; }
  // Python's class name for this kind: "ValueError", "FileNotFoundError", ...
  const char* python_name() const noexcept;
  // What Python's str() of the exception gives: the message, except that a key error
  // quotes its key as repr() does ('box').
  std::string python_str() const;

 private:
  ErrorKind kind_;
  std::string foreign_name_;
};

const char* python_name(ErrorKind kind) noexcept;

#define VT_DEFINE_ERROR(Name, Kind)                                                \
  class Name : public Error {                                                      \
   public:                                                                         \
    explicit Name(const std::string& message) : Error(ErrorKind::Kind, message) {} \
  };

VT_DEFINE_ERROR(ValueError, Value)
VT_DEFINE_ERROR(TypeError, Type)
VT_DEFINE_ERROR(RuntimeError, Runtime)
VT_DEFINE_ERROR(KeyError, Key)
VT_DEFINE_ERROR(IndexError, Index)
VT_DEFINE_ERROR(AttributeError, Attribute)
VT_DEFINE_ERROR(NotFoundError, NotFound)
VT_DEFINE_ERROR(TimeoutError, Timeout)
VT_DEFINE_ERROR(OverflowError, Overflow)
VT_DEFINE_ERROR(NotImplementedError, NotImplemented)
VT_DEFINE_ERROR(OSError, OS)

#undef VT_DEFINE_ERROR

// "Kind: message" as Python's f"{type(e).__name__}: {e}" gives it, for any exception.
std::string describe_exception(const std::exception& e);

}  // namespace vantoria
