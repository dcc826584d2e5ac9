#include "common/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vantoria::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_https(std::string_view url) { return url.size() >= 8 && iequals(url.substr(0, 8), "https://"); }

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HandleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State of one request/response exchange (one hop of a redirect chain).
struct Exchange {
  const Request* request = nullptr;
  std::string_view method;  // of this hop
  CURL* handle = nullptr;
  Result* result = nullptr;
  Headers headers;
  bool headers_done = false;
  bool redirecting = false;
  bool status_refused = false;
  long status = 0;
  std::string reason;  // of the last status line
  bool stopped = false;
  std::string pending;  // body bytes not yet handed on as a full piece
  std::exception_ptr error;
  // The read time-out: how long the exchange may go without a byte moving either way once it
  // is connected.
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point last_moved;
  bool read_timed_out = false;
  bool address_refused = false;

  bool deliver(std::string_view piece) {
    if (!request->on_body(piece)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// As urllib does: GET and HEAD follow every redirect, a POST only those that turn it into a GET.
// A 307 or 308 answer to a POST (which would send the body again elsewhere) is the final answer.
bool follows(long status, std::string_view method) {
  if (method == "GET" || method == "HEAD") return is_redirect_status(status);
  return method == "POST" && (status == 301 || status == 302 || status == 303);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  try {
    if (line.rfind("HTTP/", 0) == 0) {  // a new status line: an interim or the next response
      // "HTTP/1.1 404 Not Found": the reason is what follows the code, if anything.
      const auto code_at = line.find(' ');
      const auto reason_at = code_at == std::string_view::npos ? code_at : line.find(' ', code_at + 1);
      ex->reason = reason_at == std::string_view::npos ? std::string() : trim(line.substr(reason_at + 1));
      ex->headers.clear();
      ex->headers_done = false;
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 100 && status < 200) return n;
      ex->status = status;
      ex->headers_done = true;
      Response probe;
      probe.headers = ex->headers;
      if (follows(status, ex->method) && probe.header("Location")) {
        ex->redirecting = true;
        return n;
      }
      ex->result->response.status = status;
      ex->result->response.reason = ex->reason;
      ex->result->response.headers = ex->headers;
      if (ex->request->fail_on_error_status && (status < 200 || status > 299)) {
        ex->status_refused = true;
        return 0;
      }
      if (ex->request->on_open) ex->request->on_open(ex->result->response);
      return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      ex->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return n;
  } catch (...) {
    ex->error = std::current_exception();
    return 0;
  }
}

// curl's own low-speed check averages over a window that still holds the upload, so a stall
// right after sending a body was noticed seconds late; this watches for silence directly.
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* ex = static_cast<Exchange*>(user);
  const auto now = std::chrono::steady_clock::now();
  curl_off_t pretransfer = 0;
  if (curl_easy_getinfo(ex->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK || pretransfer == 0)
    return 0;  // still connecting: the connect time-out applies
  if (ex->request->read_timeout.count() <= 0) return 0;
  if (downloaded + uploaded != ex->moved) {
    ex->moved = downloaded + uploaded;
    ex->last_moved = now;
    return 0;
  }
  if (now - ex->last_moved >= ex->request->read_timeout) {
    ex->read_timed_out = true;
    return 1;
  }
  return 0;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->redirecting) return n;  // the body of a redirect is not the resource
  try {
    const Request& rq = *ex->request;
    if (!rq.on_body) {
      ex->result->body.append(data, n);
      return n;
    }
    if (rq.body_piece_size == 0) return ex->deliver(std::string_view(data, n)) ? n : 0;
    std::string_view in(data, n);
    while (!in.empty()) {
      size_t take = std::min(in.size(), rq.body_piece_size - ex->pending.size());
      ex->pending.append(in.data(), take);
      in.remove_prefix(take);
      if (ex->pending.size() == rq.body_piece_size) {
        std::string piece;
        piece.swap(ex->pending);
        if (!ex->deliver(piece)) return 0;
      }
    }
    return n;
  } catch (...) {
    ex->error = std::current_exception();
    return 0;
  }
}

// Numeric text of a socket address ("192.0.2.7", "2001:db8::1"), or empty for other families.
std::string numeric_address(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  return text;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(user);
  try {
    if (!ex->request->allow_address(numeric_address(&address->addr))) {
      ex->address_refused = true;
      return CURL_SOCKET_BAD;
    }
  } catch (...) {
    ex->error = std::current_exception();
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  const auto* bundle = static_cast<const std::string*>(user);
  // Added to the roots already loaded; a bundle that fails to load is ignored.
  if (X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)))
    if (X509_STORE_load_file(store, bundle->c_str()) != 1) ERR_clear_error();
  return CURLE_OK;
}

HttpError error_for(CURLcode rc) {
  using K = HttpError::Kind;
  K kind = K::Read;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: kind = K::Resolve; break;
    case CURLE_COULDNT_CONNECT: kind = K::Connect; break;
    case CURLE_OPERATION_TIMEDOUT: kind = K::Timeout; break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE: kind = K::Tls; break;
    case CURLE_PARTIAL_FILE: kind = K::PartialBody; break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP3: kind = K::Protocol; break;
    default: break;
  }
  return HttpError(kind, curl_easy_strerror(rc));
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// curl_easy_perform wakes the progress callback only about once a second while the peer is
// silent, so a read time-out fired up to a second late; this loop looks at least every 20 ms.
CURLcode run_transfer(CURL* h, Exchange& ex) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
    if (!running) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
      break;
    }
    curl_off_t down = 0, up = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
    if (on_progress(&ex, 0, down, 0, up) != 0) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, 20, nullptr) != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), h);
  return rc;
}

