/*
 * Turns socket addresses into text and into groups, and counts the open connections of
 * non-loopback peers, per group and in total. A caller asks admit() first, calls opened() once the
 * connection exists, and keeps the group it returns for closed(). One mutex guards the counts, and
 * outside_ stays equal to the sum of per_group_.
 */
#include "server/connection_share.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace vantoria::server::http {

std::string address_text(const sockaddr* sa) {
  if (sa == nullptr) return "";
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      inet_ntop(AF_INET, reinterpret_cast<const unsigned char*>(&a6->sin6_addr) + 12, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    }
  }
  return buf;
}

bool is_loopback(const sockaddr* sa) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

std::string address_group(const sockaddr* sa) {
  if (sa != nullptr && sa->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (!IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      sockaddr_in6 net = *a6;
      // Clears the low 8 of the 16 address bytes, in a copy, so that all hosts of one /64 give the
      // same text and share one count.
      std::memset(reinterpret_cast<unsigned char*>(&net.sin6_addr) + 8, 0, 8);
      return address_text(reinterpret_cast<const sockaddr*>(&net)) + "/64";
    }
  }
  return address_text(sa);
}

bool ConnectionShare::admit(const sockaddr* peer) const {
  if (is_loopback(peer)) return true;
  const std::string group = address_group(peer);
  std::lock_guard lock(mutex_);
  // With a limit of 100 and a reserve of 8, the 92nd outside connection is admitted (91 + 8 < 100)
  // and the 93rd is refused. Adding the reserve, rather than subtracting it from the limit, avoids
  // unsigned wrap-around when the reserve is the larger.
  if (outside_ + reserve_ >= limit_) return false;
  const auto it = per_group_.find(group);
  return it == per_group_.end() || it->second < per_address_;
}

std::string ConnectionShare::opened(const sockaddr* peer) {
  if (is_loopback(peer)) return "";
  std::string group = address_group(peer);
  std::lock_guard lock(mutex_);
  ++per_group_[group];
  ++outside_;
  return group;
}

void ConnectionShare::closed(const std::string& group) {
  if (group.empty()) return;
  std::lock_guard lock(mutex_);
  const auto it = per_group_.find(group);
  // An unknown group changes nothing, so outside_ cannot wrap below zero.
  if (it == per_group_.end()) return;
  --outside_;
  if (--it->second == 0) per_group_.erase(it);
}

}  // namespace vantoria::server::http
