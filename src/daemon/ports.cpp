/*
 * Finds out which process listens on a TCP port by running a system tool and parsing its text,
 * with the kernel's tables under /proc as the fallback. ss, netstat, lsof and /proc are tried in
 * that order, and the first one that gives a usable listing decides the answer. The result is a
 * list of port, pid and address, cut down to one entry per port. Lookups by port or by pid take a
 * fresh listing on each call and keep nothing afterwards, so an answer can be out of date as soon
 * as it is returned.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "common/process.hpp"
#include "daemon/daemon.hpp"

namespace vantoria::daemon {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> fields_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// Accepts digits only, so a sign, a space or a trailing letter gives nullopt. The limit of 18
// digits keeps stoll from overflowing, as the largest long long has 19.
std::optional<long long> whole_number(const std::string& text) {
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
  return std::stoll(text);
}

// "127.0.0.1:8000", "[::1]:8000", "*:8000", ":::8000", "127.0.0.53%lo:53" -> address and port.
std::optional<std::pair<std::string, int>> split_endpoint(const std::string& field) {
  const auto colon = field.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto port = whole_number(field.substr(colon + 1));
  if (!port || *port <= 0 || *port > 65535) return std::nullopt;
  std::string address = field.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  if (const auto percent = address.find('%'); percent != std::string::npos) address.resize(percent);
  // Text such as ":8000" has nothing before the colon and is taken as the IPv6 wildcard.
  if (address.empty()) address = "::";
  return std::make_pair(address, static_cast<int>(*port));
}

std::vector<Listener> unique_ports(const std::vector<Listener>& all) {
  std::vector<Listener> kept;
  std::set<int> seen;
  for (const auto& l : all)
    if (seen.insert(l.port).second) kept.push_back(l);
  return kept;
}

// Listing tools read in the C locale: netstat translates its state column otherwise.
process::CaptureResult run_listing(const std::vector<std::string>& argv) {
  return process::run_capture(argv, 10s, process::environment_with("LC_ALL", "C"));
}

// A listing that holds only its header still counts as usable, so a machine without listeners gets
// an empty list and no further tool is tried.
bool usable(const process::CaptureResult& r) {
  return r.code && *r.code == 0 && r.out.find_first_not_of(" \t\r\n") != std::string::npos;
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The last resort, with no tool at all: sockets of /proc/net mapped to processes through the
// socket links in /proc/<pid>/fd (only the caller's own processes, unless root).
std::vector<Listener> proc_net_listeners() {
  std::vector<SocketEntry> sockets;
  for (const auto& [name, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}})
    if (const auto text = read_text(name)) {
      auto part = parse_proc_net_tcp(*text, v6);
      sockets.insert(sockets.end(), part.begin(), part.end());
    }
  if (sockets.empty()) return {};
  // Maps a socket inode to a pid. emplace keeps the first pid found, so a socket shared by a
  // parent and its forked child goes to whichever /proc lists first.
  std::map<unsigned long long, pid_t> owner;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto pid = whole_number(entry.path().filename().string());
    if (!pid) continue;
    // A process may have exited, or its fd directory may be closed to us. Opening it then sets
    // this code and yields no entries, and the walk goes on with the next process.
    std::error_code inner;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", inner)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (link_ec || target.rfind("socket:[", 0) != 0) continue;
      // "socket:[12345]" has 14 characters; dropping the 8 of the prefix and the closing bracket
      // leaves the 5 digits.
      if (const auto inode = whole_number(target.substr(8, target.size() - 9)))
        owner.emplace(static_cast<unsigned long long>(*inode), static_cast<pid_t>(*pid));
    }
  }
  std::vector<Listener> out;
  // A socket whose owner was not found is left out, since a Listener without a pid would be of no
  // use to the callers.
  for (const auto& s : sockets)
    if (const auto it = owner.find(s.inode); it != owner.end()) out.push_back({s.port, it->second, s.address});
  return out;
}

}  // namespace

// ss writes the owner as pid=123 inside its users field, and the first such entry is used. Without
// one, the last word is read as netstat's "123/name" and cut at the slash; a "-" there gives
// nullopt.
std::optional<long long> extract_pid_from_ss_line(const std::string& line) {
  static const std::regex pid_field("pid=(\\d+)");
  std::smatch m;
  if (std::regex_search(line, m, pid_field)) return whole_number(m[1].str());
  const auto fields = fields_of(line);
  if (fields.empty()) return std::nullopt;
  const std::string& last = fields.back();
  return whole_number(last.substr(0, last.find('/')));
}

// Reads both ss and netstat output although their columns differ: in either layout the first field
// with a colon is the local address. The break after that field keeps the peer column from being
// taken for the listening one.
std::vector<Listener> parse_ss_listing(const std::string& text) {
  std::vector<Listener> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("LISTEN") == std::string::npos) continue;
    for (const auto& field : fields_of(line)) {
      if (field.find(':') == std::string::npos || field.front() == '(') continue;
      if (const auto endpoint = split_endpoint(field)) {
        const auto pid = extract_pid_from_ss_line(line);
        // Both tools leave out the pid of a process the caller may not inspect; such a line is
        // dropped.
        if (pid && *pid > 0) out.push_back({endpoint->second, static_cast<pid_t>(*pid), endpoint->first});
      }
      break;
    }
  }
  return out;
}

// The columns are COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME, so field 1 is the pid and
// field 8 the endpoint. The "(LISTEN)" behind it is ignored.
std::vector<Listener> parse_lsof_listing(const std::string& text) {
  std::vector<Listener> out;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the column header
  while (std::getline(lines, line)) {
    const auto f = fields_of(line);
    if (f.size() < 9) continue;
    const auto pid = whole_number(f[1]);
    if (!pid || *pid <= 0) continue;
    if (const auto endpoint = split_endpoint(f[8]))
      out.push_back({endpoint->second, static_cast<pid_t>(*pid), endpoint->first});
  }
  return out;
}

std::vector<SocketEntry> parse_proc_net_tcp(const std::string& text, bool ipv6) {
  std::vector<SocketEntry> out;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the column header
  while (std::getline(lines, line)) {
    const auto f = fields_of(line);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10 || f[3] != "0A") continue;
    const auto colon = f[1].find(':');
    if (colon == std::string::npos) continue;
    const std::string hex = f[1].substr(0, colon);
    SocketEntry entry;
    try {
      entry.port = std::stoi(f[1].substr(colon + 1), nullptr, 16);
      entry.inode = std::stoull(f[9]);
      // The kernel prints each 32-bit word of the address in host byte order.
      unsigned char bytes[16] = {};
      const std::size_t words = ipv6 ? 4 : 1;
      if (hex.size() != words * 8) continue;
      for (std::size_t w = 0; w < words; ++w) {
        const std::uint32_t word = static_cast<std::uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
        // Copying the word's memory undoes the host-order printing: 0100007F lies in little-endian
        // memory as 7F 00 00 01, the network order inet_ntop expects.
        std::memcpy(bytes + w * 4, &word, 4);
      }
      char buffer[INET6_ADDRSTRLEN] = {};
      if (!::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, buffer, sizeof buffer)) continue;
      entry.address = buffer;
    } catch (const std::exception&) {
      continue;
    }
    if (entry.port > 0) out.push_back(entry);
  }
  return out;
}

// Unlike list_listening_ports, this keeps duplicates, so several processes or addresses on one
// port all appear. A failed run and a machine without listeners both give an empty list.
std::vector<Listener> lsof_listeners() {
  try {
    const auto r = run_listing({"lsof", "-nP", "-iTCP", "-sTCP:LISTEN"});
    if (!r.code || *r.code != 0) return {};
    return parse_lsof_listing(r.out);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<Listener> list_listening_ports() {
  // A tool that cannot be started counts as a failed listing, so the next one is tried.
  for (const auto& argv : {std::vector<std::string>{"ss", "-tlnp"}, std::vector<std::string>{"netstat", "-tlnp"}}) {
    try {
      const auto r = run_listing(argv);
      if (usable(r)) return unique_ports(parse_ss_listing(r.out));
    } catch (const std::exception&) {
    }
  }
  try {
    const auto r = run_listing({"lsof", "-nP", "-iTCP", "-sTCP:LISTEN"});
    // lsof exits with a non-zero code when it finds nothing, which leads on to the /proc walk.
    if (r.code && *r.code == 0) return unique_ports(parse_lsof_listing(r.out));
  } catch (const std::exception&) {
  }
  try {
    return unique_ports(proc_net_listeners());
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<Listener> find_listener_on_port(int port) {
  for (const auto& l : list_listening_ports())
    if (l.port == port) return l;
  return std::nullopt;
}

std::optional<pid_t> find_pid_on_port(int port) {
  if (const auto l = find_listener_on_port(port)) return l->pid;
  return std::nullopt;
}

// A process with several ports gets the first in listing order. Ports that unique_ports credited
// to another pid are not found for this one.
std::optional<int> port_for_pid(pid_t pid) {
  for (const auto& l : list_listening_ports())
    if (l.pid == pid) return l.port;
  return std::nullopt;
}

}  // namespace vantoria::daemon