// scheme://host:port in lower case, or empty when the address cannot be parsed.
std::string origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = std::string(scheme) + "://" + host + ":" + port;
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A CR or LF would end the header line and let the value add headers of its own; names must be
// one token. The text names neither, as either may be a secret.
void check_header(const std::string& name, const std::string& value) {
  using namespace std::string_view_literals;
  if (name.empty() || name.find_first_of(":\r\n\t \0"sv) != std::string::npos)
    throw HttpError(HttpError::Kind::Protocol, "Invalid header name");
  if (value.find_first_of("\r\n\0"sv) != std::string::npos)
    throw HttpError(HttpError::Kind::Protocol, "Invalid header value");
}

curl_slist* build_header_list(const Request& request, bool with_credentials) {
  for (auto& [k, v] : request.headers) check_header(k, v);
  curl_slist* list = nullptr;
  for (auto& [k, v] : request.headers) {
    if (!with_credentials && std::any_of(request.credential_headers.begin(), request.credential_headers.end(),
                                         [&name = k](const std::string& c) { return iequals(c, name); }))
      continue;
    // "Name;" is how libcurl sends a header with an empty value.
    std::string line = k;
    line += v.empty() ? ";" : ": ";
    line += v;
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      throw HttpError(HttpError::Kind::Setup, "out of memory");
    }
    list = next;
  }
  // An empty "Expect:" keeps libcurl from adding its own.
  if (!request.expect_continue) {
    curl_slist* next = curl_slist_append(list, "Expect:");
    if (!next) {
      curl_slist_free_all(list);
      throw HttpError(HttpError::Kind::Setup, "out of memory");
    }
    list = next;
  }
  return list;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::string extra_ca_bundle_from_environment() {
  const char* v = std::getenv("VANTORIA_ANPR_CA_BUNDLE");
  return v ? v : "";
}

Result perform(const Request& request) {
  using K = HttpError::Kind;
  global_init();
  std::unique_ptr<CURL, HandleDeleter> handle(curl_easy_init());
  if (!handle) throw HttpError(K::Setup, "could not create an HTTP client");
  CURL* h = handle.get();

  const std::string bundle = request.extra_ca_bundle ? *request.extra_ca_bundle : extra_ca_bundle_from_environment();
  std::string url = request.url;
  std::string method = request.method;
  bool send_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (request.https_only && !is_https(url)) throw HttpError(K::Protocol, "only https addresses are accepted");

  const std::string first_origin = origin_of(url);
  std::unique_ptr<curl_slist, ListDeleter> header_list(build_header_list(request, true));
  std::unique_ptr<curl_slist, ListDeleter> resolve_list;
  for (auto& entry : request.resolve) {
    curl_slist* next = curl_slist_append(resolve_list.get(), entry.c_str());
    if (!next) throw HttpError(K::Setup, "out of memory");
    // `next` heads the same list: released first so that resetting to it frees nothing.
    (void)resolve_list.release();
    resolve_list.reset(next);
  }

  Result result;
  for (int hop = 0;; ++hop) {
    Exchange ex;
    ex.request = &request;
    ex.method = method;
    ex.handle = h;
    ex.result = &result;
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is not the response
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    if (request.total_timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(request.total_timeout->count()));
    if (!bundle.empty()) {
      curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);  // the store is changed per request
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &bundle);
    }
    if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    if (resolve_list) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list.get());
    if (!request.proxy_from_environment) curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (request.allow_address) {
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
    }
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (send_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

    CURLcode rc = run_transfer(h, ex);
    if (ex.error) std::rethrow_exception(ex.error);
    if (ex.read_timed_out) throw error_for(CURLE_OPERATION_TIMEDOUT);
    if (ex.address_refused) throw HttpError(K::AddressRefused, "connection to that address refused");
    if (ex.status_refused) throw HttpError(K::Status, "HTTP Error " + std::to_string(ex.status), ex.status);
    if (ex.stopped) {
      result.stopped = true;
      return result;
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      curl_off_t connected = 0;
      if (curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected == 0)
        throw HttpError(K::ConnectTimeout, "timed out while connecting");
    }
    if (rc != CURLE_OK) throw error_for(rc);

    if (ex.redirecting) {
      char* next = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
      if (!next) throw HttpError(K::Protocol, "redirect without a usable address");
      std::string new_url = next;
      if (hop >= request.max_redirects) throw HttpError(K::TooManyRedirects, "too many redirects");
      std::string reason;
      if (request.on_redirect && !request.on_redirect(new_url, reason))
        throw HttpError(K::RedirectRefused, reason.empty() ? "redirect refused" : reason);
      if (request.https_only && !is_https(new_url))
        throw HttpError(K::RedirectRefused, "redirect away from HTTPS refused");
      // As browsers and urllib do: 303, and 301/302 after a POST, continue as a GET without body.
      if (ex.status == 303 || ((ex.status == 301 || ex.status == 302) && method == "POST")) {
        if (method != "HEAD") method = "GET";
        send_body = false;
      }
      url = std::move(new_url);
      // Credentials stay with the origin they were meant for.
      if (origin_of(url) != first_origin) header_list.reset(build_header_list(request, false));
      continue;
    }

    if (!ex.headers_done) throw HttpError(K::Protocol, "no response");
    if (request.on_body && !ex.pending.empty()) {
      std::string last;
      last.swap(ex.pending);
      if (!request.on_body(last)) result.stopped = true;
    }
    result.response.url = url;
    return result;
  }
}

}  // namespace vantoria::http
