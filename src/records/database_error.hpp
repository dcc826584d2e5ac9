#pragma once

#include <string>

#include "common/errors.hpp"

namespace vantoria::records {

// A failure reported by SQLite: its message text and its extended result code.
class DatabaseError : public Error {
 public:
  DatabaseError(int code, const std::string& message) : Error(ErrorKind::Runtime, message), code_(code) {}
  int code() const noexcept { return code_; }
  int primary_code() const noexcept { return code_ & 0xff; }
  bool disk_full() const noexcept { return primary_code() == 13; }  // SQLITE_FULL

 private:
  int code_;
};

}  // namespace vantoria::records
