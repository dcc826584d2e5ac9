#pragma once
// How the connection slots are shared out: each outside address group (an IPv4 address, or an
// IPv6 /64, since one host is commonly given a whole /64) holds at most its share, and the last
// slots are kept for loopback peers, so a few addresses can never lock out everyone else and
// the owner's local commands always get in. Thread-safe.

#include <sys/socket.h>

#include <map>
#include <mutex>
#include <string>

namespace vantoria::server::http {

// The peer's address as text (IPv4-mapped IPv6 given as IPv4); empty for an unknown family.
std::string address_text(const sockaddr* address);
// 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback(const sockaddr* address);
// What the per-address share counts: the IPv4 address, or the IPv6 /64 ("2001:db8::/64").
std::string address_group(const sockaddr* address);

class ConnectionShare {
 public:
  ConnectionShare(unsigned connection_limit, unsigned per_address_limit, unsigned loopback_reserve)
      : limit_(connection_limit), per_address_(per_address_limit), reserve_(loopback_reserve) {}

  // Whether a new connection from this peer may take a slot now. Loopback peers always may
  // (the total and per-address limits of the library still bound them).
  bool admit(const sockaddr* peer) const;
  // A connection from this peer was opened or closed; opened() answers the group to hand back
  // to closed() (empty for loopback, which is not counted).
  std::string opened(const sockaddr* peer);
  void closed(const std::string& group);

 private:
  const unsigned limit_;
  const unsigned per_address_;
  const unsigned reserve_;
  mutable std::mutex mutex_;
  std::map<std::string, unsigned> per_group_;
  unsigned outside_ = 0;
};

}  // namespace vantoria::server::http
