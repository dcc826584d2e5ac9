/*
 * Turns exceptions into the texts Python would show. describe_exception joins a class name and a
 * message: Error objects supply both themselves, while other exceptions are reported as
 * MemoryError or RuntimeError.
 */
#include "common/errors.hpp"

#include <new>

namespace vantoria {

const char* python_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Value: return "ValueError";
    case ErrorKind::Type: return "TypeError";
    case ErrorKind::Runtime: return "RuntimeError";
    case ErrorKind::Key: return "KeyError";
    case ErrorKind::Index: return "IndexError";
    case ErrorKind::Attribute: return "AttributeError";
    case ErrorKind::NotFound: return "FileNotFoundError";
    case ErrorKind::Timeout: return "TimeoutError";
    case ErrorKind::Overflow: return "OverflowError";
    case ErrorKind::NotImplemented: return "NotImplementedError";
    case ErrorKind::OS: return "OSError";
  }
  return "Exception";
}

const char* Error::python_name() const noexcept {
  // A foreign name wins over the kind's own; the pointer then refers to this object's string and
  // must not outlive it.
  return foreign_name_.empty() ? vantoria::python_name(kind_) : foreign_name_.c_str();
}

std::string Error::python_str() const {
  // A foreign class keeps its plain message even when its kind is Key.
  if (kind_ != ErrorKind::Key || !foreign_name_.empty()) return what();
  // repr() of a text key: single quotes unless the text holds one and no double quote.
  std::string key = what();
  bool use_double = key.find('\'') != std::string::npos && key.find('"') == std::string::npos;
  char q = use_double ? '"' : '\'';
  std::string out(1, q);
  for (char c : key) {
    // The key it's comes back in double quotes, unescaped; a key holding both quote kinds gets
    // single quotes, with a backslash before each inner one.
    if (c == '\\' || c == q) out += '\\';
    out += c;
  }
  out += q;
  return out;
}

std::string describe_exception(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) {
    return std::string(err->python_name()) + ": " + err->python_str();
  }
  if (dynamic_cast<const std::bad_alloc*>(&e)) return std::string("MemoryError: ") + e.what();
  return std::string("RuntimeError: ") + e.what();
}

}  // namespace vantoria
